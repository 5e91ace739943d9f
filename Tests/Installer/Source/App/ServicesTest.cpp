/*
 * Runs DeleteFolderTree on real trees and checks both what goes and what stays, then checks the
 * form of the installer path. A second temporary folder lies outside the tree and is reachable
 * only through a link, so its file shows whether a deletion ever followed one. Refused input and a
 * missing folder both answer 0, while a failed removal answers 3 with a message. The removal hook,
 * the fault layer and the installer paths are set through static or global access, so the tests
 * that use them clear them again.
 */
#include "App/Services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "App/InstallerPaths.h"
#include "Corvalde/Sys/FileStack.h"
#include "Platform/TreeRemoval.h"
#include "Support/FaultLayer.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;

void Touch(const std::string& path)
{
    // An ofstream does not create missing folders.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

// Looks at the entry itself, so a link whose target is gone still counts as present.
bool Present(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Each test starts with base/temp holding a/b/c.txt, f.txt and a link to the folder keep outside.
class AppDeleteFolderTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        Touch(outside_.File("keep/x.temp"));
        Touch(temp_.File("base/temp/a/b/c.txt"));
        Touch(temp_.File("base/temp/f.txt"));
        ASSERT_EQ(0, symlink(outside_.File("keep").c_str(), temp_.File("base/temp/link").c_str()));
    }

    Services services_;
    Testing::TempFolder temp_;
    Testing::TempFolder outside_;
};

TEST_F(AppDeleteFolderTree, RefusedBasesAndNamesChangeNothing)
{
    const std::string base = temp_.File("base");
    // The bases are empty, relative, still hold a name in braces, or are a root in either slash
    // form. The names are empty or lead to the base itself or above it: "temp/../.." ends at the
    // parent of base.
    const struct {
        std::string base;
        const char* name;
    } refused[] = {
        {"", "temp"},           {"relative/base", "temp"}, {"{OriginalInstallPath}", "temp"},
        {base + "/{X}", "temp"}, {"/", "temp"},            {"\\", "temp"},
        {"//", "tmp"},          {base, ""},                {base, "."},
        {base, "/./"},          {base, ".."},              {base, "temp/../.."},
    };
    for (const auto& c : refused) {
        const InstallerResult result = services_.DeleteFolderTree(c.base.c_str(), c.name, 0);
        // The result is the same as for a successful deletion, so only the file checked after the
        // loop shows that nothing was removed.
        EXPECT_EQ(0, result.code) << c.base << " " << c.name;
        EXPECT_TRUE(result.message.empty());
    }
    EXPECT_TRUE(Present(temp_.File("base/temp/a/b/c.txt")));
}

TEST_F(AppDeleteFolderTree, DeletesTheTreeAndOnlyLinksThemselves)
{
    EXPECT_EQ(0, services_.DeleteFolderTree(temp_.File("base").c_str(), "missing", 0).code);
    // Installer form, as the engine passes it.
    std::string base = temp_.File("base");
    for (char& c : base)
        if (c == '/') c = '\\';
    EXPECT_EQ(0, services_.DeleteFolderTree(base.c_str(), "temp", 0).code);
    EXPECT_FALSE(Present(temp_.File("base/temp")));
    EXPECT_TRUE(Present(temp_.File("base")));
    EXPECT_TRUE(Present(outside_.File("keep/x.temp")));
}

TEST_F(AppDeleteFolderTree, FolderSwappedForALinkAfterListingIsNotFollowed)
{
    // Replaces the folder a with a link to keep between the listing and the removal. The walk then
    // holds a listing that calls a folder what has become a link.
    struct Swap {
        std::string folder;
        std::string target;
        bool done = false;
    } swap{temp_.File("base/temp/a"), outside_.File("keep")};
    // The hook is a plain function with a data pointer, so the lambda captures nothing and reaches
    // its state through data.
    Platform::SetTreeRemovalHookForTesting(
        [](const std::string& listed, void* data) {
            Swap& s = *static_cast<Swap*>(data);
            // Acts once, at the first listing inside base/temp; later listings must not disturb
            // the walk again.
            if (s.done || listed.find("/base/temp") == std::string::npos) return;
            s.done = true;
            fs::remove_all(s.folder);
            fs::create_directory_symlink(s.target, s.folder);
        },
        &swap);
    const InstallerResult result = services_.DeleteFolderTree(temp_.File("base").c_str(), "temp", 0);
    // Removed before the checks, since the hook holds a pointer to the local swap.
    Platform::SetTreeRemovalHookForTesting(nullptr, nullptr);
    EXPECT_TRUE(swap.done);
    EXPECT_EQ(0, result.code) << result.message.c_str();
    EXPECT_FALSE(Present(temp_.File("base/temp")));
    EXPECT_TRUE(Present(outside_.File("keep/x.temp")));
}

TEST_F(AppDeleteFolderTree, FirstFailureIsReportedAndTheWalkGoesOn)
{
    Corvalde::Test::FaultLayer::Install();
    // Only the first removal fails.
    Corvalde::Test::FaultLayer::FailNth(File::kOpRemoveEntryAt, 1);
    const InstallerResult result = services_.DeleteFolderTree(temp_.File("base").c_str(), "temp", 0);
    // Taken while the fault layer is still active. After Reset the second deletion runs without
    // the failure and finishes the tree left half removed.
    const uint32_t removals = Corvalde::Test::FaultLayer::Count(File::kOpRemoveEntryAt);
    Corvalde::Test::FaultLayer::Reset();
    EXPECT_EQ(3, result.code);
    EXPECT_NE(std::string::npos, std::string(result.message.c_str()).find(temp_.File("base/temp")));
    // Every entry was still tried: three files or links, two folders below
    // the top and the top folder.
    EXPECT_GE(removals, 5u);
    EXPECT_TRUE(Present(outside_.File("keep/x.temp")));
    EXPECT_EQ(0, services_.DeleteFolderTree(temp_.File("base").c_str(), "temp", 0).code);
    EXPECT_FALSE(Present(temp_.File("base/temp")));
}

TEST(AppServices, InstallerPathComesFromTheInstallerPaths)
{
    Services services;
    // Given with slashes and read back with backslashes, the closing one included.
    InstallerPaths::Global().SetInstallerPath("/media/Disc/");
    EXPECT_STREQ("\\media\\Disc\\", services.GetInstallerPath().c_str());
    InstallerPaths::Global().Clear();
}

}  // namespace
}  // namespace Corvalde::Installer
