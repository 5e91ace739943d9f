/*
 * Tests the file functions on real scratch folders, comparing what they report with what raw
 * system calls and file contents show. Failures are checked by the small numbers from GetLastError
 * and in places by the text of the newest error record. Injected faults break copies in the
 * middle, and a forked child holds a lock, since a process does not conflict with its own.
 * Process-wide settings, such as the working directory, the umask and the lock-on-write switch,
 * are put back by the test that changes them.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "FileTestSupport.h"
#include "Support/FaultLayer.h"

namespace File = Corvalde::File;
using FileTest::Exists;
using FileTest::ReadRaw;
using FileTest::WriteRaw;

namespace {

class FilePosix : public testing::Test {
protected:
    FileTest::ScratchFolder dir;
    std::string P(const std::string& name) const { return dir / name; }
};

struct Entry {
    std::string name;
    uint32_t isDirectory;
    // The name alone is enough for ordering, because a folder cannot hold the same name twice.
    bool operator<(const Entry& o) const { return name < o.name; }
    bool operator==(const Entry& o) const { return name == o.name && isDirectory == o.isDirectory; }
};

// Enumeration callback: userData brings back the vector List passed in, and returning true asks
// for the next entry. The name is copied into a string the vector owns.
bool Collect(const File::DirectoryEntry* entry)
{
    static_cast<std::vector<Entry>*>(entry->userData)->push_back({entry->name, entry->isDirectory});
    return true;
}

// Sorts the result because a directory is read in no particular order, so the tests can compare
// against fixed lists.
std::vector<Entry> List(const std::string& path, bool noFollow)
{
    std::vector<Entry> entries;
    EXPECT_TRUE(File::EnumerateDirectory(path.c_str(), &entries, Collect, noFollow));
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

TEST_F(FilePosix, OpenModes)
{
    WriteRaw(P("exists"), "old");
    ASSERT_EQ(mkdir(P("folder").c_str(), 0777), 0);
    // The rows share one folder and run in order, so the row that truncates "exists" must follow
    // those that expect "old".
    struct Case {
        const char* name;
        uint32_t mode;
        bool ok;
        uint32_t error;
        const char* contentsAfter;  // null: must not exist afterwards
    } cases[] = {
        {"exists", File::kModeCreateNew, false, 4, "old"},
        {"missing", File::kModeReadExisting, false, 4, nullptr},
        {"exists", 0, false, 8, "old"},
        {"folder", File::kOpenRead, false, 2, ""},
        {"folder", File::kOpenWrite, false, 4, ""},
        {"exists", File::kModeReadExisting, true, 0, "old"},
        {"exists", File::kModeCreateOrTruncate, true, 0, ""},
        {"new", File::kModeCreateNew, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
        File::Handle h = nullptr;
        bool ok = File::Open(P(c.name).c_str(), c.mode, h);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_STREQ(h->name, P(c.name).c_str());
            EXPECT_TRUE(File::Close(h));
        } else {
            EXPECT_EQ(File::GetLastError(), c.error);
        }
        // Null means the path must be absent. An empty text on "folder" skips the comparison, as a
        // directory cannot be read like a file; on other names it means an empty file.
        if (c.contentsAfter == nullptr) {
            EXPECT_FALSE(Exists(P(c.name)));
        } else if (c.contentsAfter[0] != '\0' || std::string(c.name) != "folder") {
            EXPECT_EQ(ReadRaw(P(c.name)), c.contentsAfter);
        }
    }
    File::Handle h = nullptr;
    // Repeated outside the table, which compares only codes, to check that the message names the
    // path.
    EXPECT_FALSE(File::Open(P("exists").c_str(), 0, h));
    EXPECT_EQ(FileTest::NewestErrorText(), "Posix Open - Bad file mode - " + P("exists"));
}

TEST_F(FilePosix, ReadAndWriteAtPositions)
{
    // Byte i holds the value i, so each slice read back shows which offset it came from.
    std::string data(120, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
    WriteRaw(P("f"), data);
    File::Handle h = nullptr;
    ASSERT_TRUE(File::Open(P("f").c_str(), 0x1003, h));
    char buffer[100];
    uint32_t count = 100;
    // Cleared so that the 7 below can only come from this read.
    File::SetLastError(0);
    // Asking for 100 bytes at offset 90 of 120 yields 30. The call still succeeds, and only the
    // reduced count and error 7 tell that the end was met.
    ASSERT_TRUE(File::ReadAt(h, buffer, 90, count, 0));
    EXPECT_EQ(count, 30u);
    EXPECT_EQ(File::GetLastError(), 7u);
    EXPECT_EQ(std::string(buffer, 30), data.substr(90));
    EXPECT_EQ(FileTest::NewestErrorText(), "Posix Read - End of File - " + P("f"));

    EXPECT_TRUE(File::WriteAtN(h, "xyz", 0, 0, 0));  // zero bytes: untouched
    EXPECT_EQ(ReadRaw(P("f")), data);
    // Starts beyond the old end at 120 and stretches the file to 200 + 3 = 203 bytes.
    EXPECT_TRUE(File::WriteAtN(h, "xyz", 200, 3, 0));
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(h, info));
    EXPECT_EQ(info.size, 203u);
    EXPECT_STREQ(info.name, P("f").c_str());
    EXPECT_EQ(info.type, File::kPathFile);

    // Sequential reads and writes follow the descriptor's position.
    ASSERT_TRUE(File::SetPosition(h, 10, File::kFromBeginning));
    ASSERT_TRUE(File::ReadExact(h, buffer, 5));
    EXPECT_EQ(std::string(buffer, 5), data.substr(10, 5));
    uint64_t position = 0;
    ASSERT_TRUE(File::GetPosition(h, position));
    EXPECT_EQ(position, 15u);
    // The exact read took five bytes from offset 10, so this lands at 15 and 16, which the last
    // check confirms.
    ASSERT_TRUE(File::WriteN(h, "AB", 2));
    ASSERT_TRUE(File::SetPosition(h, -3, File::kFromEnd));
    // Only three bytes are left before the end. Unlike the plain positioned read above, an exact
    // read treats a short result as failure.
    EXPECT_FALSE(File::ReadExact(h, buffer, 5));
    File::Close(h);
    EXPECT_EQ(ReadRaw(P("f")).substr(15, 2), "AB");
}

TEST_F(FilePosix, SetEndOfFile)
{
    WriteRaw(P("f"), "0123456789");
    File::Handle h = nullptr;
    ASSERT_TRUE(File::Open(P("f").c_str(), File::kModeWriteExisting, h));
    // An offset of zero from the end sets the length the file already has, so nothing may be lost.
    ASSERT_TRUE(File::SetEndOfFile(h, 0, File::kFromEnd));
    EXPECT_EQ(ReadRaw(P("f")), "0123456789");
    ASSERT_TRUE(File::SetEndOfFile(h, 4, File::kFromBeginning));
    EXPECT_EQ(ReadRaw(P("f")), "0123");
    ASSERT_TRUE(File::SetEndOfFile(h, 6, File::kFromBeginning));
    // The length is given because the string would otherwise end at the first of the two zero
    // bytes that growing from 4 to 6 added.
    EXPECT_EQ(ReadRaw(P("f")), std::string("0123\0\0", 6));
    EXPECT_EQ(File::GetFileInfoPtr(h)->size, 6u);
    File::Close(h);
}

// The length is kept through the create, truncations and positioned
// writes, so asking for it costs nothing; a truncation from the start
// still leaves the descriptor at the new end for sequential use.
TEST_F(FilePosix, SizeAndPositionAfterTruncationsAndWrites)
{
    File::Handle h = nullptr;
    ASSERT_TRUE(File::Open(P("n").c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExclusive, h));
    // Starts at a wrong value, so a call that succeeds without filling it in is noticed.
    uint64_t size = 99;
    ASSERT_TRUE(File::GetFileSize(h, size));
    EXPECT_EQ(size, 0u);
    ASSERT_TRUE(File::SetEndOfFile(h, 8, File::kFromBeginning));
    ASSERT_TRUE(File::GetFileSize(h, size));
    EXPECT_EQ(size, 8u);
    uint64_t position = 0;
    ASSERT_TRUE(File::GetPosition(h, position));
    EXPECT_EQ(position, 8u);
    // Three bytes at offset 6 reach to 9 and extend the file by one, without moving the descriptor
    // from 8.
    EXPECT_TRUE(File::WriteAtN(h, "abc", 6, 3, 0));
    ASSERT_TRUE(File::GetFileSize(h, size));
    EXPECT_EQ(size, 9u);
    // The sequential write lands where the truncation left the descriptor.
    ASSERT_TRUE(File::WriteN(h, "Z", 1));
    ASSERT_TRUE(File::GetFileSize(h, size));
    // "Z" went to offset 8 and replaced the "c", so the length stays at 9.
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(ReadRaw(P("n")), std::string("\0\0\0\0\0\0abZ", 9));
    ASSERT_TRUE(File::SetEndOfFile(h, 2, File::kFromBeginning));
    // The truncation left the descriptor at 2, and one further is 3, beyond the end; a seek alone
    // does not lengthen the file.
    ASSERT_TRUE(File::SetPosition(h, 1, File::kFromCurrent));
    ASSERT_TRUE(File::GetPosition(h, position));
    EXPECT_EQ(position, 3u);
    // Measured from the end of the file, not from the descriptor at 3, so the length stays at 2.
    ASSERT_TRUE(File::SetEndOfFile(h, 0, File::kFromEnd));
    ASSERT_TRUE(File::GetFileSize(h, size));
    EXPECT_EQ(size, 2u);
    File::Close(h);
    EXPECT_EQ(ReadRaw(P("n")).size(), 2u);

    // A file opened as it stands is measured by the system.
    WriteRaw(P("old"), "12345");
    ASSERT_TRUE(File::Open(P("old").c_str(), File::kModeWriteExisting, h));
    ASSERT_TRUE(File::GetFileSize(h, size));
    EXPECT_EQ(size, 5u);
    File::Close(h);
}

TEST_F(FilePosix, EnumerateSkipsDotsAndResolvesLinks)
{
    WriteRaw(P("d/file"), "");
    ASSERT_EQ(mkdir(P("d").c_str(), 0777), 0);
    WriteRaw(P("d/file"), "x");
    ASSERT_EQ(mkdir(P("d/sub").c_str(), 0777), 0);
    // Link targets are relative to the folder holding the link, so "sub" here means d/sub.
    ASSERT_EQ(symlink("sub", P("d/tosub").c_str()), 0);
    ASSERT_EQ(symlink("file", P("d/tofile").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", P("d/dangling").c_str()), 0);
    // When links are followed, each is listed as what it points to, and the dangling one is left
    // out because it points to nothing.
    EXPECT_EQ(List(P("d"), false),
              (std::vector<Entry>{{"file", 0}, {"sub", 1}, {"tofile", 0}, {"tosub", 1}}));
    // Without following, links are listed as non-directories, the one to a folder and the dangling
    // one included.
    EXPECT_EQ(List(P("d"), true),
              (std::vector<Entry>{{"dangling", 0}, {"file", 0}, {"sub", 1}, {"tofile", 0}, {"tosub", 0}}));
    EXPECT_FALSE(File::EnumerateDirectory(P("missing").c_str(), nullptr, Collect, false));
    EXPECT_EQ(File::GetLastError(), 8u);
    // A false answer stops the walk.
    int calls = 0;
    EXPECT_FALSE(File::EnumerateDirectory(
        P("d").c_str(), &calls,
        [](const File::DirectoryEntry* e) { return ++*static_cast<int*>(e->userData) < 2; }, false));
    // The second call answers false, so the other entries are never offered, and the enumeration
    // itself then returns false.
    EXPECT_EQ(calls, 2);
}

TEST_F(FilePosix, PathTypeWithoutFollowingLinks)
{
    ASSERT_EQ(mkdir(P("d").c_str(), 0777), 0);
    WriteRaw(P("d/file"), "x");
    ASSERT_EQ(symlink("d", P("todir").c_str()), 0);
    ASSERT_EQ(symlink("d/file", P("tofile").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);
    // A link that is not followed has the type of a file, so only the regular flag tells it from a
    // real one.
    struct Case {
        const char* name;
        uint32_t followed;
        uint32_t notFollowed;
        bool regular;  // as the no-follow form reports it
    };
    const Case cases[] = {
        {"d", File::kPathDirectory, File::kPathDirectory, false},
        {"d/file", File::kPathFile, File::kPathFile, true},
        {"D/FILE", File::kPathFile, File::kPathFile, true},  // any letter case
        {"todir", File::kPathDirectory, File::kPathFile, false},
        {"tofile", File::kPathFile, File::kPathFile, false},
        {"dangling", File::kPathNone, File::kPathFile, false},
        {"missing", File::kPathNone, File::kPathNone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(File::GetPathType(P(c.name).c_str()), c.followed);
        // Starts as the opposite of the expected value, so a flag that is never written fails the
        // check.
        bool regular = !c.regular;
        EXPECT_EQ(File::GetPathType(P(c.name).c_str(), true, &regular), c.notFollowed);
        EXPECT_EQ(regular, c.regular);
    }
}

TEST_F(FilePosix, DirectoriesAndFreeSpace)
{
    // Relative, three missing levels: each prefix in turn; again when they exist.
    char cwd[4096];
    // The relative paths below need the scratch folder as working directory, so the process's own
    // is kept and put back afterwards.
    ASSERT_TRUE(File::GetWorkingDirectory(cwd, sizeof cwd));
    ASSERT_TRUE(File::SetWorkingDirectory(dir.path().c_str()));
    EXPECT_TRUE(File::CreateDirectory("a/b/c", true));
    // Backslashes separate levels as slashes do, and the one at the end adds no further level.
    EXPECT_TRUE(File::CreateDirectory("a\\b\\c\\", true));
    ASSERT_TRUE(File::SetWorkingDirectory(cwd));
    EXPECT_TRUE(File::IsDirectory(P("a/b/c").c_str()));
    // An existing folder counts as success without the flag for missing parents too, while x/y
    // fails because x is missing.
    EXPECT_TRUE(File::CreateDirectory(P("a/b/c").c_str(), false));
    EXPECT_FALSE(File::CreateDirectory(P("x/y").c_str(), false));
    // Refused because a/b still holds c; only an empty folder is removed.
    EXPECT_FALSE(File::RemoveDirectory(P("a/b").c_str()));
    EXPECT_TRUE(File::RemoveDirectory(P("a/b/c").c_str()));
    EXPECT_FALSE(Exists(P("a/b/c")));

    char small[4];
    EXPECT_FALSE(File::GetWorkingDirectory(small, sizeof small));
    // A buffer that is too small gets an empty string rather than a path cut short, which could
    // name another folder.
    EXPECT_STREQ(small, "");
    EXPECT_EQ(File::GetLastError(), 8u);

    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
    // Others write to the same disk meanwhile: only the range is stable.
    uint64_t free = File::GetFreeSpace(P("not/made/yet").c_str());
    // The path asked about does not exist, and yet the space is reported.
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    EXPECT_EQ(File::GetFreeSpace(""), 0u);
}

TEST_F(FilePosix, MoveNeverReplacesAndCrossesFileSystems)
{
    WriteRaw(P("a"), "A");
    WriteRaw(P("b"), "B");
    // A plain rename would replace b silently, so the refusal has to come from the move itself,
    // with both files intact.
    EXPECT_FALSE(File::Move(P("a").c_str(), P("b").c_str()));
    EXPECT_EQ(File::GetLastError(), 8u);
    EXPECT_EQ(ReadRaw(P("a")), "A");
    EXPECT_EQ(ReadRaw(P("b")), "B");
    EXPECT_TRUE(File::Move(P("a").c_str(), P("c").c_str()));
    EXPECT_FALSE(Exists(P("a")));
    EXPECT_EQ(ReadRaw(P("c")), "A");

    // /dev/shm is usually a file system of its own. A rename cannot cross between two, so the
    // contents have to be copied and the source removed.
    FileTest::ScratchFolder shm("/dev/shm");
    if (shm.path().empty() || FileTest::SameFileSystem(shm.path(), dir.path())) GTEST_SKIP() << "no second file system";
    // The odd 17 bytes keep the size from being a multiple of a usual buffer size, so the last
    // piece of the copy is a short one.
    std::string big(3 * 1024 * 1024 + 17, 'q');
    WriteRaw(P("big"), big);
    EXPECT_TRUE(File::Move(P("big").c_str(), (shm / "big").c_str()));
    EXPECT_FALSE(Exists(P("big")));
    EXPECT_EQ(ReadRaw(shm / "big"), big);
    WriteRaw(P("d"), "D");
    // The rule against replacing must also hold where no rename can be used.
    EXPECT_FALSE(File::Move(P("d").c_str(), (shm / "big").c_str()));
    EXPECT_EQ(ReadRaw(P("d")), "D");
    EXPECT_EQ(ReadRaw(shm / "big"), big);
}

TEST_F(FilePosix, CopyOverwriteReplacesOnlyWhenComplete)
{
    std::string source(5 * 1024 * 1024, 's');
    WriteRaw(P("src"), source);
    WriteRaw(P("dst"), "old");
    EXPECT_FALSE(File::Copy(P("src").c_str(), P("dst").c_str(), false));
    EXPECT_EQ(ReadRaw(P("dst")), "old");
    {
        Corvalde::Test::FaultScope faults;
        // Breaks the copy at its first positioned write, when a copy made directly over dst would
        // already have damaged it.
        Corvalde::Test::FaultLayer::FailNth(File::kOpWriteAt, 1, 106);
        EXPECT_FALSE(File::Copy(P("src").c_str(), P("dst").c_str(), true));
    }
    EXPECT_EQ(ReadRaw(P("dst")), "old");
    EXPECT_EQ(FileTest::EntryCount(dir.path()), 2u);  // no temporary left
    EXPECT_TRUE(File::Copy(P("src").c_str(), P("dst").c_str(), true));
    EXPECT_EQ(ReadRaw(P("dst")), source);
    EXPECT_EQ(FileTest::EntryCount(dir.path()), 2u);
    EXPECT_TRUE(File::Copy(P("src").c_str(), P("new").c_str(), false));
    EXPECT_EQ(ReadRaw(P("new")), source);
    EXPECT_FALSE(File::Copy(P("missing-src").c_str(), P("x").c_str(), false));
    EXPECT_EQ(File::GetLastError(), 2u);
}

TEST_F(FilePosix, CopyOfAShrinkingSourceFailsAndRemovesTheDestination)
{
    WriteRaw(P("src"), std::string(1000, 'z'));
    Corvalde::Test::FaultScope faults;
    // The first read meets the end of the file at once, as if it shrank.
    Corvalde::Test::FaultLayer::ShortTransfer(File::kOpReadAt, 1, 0, 7);
    // The copy expects 1000 bytes and gets none. It must report that and not leave a short
    // destination that looks complete.
    EXPECT_FALSE(File::Copy(P("src").c_str(), P("dst").c_str(), false));
    EXPECT_EQ(File::GetLastError(), 7u);
    EXPECT_FALSE(Exists(P("dst")));
}

TEST_F(FilePosix, CopyWithoutTheSourceSizeFailsAndLeavesNothing)
{
    WriteRaw(P("src"), "data");
    WriteRaw(P("old"), "old");
    Corvalde::Test::FaultScope faults;
    for (const char* destination : {"new", "old"}) {
        SCOPED_TRACE(destination);
        // Armed again on each pass, because it fails only one call. The filter limits it to the
        // source, so a query on the destination would not use it up.
        Corvalde::Test::FaultLayer::FailNth(File::kOpGetFileInfo, 1, 8, "/src");
        // Overwriting is asked for only with "old", so the loop covers both a fresh destination
        // and a replacement.
        EXPECT_FALSE(File::Copy(P("src").c_str(), P(destination).c_str(), std::string(destination) == "old"));
        EXPECT_EQ(File::GetLastError(), 8u);
    }
    EXPECT_FALSE(Exists(P("new")));
    EXPECT_EQ(ReadRaw(P("old")), "old");
    EXPECT_EQ(FileTest::EntryCount(dir.path()), 2u);
}

TEST_F(FilePosix, PathsBeyondTheLimitsFailBeforeAnySystemCall)
{
    // One character more than a single name may have. The long path instead consists of short,
    // valid names and is too long only as a whole.
    const std::string longName(NAME_MAX + 1, 'n');
    std::string longPath = dir.path();
    while (longPath.size() < 5000) longPath += "/abcdefgh";
    for (const std::string& path : {P(longName), longPath}) {
        File::Handle h = nullptr;
        File::SetLastError(0);
        EXPECT_FALSE(File::Open(path.c_str(), File::kModeCreateOrTruncate, h));
        EXPECT_EQ(File::GetLastError(), 8u);
        EXPECT_FALSE(File::CreateDirectory(path.c_str(), true));
        EXPECT_EQ(File::GetLastError(), 8u);
        EXPECT_EQ(File::GetPathType(path.c_str()), 0u);
    }
    // Creating with missing parents must not have made even the first levels of the long path,
    // though each is valid by itself.
    EXPECT_EQ(FileTest::EntryCount(dir.path()), 0u);
}

TEST_F(FilePosix, FileInfoTimesAndReadOnly)
{
    WriteRaw(P("f"), "abc");
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfoByPath(P("f").c_str(), info));
    // A query by path leaves the name null, unlike the query by handle, which gives the handle's
    // name.
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.size, 3u);
    EXPECT_EQ(info.attributes, File::kAttributeFile);
    EXPECT_EQ(info.isRegular, 1);
    EXPECT_EQ(info.times[0], info.times[1]);
    ASSERT_TRUE(File::GetFileInfoByPath(dir.path().c_str(), info));
    EXPECT_EQ(info.attributes, File::kAttributeDirectory);
    EXPECT_EQ(info.isRegular, 0);
    EXPECT_FALSE(File::GetFileInfoByPath(P("missing").c_str(), info));
    EXPECT_EQ(File::GetLastError(), 8u);

    // 2040-01-01 00:00:00 UTC: beyond 32-bit seconds.
    const int64_t kIn2040 = (2208988800LL - 946684800LL) * 1000000000LL;
    File::Handle h = nullptr;
    ASSERT_TRUE(File::Open(P("f").c_str(), File::kModeReadExisting, h));
    File::FileInfo change{};
    // Times count nanoseconds from the start of 2000: 2208988800 - 946684800 = 1262304000 seconds,
    // times 1000000000. As Unix seconds the date is above 2147483647, the largest signed 32-bit
    // value.
    change.times[1] = kIn2040;
    // Works through the handle with no path, although it was opened for reading; the read-only
    // changes below use a path and no handle. The flag selects which field of the block is
    // applied.
    ASSERT_TRUE(File::SetFileInfo(nullptr, h, change, File::kSetModificationTime));
    File::Close(h);
    ASSERT_TRUE(File::GetFileInfoByPath(P("f").c_str(), info));
    EXPECT_EQ(info.times[1], kIn2040);

    ASSERT_EQ(chmod(P("f").c_str(), 0644), 0);
    change.attributes = File::kAttributeReadOnly;
    ASSERT_TRUE(File::SetFileInfo(P("f").c_str(), nullptr, change, File::kSetReadOnly));
    struct stat st;
    ASSERT_EQ(stat(P("f").c_str(), &st), 0);
    // Read-only takes the write bit out of 0644, leaving 0444.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    change.attributes = 0;
    ASSERT_TRUE(File::SetFileInfo(P("f").c_str(), nullptr, change, File::kSetReadOnly));
    ASSERT_EQ(stat(P("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // the owner's write bit only
    EXPECT_FALSE(File::SetFileInfo(P("missing").c_str(), nullptr, change, File::kSetReadOnly));
}

TEST_F(FilePosix, CreatedFilesAndFoldersKeepTheUmask)
{
    // Fixes the mask so the modes are known: 0666 without 022 is 0644 for the file, and 0777
    // without 022 is 0755 for the folder. It is restored before the first ASSERT can leave the
    // test.
    mode_t old = umask(022);
    EXPECT_TRUE(File::CreateEmpty(P("f").c_str(), File::kModeCreateOrTruncate));
    EXPECT_TRUE(File::CreateDirectory(P("d").c_str(), false));
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(P("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(P("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FilePosix, DeleteOnOpenAndDescriptorsDoNotLeak)
{
    File::Handle h = nullptr;
    // The name is removed as soon as the file is open. The data lives on until the descriptor is
    // closed, so the write below still works.
    ASSERT_TRUE(File::Open(P("gone").c_str(), File::kModeCreateOrTruncate | File::kOpenDeleteOnOpen, h));
    EXPECT_FALSE(Exists(P("gone")));
    EXPECT_TRUE(File::WriteN(h, "abc", 3));
    // Without this flag, a program started by the process would inherit the open file.
    EXPECT_NE(fcntl(h->descriptor, F_GETFD) & FD_CLOEXEC, 0);
    File::Close(h);
    EXPECT_FALSE(File::Delete(P("gone").c_str()));
}

namespace {

// A child process that holds a write lock on path until told to go.
struct LockHolder {
    // Above zero only while a child holds the lock; a test must check this before relying on it.
    pid_t pid = -1;
    int release[2] = {-1, -1};
    // Returns only once the child has reported, so the lock is in place before the caller's next
    // step. POSIX record locks belong to a process, which is why a thread could not play this
    // part.
    explicit LockHolder(const std::string& path)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid = fork();
        if (pid == 0) {
            int fd = open(path.c_str(), O_RDWR);
            // The zeroed start and length make the lock cover the whole file, however long it
            // becomes.
            struct flock lock{};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // F_SETLK does not wait, so a lock held elsewhere is reported as "n" instead of
            // blocking both processes.
            char c = fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(release[0], &c, 1);
            // The end of the process releases the lock. _exit keeps the child from running the
            // test program's own cleanup.
            _exit(0);
        }
        // Stays 0 if the child dies without reporting, which is handled like a refused lock.
        char c = 0;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
        close(ready[1]);
        if (c != 'y') Stop();
    }
    void Stop()
    {
        // Lets the destructor call this again after an earlier stop, and covers a failed fork.
        if (pid <= 0) return;
        (void)!write(release[1], "x", 1);
        // Once the child has been waited for, its lock is certainly gone.
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~LockHolder()
    {
        Stop();
        close(release[0]);
        close(release[1]);
    }
};

// The exchange switches locking on and keeps the former value in one step, and the destructor puts
// that value back.
struct LockOnWriteScope {
    uint8_t old = File::LockOnWrite.exchange(1);
    ~LockOnWriteScope() { File::LockOnWrite.store(old); }
};

}  // namespace

TEST_F(FilePosix, LockOnWriteAgainstAnotherProcess)
{
    WriteRaw(P("f"), "contents");
    ASSERT_EQ(mkdir(P("d").c_str(), 0777), 0);
    LockOnWriteScope lockOnWrite;
    // A folder, a missing path and a free file all count as not locked, so the later true answer
    // comes from the holder.
    EXPECT_FALSE(File::IsLocked(P("d").c_str()));
    EXPECT_FALSE(File::IsLocked(P("missing").c_str()));
    EXPECT_FALSE(File::IsLocked(P("f").c_str()));
    {
        LockHolder holder(P("f"));
        ASSERT_GT(holder.pid, 0);
        EXPECT_TRUE(File::IsLocked(P("f").c_str()));
        File::Handle h = nullptr;
        EXPECT_FALSE(File::Open(P("f").c_str(), 0x2, h));
        EXPECT_EQ(File::GetLastError(), 4u);
        // A held file is not truncated by an open that cannot lock it.
        EXPECT_FALSE(File::Open(P("f").c_str(), 0x402, h));
        // Shows the order inside the open: the lock is tried first, and the file is emptied only
        // once it has been obtained.
        EXPECT_EQ(ReadRaw(P("f")), "contents");
        // Without the lock bit, or reading, the open goes through.
        ASSERT_TRUE(File::Open(P("f").c_str(), 0x1008, h));
        File::Close(h);
    }
    File::Handle h = nullptr;
    // The same mode that was refused above now succeeds and empties the file, so the refusal was
    // due to the lock and not the mode.
    ASSERT_TRUE(File::Open(P("f").c_str(), 0x402, h));
    File::Close(h);
    EXPECT_EQ(ReadRaw(P("f")), "");
}
