/*
 * Checks a named lock that keeps other processes out while letting its own process take it again.
 * Since a second acquire in this process succeeds, exclusion can only be seen from outside, so the
 * tests run a helper program that tries the same name. Further tests look at the lock file itself,
 * put a link or folder in its place, and swap the lock functions for fakes.
 */
#include "DownloadOwnership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ProcessSupport.h"
#include "TempFolder.h"

namespace Corvalde::Downloader {
namespace {

using Installer::Testing::TempFolder;

// The process id keeps test runs at the same time from blocking each other, as the names are
// shared between processes.
std::string UniqueName(const char* what) { return std::string(what) + "-" + std::to_string(getpid()); }

// Whether another process obtains the lock: dltool lock exits 0 with it.
bool OtherProcessGets(const std::string& name) { return QuarryTest::RunProgram({DOWNLOADER_DLTOOL, "lock", name}) == 0; }

// Gives an empty string when no path can be built, which the link test rules out before it creates
// anything there.
std::string LockPath(const std::string& name)
{
    char path[4096];
    return Platform::GetOwnerLockPath(name.c_str(), path, sizeof path) ? path : "";
}

TEST(DownloaderOwnership, ThisProcessMayHoldANameTwiceAndOthersWaitForBothReleases)
{
    const std::string name = UniqueName("twice");
    DownloadOwnership* first = AcquireDownloadOwnership(name.c_str());
    ASSERT_NE(first, nullptr);
    DownloadOwnership* second = AcquireDownloadOwnership(name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(OtherProcessGets(name));
    ReleaseDownloadOwnership(second);
    EXPECT_FALSE(OtherProcessGets(name));
    ReleaseDownloadOwnership(first);
    EXPECT_TRUE(OtherProcessGets(name));
    // And back to this process.
    DownloadOwnership* again = AcquireDownloadOwnership(name.c_str());
    EXPECT_NE(again, nullptr);
    ReleaseDownloadOwnership(again);
    // Releasing null must be accepted and do nothing.
    ReleaseDownloadOwnership(nullptr);
    unlink(LockPath(name).c_str());
}

TEST(DownloaderOwnership, NamesAreIndependentAndTheFileIsPrivate)
{
    const std::string a = UniqueName("a"), b = UniqueName("b");
    DownloadOwnership* ownerA = AcquireDownloadOwnership(a.c_str());
    ASSERT_NE(ownerA, nullptr);
    EXPECT_TRUE(OtherProcessGets(b));
    const std::string path = LockPath(a);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // "CDE=", 40 lower-case hexadecimal digits, ".lock".
    const std::string base = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(base.size(), 4u + 40 + 5);
    EXPECT_EQ(base.rfind("CDE=", 0), 0u);
    // The search starts after the four characters of the prefix. The first character that is no
    // hexadecimal digit is the dot at 44, so positions 4 to 43 hold the 40 digits.
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef", 4), 44u);
    std::ifstream in(path);
    std::string pid;
    in >> pid;
    EXPECT_EQ(pid, std::to_string(getpid()));
    ReleaseDownloadOwnership(ownerA);
    unlink(path.c_str());
    unlink(LockPath(b).c_str());
}

TEST(DownloaderOwnership, APlantedLinkIsNotFollowed)
{
    TempFolder folder;
    const std::string target = folder.Write("target", "keep");
    // A mode other than the lock file's 0600 makes a change through the link visible, just as the
    // text "keep" would reveal a write.
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    const std::string name = UniqueName("link");
    const std::string path = LockPath(name);
    ASSERT_FALSE(path.empty());
    // A leftover file would make symlink fail.
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    Platform::OwnerLockFailure failure{};
    EXPECT_EQ(Platform::AcquireOwnerLock(name.c_str(), &failure), nullptr);
    EXPECT_EQ(failure, Platform::OwnerLockFailure::kRefused);
    EXPECT_EQ(TempFolder::Read(target), "keep");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    unlink(path.c_str());
    // A folder in the file's place is refused too.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(AcquireDownloadOwnership(name.c_str()), nullptr);
    rmdir(path.c_str());
}

// The variable's own address serves as a handle that is not null and is only compared, never
// dereferenced, by the fakes.
Platform::OwnerLock* fakeLock = reinterpret_cast<Platform::OwnerLock*>(&fakeLock);
int fakeReleases = 0;
Platform::OwnerLock* FakeAcquire(const char* name, Platform::OwnerLockFailure* failure)
{
    if (std::string(name) == "taken") {
        if (failure != nullptr) *failure = Platform::OwnerLockFailure::kHeld;
        return nullptr;
    }
    return fakeLock;
}
void FakeRelease(Platform::OwnerLock* lock)
{
    if (lock == fakeLock) ++fakeReleases;
}

TEST(DownloaderOwnership, TestsCanReplaceTheLock)
{
    // Static because only its address is handed over, so it has to stay valid until the source is
    // reset.
    static const Platform::OwnerLockSource source{FakeAcquire, FakeRelease};
    Platform::SetOwnerLockForTesting(&source);
    DownloadOwnership* owner = AcquireDownloadOwnership("free");
    EXPECT_EQ(owner, fakeLock);
    EXPECT_EQ(AcquireDownloadOwnership("taken"), nullptr);
    ReleaseDownloadOwnership(owner);
    // Reset only after the release, so that the made-up handle goes back to FakeRelease and never
    // reaches the real lock.
    Platform::SetOwnerLockForTesting(nullptr);
    EXPECT_EQ(fakeReleases, 1);
}

}  // namespace
}  // namespace Corvalde::Downloader
