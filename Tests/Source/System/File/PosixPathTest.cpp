/*
 * Checks how file operations treat paths on a POSIX system whose names differ in case or use '\',
 * and how the path text functions find roots and build absolute paths. The fixture builds a small
 * tree with mixed-case names in a scratch folder, and the tests reach it through other spellings.
 * Raw helpers and system calls set up and inspect the disk, so the code under test does not
 * confirm its own results. The tree needs a case-sensitive file system, since "Data" and "data"
 * must be able to stand side by side. The absolute path tests also change the working directory,
 * which the whole process shares.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "FileTestSupport.h"

namespace File = Corvalde::File;
using FileTest::Exists;
using FileTest::ReadRaw;
using FileTest::WriteRaw;

namespace {

// Each test gets its own folder holding Data/Sub/File.TXT with the two bytes "hi". P turns a
// relative name into a full path below that folder.
class PosixPathCase : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(P("Data").c_str(), 0777), 0);
        ASSERT_EQ(mkdir(P("Data/Sub").c_str(), 0777), 0);
        WriteRaw(P("Data/Sub/File.TXT"), "hi");
    }
    FileTest::ScratchFolder dir;
    std::string P(const std::string& name) const { return dir / name; }
};

}  // namespace

TEST_F(PosixPathCase, ExistingPathsAreFoundInAnyCase)
{
    // Only the part below the scratch folder is misspelled, with both separators and case
    // differing from the names on disk.
    const std::string installerPath = dir.path() + "\\DATA\\sub\\file.txt";
    File::Handle h = nullptr;
    ASSERT_TRUE(File::Open(installerPath.c_str(), File::kModeReadExisting, h));
    EXPECT_STREQ(h->name, P("Data/Sub/File.TXT").c_str());  // the path actually opened
    File::Close(h);
    EXPECT_EQ(File::GetPathType(P("data/SUB").c_str()), File::kPathDirectory);
    EXPECT_EQ(File::GetPathType(P("DATA/sub/FILE.txt").c_str()), File::kPathFile);
    // A last component without any variant is reported as missing even though its folders were
    // matched.
    EXPECT_EQ(File::GetPathType(P("data/sub/other.txt").c_str()), File::kPathNone);
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfoByPath(P("data/sub/file.txt").c_str(), info));
    EXPECT_EQ(info.size, 2u);
    EXPECT_TRUE(File::Delete(P("DATA/SUB/FILE.TXT").c_str()));
    EXPECT_FALSE(Exists(P("Data/Sub/File.TXT")));
    EXPECT_TRUE(File::RemoveDirectory(P("data/sub").c_str()));
    EXPECT_FALSE(Exists(P("Data/Sub")));
}

TEST_F(PosixPathCase, NewObjectsLandInExistingVariants)
{
    // The folders are matched to existing ones, but the new last component keeps the case it was
    // given.
    EXPECT_TRUE(File::CreateEmpty(P("data/SUB/New.bin").c_str(), File::kModeCreateOrTruncate));
    EXPECT_TRUE(Exists(P("Data/Sub/New.bin")));
    EXPECT_TRUE(File::CreateDirectory(P("DATA/new/deeper").c_str(), true));
    EXPECT_TRUE(Exists(P("Data/new/deeper")));
    // A second "DATA" beside "Data" would split the tree in two, so the existing folder must be
    // reused.
    EXPECT_FALSE(Exists(P("DATA")));

    // An existing variant of the last component counts as existing.
    File::Handle h = nullptr;
    EXPECT_FALSE(File::Open(P("data/sub/FILE.txt").c_str(), File::kModeCreateNew, h));
    EXPECT_EQ(File::GetLastError(), 4u);
    ASSERT_TRUE(File::Open(P("data/sub/FILE.txt").c_str(), 0x1003, h));  // without 0x800 opens the variant
    EXPECT_STREQ(h->name, P("Data/Sub/File.TXT").c_str());
    File::Close(h);
    WriteRaw(P("x"), "x");
    // The target exists under another case, so the move is refused and the old contents must
    // survive.
    EXPECT_FALSE(File::Move(P("x").c_str(), P("data/sub/file.txt").c_str()));
    EXPECT_EQ(File::GetLastError(), 8u);
    EXPECT_EQ(ReadRaw(P("Data/Sub/File.TXT")), "hi");
    // The source is matched without regard to case too: "X" moves the file "x".
    EXPECT_TRUE(File::Move(P("X").c_str(), P("data/sub/moved").c_str()));
    EXPECT_EQ(ReadRaw(P("Data/Sub/moved")), "x");
}

TEST_F(PosixPathCase, SeveralVariantsPickTheSmallestAndMissesStayAsWritten)
{
    ASSERT_EQ(mkdir(P("data").c_str(), 0777), 0);  // "Data" < "data" in byte order
    WriteRaw(P("data/only-lower"), "lower");
    EXPECT_EQ(File::GetPathType(P("DATA/Sub").c_str()), File::kPathDirectory);
    // The variant is chosen for one component at a time and not revisited: "DATA" settles on
    // "Data", so a file that exists only under "data" is not found.
    EXPECT_EQ(File::GetPathType(P("DATA/only-lower").c_str()), File::kPathNone);
    // A missing folder in the middle is not created on the way, and the call fails.
    EXPECT_FALSE(File::CreateEmpty(P("DATA/Nope/n").c_str(), File::kModeCreateOrTruncate));
    EXPECT_FALSE(Exists(P("DATA")));
}

TEST_F(PosixPathCase, AnExactNameKeepsItsCaseEvenWhenItIsADanglingLink)
{
    // stat fails on a dangling link; it still exists as written, so its
    // variant ("FILE" sorts first) must not be taken in its place.
    ASSERT_EQ(symlink("nowhere", P("Data/Sub/file").c_str()), 0);
    WriteRaw(P("Data/Sub/FILE"), "x");
    EXPECT_EQ(File::GetPathType(P("Data/Sub/file").c_str()), File::kPathNone);
    // Matching "data/sub" to "Data/Sub" does not loosen the last component: the exact "file" still
    // wins over "FILE".
    EXPECT_EQ(File::GetPathType(P("data/sub/file").c_str()), File::kPathNone);
    EXPECT_EQ(File::GetPathType(P("Data/Sub/file").c_str(), true), File::kPathFile);  // the link itself
    // "File" has no exact match, so the smallest variant is taken: "FILE", a regular file, comes
    // before the link "file".
    EXPECT_EQ(File::GetPathType(P("Data/Sub/File").c_str()), File::kPathFile);
    // A file where a folder should be: no variant is looked for under it.
    EXPECT_EQ(File::GetPathType(P("Data/Sub/FILE/x").c_str()), File::kPathNone);
}

TEST(PosixPathText, RootLength)
{
    struct Case {
        const char* path;
        uint32_t length;
    } cases[] = {
        {"relative/x", 0}, {"/Users/x", 1},       {"/Volumes/Disk/x", 14}, {"/Volumes/Disk", 14},
        {"\\volumes\\Disk\\x", 14}, {"/Volumesx/y", 1}, {"", 0},             {"/", 1},
    };
    // "/Volumes/" plus a disk name counts as the root including the separator after it: 1 + 7 + 1
    // + 4 + 1 = 14. "/Volumes/Disk" also gives 14 although it has 13 characters, so the length can
    // exceed the string by one.
    for (const Case& c : cases) EXPECT_EQ(File::GetRootLength(c.path), c.length) << c.path;
    EXPECT_EQ(File::GetRootLength(nullptr), 0u);
    EXPECT_TRUE(File::IsRootedPath("/a"));
    EXPECT_TRUE(File::IsRootedPath("\\a"));
    EXPECT_FALSE(File::IsRootedPath("a/b"));
    EXPECT_FALSE(File::IsRootedPath(nullptr));
}

TEST(PosixPathText, MakeAbsolutePath)
{
    struct Case {
        const char* path;
        const char* result;
    } cases[] = {
        {"/a/./b", "/a/b"},           {"/a//b", "/a/b"},   {"/a/b/../c", "/a/c"},
        {"/a/b/../../c", "/a/../c"},  {"/a/.", "/a/"},     {"//a", "//a"},
        {"\\a\\b\\..\\c", "/a/c"},
    };
    char out[1024];
    // This is text folding only. In "/a/b/../../c" the first ".." removes "b" and the second
    // stays, and a doubled '/' is reduced inside the path but kept at its start.
    for (const Case& c : cases) {
        EXPECT_TRUE(File::MakeAbsolutePath(c.path, out, sizeof out)) << c.path;
        EXPECT_STREQ(out, c.result) << c.path;
    }
    char cwd[4096];
    // The working directory belongs to the process, so it is saved here and restored below for the
    // tests that follow.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_TRUE(File::MakeAbsolutePath("x", out, sizeof out));
    EXPECT_STREQ(out, "/tmp/x");
    // A working directory that is gone gives no path rather than one under "/".
    char gone[] = "/tmp/corvalde-gone-XXXXXX";
    ASSERT_NE(mkdtemp(gone), nullptr);
    ASSERT_EQ(chdir(gone), 0);
    // Removing the folder while standing in it leaves the process without a valid working
    // directory, which makes getcwd fail.
    ASSERT_EQ(rmdir(gone), 0);
    EXPECT_FALSE(File::MakeAbsolutePath("x", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(File::GetLastError(), 8u);
    // An absolute path does not depend on the working directory and must still work while that is
    // gone.
    EXPECT_TRUE(File::MakeAbsolutePath("/y", out, sizeof out));
    ASSERT_EQ(chdir(cwd), 0);

    // A result that does not fit is refused, never cut.
    char small[6];
    EXPECT_FALSE(File::MakeAbsolutePath("/abcdef", small, sizeof small));
    EXPECT_STREQ(small, "");
    // "/abcd" with its NUL fills the 6 bytes exactly, whereas "/abcdef" would need 8.
    EXPECT_TRUE(File::MakeAbsolutePath("/abcd", small, sizeof small));
    EXPECT_STREQ(small, "/abcd");
}

TEST(PosixPathText, MakeAbsolutePathResolvesLinks)
{
    FileTest::ScratchFolder dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0777), 0);
    ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
    char resolvedDir[4096];
    // The scratch folder's own path may contain links, so the expected text is built from its
    // resolved form.
    ASSERT_NE(realpath(dir.path().c_str(), resolvedDir), nullptr);
    char out[4096];
    // The last argument asks for links to be resolved. "x" does not exist, so a missing final
    // component must not make the call fail.
    ASSERT_TRUE(File::MakeAbsolutePath((dir / "link/x").c_str(), out, sizeof out, true));
    EXPECT_EQ(std::string(out), std::string(resolvedDir) + "/real/x");
}
