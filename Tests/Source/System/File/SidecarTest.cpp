/*
 * Checks that a file "name" and its companion "._name" are treated as one by listing, moving,
 * copying and deleting. Files are written and read with raw helpers, so both halves can be
 * inspected directly. The main file holds "data" and the companion "fork", and reading them one
 * after the other as "datafork" shows that both arrived. Several tests make the companion's step
 * fail, through a folder in its way or an injected fault, and expect the main file to end up as it
 * was.
 */
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "FileTestSupport.h"
#include "Support/FaultLayer.h"

namespace File = Corvalde::File;
using Corvalde::Test::FaultLayer;
using FileTest::Exists;
using FileTest::ReadRaw;
using FileTest::WriteRaw;

namespace {

class Sidecar : public testing::Test {
protected:
    FileTest::ScratchFolder dir;
    std::string P(const std::string& name) const { return dir / name; }
};

// Collects the entry names that a directory walk reports, sorted because a directory has no fixed
// order. The lambda captures nothing and reaches the vector through userData; it returns true so
// that the walk goes on.
std::vector<std::string> Names(const std::string& path)
{
    std::vector<std::string> names;
    File::EnumerateDirectory(
        path.c_str(), &names,
        [](const File::DirectoryEntry* e) {
            static_cast<std::vector<std::string>*>(e->userData)->push_back(e->name);
            return true;
        },
        true);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(Sidecar, WalksListOnlyOrphans)
{
    WriteRaw(P("x"), "data");
    WriteRaw(P("._x"), "fork");
    WriteRaw(P("._Y"), "fork");
    WriteRaw(P("y"), "data");  // its sidecar in another case
    WriteRaw(P("._orphan"), "fork");
    ASSERT_EQ(mkdir(P("d").c_str(), 0777), 0);
    WriteRaw(P("._d"), "fork");  // no Delete takes a folder's along
    // "._x" and "._Y" are left out because the files "x" and "y" stand for them. "._orphan" has no
    // partner, and "d" is a folder, so both of those companions stay visible.
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"._d", "._orphan", "d", "x", "y"}));
}

TEST_F(Sidecar, MoveCarriesItAndReplacesAStaleOne)
{
    WriteRaw(P("x"), "data");
    WriteRaw(P("._x"), "fork");
    WriteRaw(P("._y"), "stale");
    ASSERT_TRUE(File::Move(P("x").c_str(), P("y").c_str()));
    EXPECT_EQ(ReadRaw(P("y")) + ReadRaw(P("._y")), "datafork");
    EXPECT_FALSE(Exists(P("x")));
    EXPECT_FALSE(Exists(P("._x")));
}

TEST_F(Sidecar, MoveThatCannotCarryItMovesTheFileBack)
{
    WriteRaw(P("x"), "data");
    WriteRaw(P("._x"), "fork");
    // The main file could move on its own; only the companion's target is blocked.
    ASSERT_EQ(mkdir(P("._y").c_str(), 0777), 0);  // a folder cannot be replaced by the sidecar
    WriteRaw(P("._y/keep"), "keep");
    EXPECT_FALSE(File::Move(P("x").c_str(), P("y").c_str()));
    EXPECT_EQ(File::GetLastError(), 8u);
    // Both halves must be back under their old names, with nothing left at the target.
    EXPECT_EQ(ReadRaw(P("x")), "data");
    EXPECT_EQ(ReadRaw(P("._x")), "fork");
    EXPECT_FALSE(Exists(P("y")));
}

TEST_F(Sidecar, MoveAcrossFileSystems)
{
    FileTest::ScratchFolder shm("/dev/shm");
    // Without a second file system the move would be a plain rename, and the path tested here
    // would not run.
    if (shm.path().empty() || FileTest::SameFileSystem(shm.path(), dir.path())) GTEST_SKIP() << "no second file system";
    WriteRaw(P("x"), "data");
    // The companion's name differs in case from its file, yet it must be carried along and take
    // the name "._y".
    WriteRaw(P("._X"), "fork");
    ASSERT_TRUE(File::Move(P("x").c_str(), (shm / "y").c_str()));
    EXPECT_EQ(ReadRaw(shm / "y") + ReadRaw(shm / "._y"), "datafork");
    // The raw count includes companions, so 0 means that neither half was left behind.
    EXPECT_EQ(FileTest::EntryCount(dir.path()), 0u);
    ASSERT_TRUE(File::Delete((shm / "y").c_str()));
    EXPECT_EQ(FileTest::EntryCount(shm.path()), 0u);
}

TEST_F(Sidecar, CopyCarriesItOrFailsWhole)
{
    WriteRaw(P("x"), "data");
    WriteRaw(P("._x"), "fork");
    ASSERT_TRUE(File::Copy(P("x").c_str(), P("y").c_str(), false));
    EXPECT_EQ(ReadRaw(P("y")) + ReadRaw(P("._y")), "datafork");
    EXPECT_EQ(ReadRaw(P("x")) + ReadRaw(P("._x")), "datafork");

    Corvalde::Test::FaultScope faults;
    // The fault hits the opening of the companion, so the copy fails although the main file itself
    // is readable.
    FaultLayer::FailNth(File::kOpOpen, 1, 4, "._x");
    EXPECT_FALSE(File::Copy(P("x").c_str(), P("z").c_str(), false));
    EXPECT_FALSE(Exists(P("z")));
    EXPECT_FALSE(Exists(P("._z")));

    // New contents in the source show whether the target was replaced: after the failed copy "y"
    // must still read "data".
    WriteRaw(P("x"), "new data");
    FaultLayer::FailNth(File::kOpOpen, 1, 4, "._x");
    EXPECT_FALSE(File::Copy(P("x").c_str(), P("y").c_str(), true));
    EXPECT_EQ(ReadRaw(P("y")), "data");
    EXPECT_EQ(FileTest::EntryCount(dir.path()), 4u);  // x, ._x, y, ._y: no temporary left
    // The fault has to be cleared before the same copy is expected to succeed.
    FaultLayer::Reset();
    ASSERT_TRUE(File::Copy(P("x").c_str(), P("y").c_str(), true));
    EXPECT_EQ(ReadRaw(P("y")), "new data");

    // The file cannot replace a folder: the folder's own sidecar stays.
    ASSERT_EQ(mkdir(P("d").c_str(), 0777), 0);
    WriteRaw(P("._d"), "folder fork");
    EXPECT_FALSE(File::Copy(P("x").c_str(), P("d").c_str(), true));
    EXPECT_EQ(ReadRaw(P("._d")), "folder fork");
    // The six entries are x, y and d with their three companions, so the refused copy left no
    // temporary file.
    EXPECT_EQ(FileTest::EntryCount(dir.path()), 6u);
}

TEST_F(Sidecar, CopyTakesUserAttributesWhereAccepted)
{
    WriteRaw(P("x"), "data");
    const char finderInfo[] = "TEXTttxt";
    if (setxattr(P("x").c_str(), "user.com.apple.FinderInfo", finderInfo, 8, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    // The order matters: the first pass creates "y" and the second replaces it, so both ways of
    // copying must carry the attribute.
    for (bool overwrite : {false, true}) {
        ASSERT_TRUE(File::Copy(P("x").c_str(), P("y").c_str(), overwrite));
        char value[16] = {};
        EXPECT_EQ(getxattr(P("y").c_str(), "user.com.apple.FinderInfo", value, sizeof value), 8);
        EXPECT_EQ(std::string(value, 8), "TEXTttxt");
    }
}

TEST_F(Sidecar, DeleteTakesItAlong)
{
    WriteRaw(P("x"), "data");
    WriteRaw(P("._x"), "fork");
    WriteRaw(P("._lonely"), "fork");
    // "X" is matched to "x", and the companion follows the file actually found.
    ASSERT_TRUE(File::Delete(P("X").c_str()));
    EXPECT_FALSE(Exists(P("x")));
    EXPECT_FALSE(Exists(P("._x")));
    // A companion alone does not make its file exist, so the call fails and the orphan is kept.
    EXPECT_FALSE(File::Delete(P("lonely").c_str()));
    EXPECT_TRUE(Exists(P("._lonely")));
}
