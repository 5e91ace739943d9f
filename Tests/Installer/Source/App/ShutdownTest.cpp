/*
 * Tests the list of paths to delete at shutdown, the choice of leftover bootstrap folders, and the
 * parameters passed through from the command line. The walk and ScheduleBootstrapSiblings only add
 * to one shared list; EmptyDeletionList then deletes what is on it and leaves it empty. Tests that
 * fill the list empty it again, so the next one starts from nothing.
 */
#include "App/Shutdown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "App/CommandLine.h"
#include "App/InstallerPaths.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::TempFolder;

TEST(AppShutdown, TheWalkListsContentsBeforeTheirFolderAndEmptyingRemovesAll)
{
    TempFolder temp;
    const std::string root = temp.File("data");
    fs::create_directories(root + "/a/b");
    std::ofstream(root + "/a/b/f.txt") << "f";
    std::ofstream(root + "/top.txt") << "t";
    fs::create_directories(temp.File("outside"));
    std::ofstream(temp.File("outside/keep.txt")) << "k";
    fs::create_directory_symlink(temp.File("outside"), root + "/link");
    File::DirectoryEntry entry{temp.Path().c_str(), "data", nullptr, 1};
    RecursiveFolderWalkEntry(&entry);
    const std::vector<std::string> list = GetDeletionList();
    // Gives the position in the list, or its size when the path is absent. With six entries, 6
    // means not listed and anything below 6 means listed.
    auto at = [&list](const std::string& path) {
        return std::find(list.begin(), list.end(), path) - list.begin();
    };
    // The six are data, a, a/b, f.txt, top.txt and link.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_LT(at(root + "/a/b/f.txt"), at(root + "/a/b"));
    EXPECT_LT(at(root + "/a/b"), at(root + "/a"));
    // The root comes last because a folder can only be removed once it is empty.
    EXPECT_EQ(at(root), 5);
    // The link is listed as itself, never entered.
    EXPECT_LT(at(root + "/link"), 6);
    EXPECT_EQ(at(root + "/link/keep.txt"), 6);
    EmptyDeletionList();
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(temp.File("outside/keep.txt")));
    EXPECT_TRUE(GetDeletionList().empty());
}

TEST(AppShutdown, BootstrapSiblingsGoButTheCopyAndLinkTargetsStay)
{
    TempFolder temp;
    const std::string own = temp.File("X Corvalde Installer Bootstrap - 1");
    fs::create_directories(own + "/Sample.app");
    fs::create_directories(temp.File("Y Corvalde Installer Bootstrap - 2/sub"));
    std::ofstream(temp.File("Y Corvalde Installer Bootstrap - 2/sub/f.txt")) << "f";
    fs::create_directories(temp.File("O"));
    std::ofstream(temp.File("O/keep.txt")) << "k";
    // A link that carries the marker in its name: the link goes, the folder it leads to stays.
    fs::create_directory_symlink(temp.File("O"), temp.File("Z Corvalde Installer Bootstrap - 3"));
    std::ofstream(temp.File("unmarked.txt")) << "u";
    // Names the running copy, which has the marker too and must still be spared.
    InstallerPaths::Global().SetBundleFolder((own + "/").c_str());
    ScheduleBootstrapSiblings((own + "/").c_str());
    EmptyDeletionList();
    InstallerPaths::Global().Clear();
    EXPECT_TRUE(fs::exists(own + "/Sample.app"));
    EXPECT_FALSE(fs::exists(temp.File("Y Corvalde Installer Bootstrap - 2")));
    EXPECT_FALSE(fs::is_symlink(temp.File("Z Corvalde Installer Bootstrap - 3")));
    EXPECT_TRUE(fs::exists(temp.File("O/keep.txt")));
    EXPECT_TRUE(fs::exists(temp.File("unmarked.txt")));
    // A folder that is no bootstrap copy schedules nothing.
    ScheduleBootstrapSiblings(temp.Path().c_str());
    EXPECT_TRUE(GetDeletionList().empty());
}

TEST(AppShutdown, PassthroughParamsLoseTheirQuotesOnly)
{
    ResetCommandLineForTesting();
    const char* argv[] = {"installer", "--passthroughparams", "\"a b\" c", nullptr};
    // The count leaves out the closing nullptr. The parameter "a b" c, quotes included, comes back
    // as a b c.
    ParseCommandLine(3, argv);
    EXPECT_EQ(std::string(GetPassthroughParams().c_str()), "a b c");
    ResetCommandLineForTesting();
}

}  // namespace
}  // namespace Corvalde::Installer
