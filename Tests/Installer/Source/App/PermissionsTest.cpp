/*
 * Tests the permission check against real mode bits, the install folder check that reports a
 * closed folder without changing it, the reading of the file creation mask, and the volume size
 * lookup. The files involved live in temporary folders. The install folder, the log directory, the
 * mask and the current folder belong to the whole process, so each test that changes one puts it
 * back.
 */
#include "App/Permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "App/MediaAndVolumes.h"
#include "App/Services.h"
#include "Corvalde/Sys/Log.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;

TEST(AppPermissions, CheckFollowsTheModeBitsOfEachClass)
{
    Testing::TempFolder temp;
    const std::string path = temp.Write("f", "x");
    // In 0421 and 0142 each class has a different single right: 0421 lets the owner read, the
    // group write and others execute. A check that looked at the wrong class would give a wrong
    // answer here.
    for (const mode_t mode : {0000, 0700, 0755, 0757, 0777, 0421, 0142}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        for (const uint32_t permissionClass : {kPermissionOwner, kPermissionGroup, kPermissionOthers}) {
            // The class constant is a factor that moves a bit into its class, and * binds tighter
            // than &. A factor of 010 with bit 2, for example, tests 020, the group's write bit.
            const auto has = [&](uint32_t bit) { return (mode & permissionClass * bit) != 0; };
            // Both write rights test the same mode bit. The values 0, 3 and 16 match no single
            // right and must be permitted whatever the mode is, even 0000.
            const struct {
                uint32_t rights;
                bool expected;
            } cases[] = {
                {kRightRead, has(4)}, {kRightWrite, has(2)}, {kRightWriteAlternate, has(2)},
                {kRightExecute, has(1)}, {0, true}, {3, true}, {16, true},
            };
            for (const auto& c : cases)
                EXPECT_EQ(CheckPosixPermissions(path.c_str(), c.rights, permissionClass), c.expected)
                    << std::oct << "mode " << mode << " rights " << c.rights << " class " << permissionClass;
        }
    }
    // A final link is followed; a path that cannot be read is permitted.
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path.c_str(), temp.File("link").c_str()), 0);
    // The target's mode is 0700, so others may not write. False shows that the answer came from
    // the target and not from the link.
    EXPECT_FALSE(CheckPosixPermissions(temp.File("link").c_str(), kRightWrite, kPermissionOthers));
    EXPECT_TRUE(CheckPosixPermissions(temp.File("missing").c_str(), kRightWrite, kPermissionOthers));
    EXPECT_TRUE(CheckPosixPermissions(nullptr, kRightRead, kPermissionOwner));
}

// Sends the log of channel 0 to a folder of its own, so a test can read back what the check wrote.
// The install folder is part of the global installer state and is restored afterwards.
class AppInstallFolderPermissions : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = GetInstallerState().installFolder;
        Log::SetChannelOption(0, Log::kDirectory, (logs_.Path() + "/").c_str());
    }
    void TearDown() override
    {
        // Flushed while the directory option still points to the temporary folder, so pending
        // lines do not end up elsewhere.
        Log::Flush(0);
        Log::SetChannelOption(0, Log::kDirectory, nullptr);
        GetInstallerState().installFolder = saved_;
    }
    std::string Log()
    {
        // Returns everything logged since the test began, not just the last call's lines. Searches
        // must therefore look for a path that is unique to the call.
        Log::Flush(0);
        return Testing::TempFolder::Read(logs_.File("Installer.log"));
    }
    InstallerResult Ensure(const std::string& folder)
    {
        // The engine keeps this folder in installer form with a closing backslash, while the log
        // line is expected to show the native path without one.
        GetInstallerState().installFolder = ToInstallerPath(STL::String(folder.c_str())) + "\\";
        return services_.EnsureInstallFolderPermissions();
    }
    Services services_;
    Testing::TempFolder logs_;
    Testing::TempFolder temp_;
    STL::String saved_;
};

TEST_F(AppInstallFolderPermissions, NothingIsOpenedAndAClosedFolderIsLogged)
{
    const std::string closed = temp_.File("closed");
    const std::string open = temp_.File("open");
    fs::create_directories(closed + "/inner");
    fs::create_directories(open);
    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((closed + "/inner").c_str(), 0700), 0);
    // Others may write but not read: the check asks for writing only.
    ASSERT_EQ(::chmod(open.c_str(), 0753), 0);

    InstallerResult result = Ensure(closed);
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(result.message.empty());
    struct stat status;
    ASSERT_EQ(::stat(closed.c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((closed + "/inner").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    std::string log = Log();
    EXPECT_NE(log.find("EnsureInstallFolderPermissions: " + closed + " is not writable by others"), std::string::npos)
        << log;

    result = Ensure(open);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(Log().find(open), std::string::npos) << "an open folder is no news";
    ASSERT_EQ(::stat(open.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0753u);
}

TEST(AppFileCreationMask, IsReadAndKept)
{
    // umask can only report the old mask by setting a new one, so this call does both.
    const mode_t before = ::umask(027);
    EXPECT_EQ(ClearFileCreationMask(), 027u);
    EXPECT_EQ(ClearFileCreationMask(), 027u) << "reading it must not change it";
    ::umask(0);
    EXPECT_EQ(ClearFileCreationMask(), 0u);
    ::umask(before);
}

TEST(AppWorkingVolumeSize, WalksUpAMissingPath)
{
    Testing::TempFolder temp;
    struct statvfs volume;
    ASSERT_EQ(::statvfs(temp.Path().c_str(), &volume), 0);
    // f_blocks counts units of f_frsize, not of f_bsize. The cast comes before the product so that
    // it is computed in 64 bits.
    const uint64_t expected = static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
    ASSERT_GT(expected, 0u);
    EXPECT_EQ(GetVolumeSizeOfPath(temp.Path().c_str()), expected);
    // None of a, b and c exists, so the lookup has to climb three levels to the temporary folder.
    EXPECT_EQ(GetVolumeSizeOfPath(temp.File("a/b/c").c_str()), expected);
    // Below a file the walk goes on too.
    EXPECT_EQ(GetVolumeSizeOfPath((temp.Write("f", "x") + "/below").c_str()), expected);
    // With no existing folder to climb to, the answer is 0 and not the size of the current
    // folder's volume.
    EXPECT_EQ(GetVolumeSizeOfPath(""), 0u);
    EXPECT_EQ(GetVolumeSizeOfPath("no-such-relative-name"), 0u);
    ASSERT_EQ(::statvfs("/", &volume), 0);
    EXPECT_EQ(GetVolumeSizeOfPath("/no-such-folder-at-the-root"), static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize);

    const fs::path here = fs::current_path();
    fs::current_path(temp.Path());
    EXPECT_EQ(GetWorkingVolumeSize(), expected);
    // Done before temp is destroyed, or later tests would start in a folder that no longer exists.
    fs::current_path(here);
}

}  // namespace
}  // namespace Corvalde::Installer
