/*
 * Checks the tables that say where each product's components are looked for, and the folder and
 * registry rules behind them. A test lays out a temporary tree, records it as an install folder or
 * presets the install path, then lets the registry or a builder produce blueprints. Each blueprint
 * holds an ordered list of locators, which the helpers turn into paths or into a found component.
 * The registry keeps its first result, so the disk and the settings must be ready before it is
 * first asked for, or it must be deleted and built again.
 */
#include "Version/ProductTables.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Version/BaseFolders.h"
#include "Version/BlueprintRegistry.h"
#include "Version/ComponentBlueprint.h"
#include "VersionTestSupport.h"

namespace Corvalde::Version {
namespace {

namespace fs = std::filesystem;

// The base class resets the version state before and after each test. Without that, the cached
// registry and the set-once sub-key of one test would decide the outcome of the next.
class VersionProductTables : public Testing::VersionTest {
protected:
    // A copy of the product-B tree, recorded as the install folder.
    fs::path InstallTree()
    {
        const fs::path tree = CopyFixture("tree", "VN");
        // Recorded in root 2, the machine-wide values, before any call for the registry, which
        // looks at the disk when it is built.
        RecordInstallFolder(2, ProductBState::kRetailKey, tree.string());
        return tree;
    }

    // Keeps one entry per locator, so an index here is also the locator's rank. Whether Locate
    // succeeded is ignored, and a locator that sets nothing leaves an empty string in its place.
    static std::vector<std::string> Located(const ComponentBlueprint& blueprint)
    {
        std::vector<std::string> paths;
        for (const std::unique_ptr<ComponentLocator>& locator : blueprint.locators) {
            std::string path;
            locator->Locate(path);
            paths.push_back(path);
        }
        return paths;
    }

    // The pointer leads into the registry's own list, so take it again after
    // DeleteBlueprintRegistry.
    static const ComponentBlueprint* Find(const BlueprintRegistry& registry, const char* product, const char* name)
    {
        for (const ComponentBlueprint& blueprint : registry.blueprints)
            if (blueprint.product == ComponentCode(product) && blueprint.name == ComponentCode(name)) return &blueprint;
        return nullptr;
    }

    // Asks for the registry on each call and so follows a rebuild. Null means either that the
    // table has no such entry or that no component was found for it; use Find to tell the two
    // apart.
    static std::unique_ptr<Component> Installed(const char* product, const char* name, int32_t kind = kProductB)
    {
        std::unique_ptr<Component> found;
        const ComponentBlueprint* blueprint = Find(GetBlueprintRegistry(kind), product, name);
        if (blueprint != nullptr) blueprint->FindComponent(found);
        return found;
    }
};

TEST_F(VersionProductTables, ProductAHasItsFixedTable)
{
    // No install folder is recorded yet, so all 35 entries must come from the table alone.
    ComponentBlueprints built;
    ComponentBlueprints::BuildProductA(kProductA, built);
    ASSERT_EQ(built.list.size(), 35u);
    EXPECT_EQ(built.list[0]->product.ToString(), "Ash");
    EXPECT_EQ(built.list[0]->name.ToString(), "Game");
    EXPECT_EQ(built.list[0]->locators[0]->kind, kDecodeBundleXML);
    EXPECT_EQ(built.list[0]->locators[1]->kind, kDecodeInfoPlist);
    EXPECT_EQ(built.list[11]->product.ToString(), "AshT");
    const ComponentBlueprint& locale = *built.list[6];  // Ash / deDE
    EXPECT_EQ(locale.name.ToString(), "deDE");
    const std::vector<std::string> paths = Located(locale);
    ASSERT_EQ(paths.size(), 3u);
    // Only the tail is compared, as the part before it depends on the install folder, and none is
    // recorded at this point.
    EXPECT_TRUE(paths[0].ends_with("/Data/deDE/patch-deDE-2.QPK")) << paths[0];
    EXPECT_TRUE(paths[2].ends_with("/Data/deDE/locale-deDE.QPK")) << paths[2];
    EXPECT_EQ(built.list[33]->product.ToString(), "Tool");
    EXPECT_EQ(built.list[33]->locators.size(), 3u);
    EXPECT_EQ(built.list[34]->product.ToString(), "Nxlk");

    // The game reads from the user's record first, then the machine-wide one.
    const fs::path game = Temp("Ashmoor");
    fs::create_directories(game);
    fs::copy(Testing::Fixture("plists/A.app"), game / "Ashmoor.app", fs::copy_options::recursive);
    // Recorded after the table was built: FindComponent still finds the bundle, so the locators
    // resolve the folder when they are used. Only the machine-wide record exists, which makes the
    // lookup go past the user's.
    RecordInstallFolder(2, "Ashmoor", game.string());
    std::unique_ptr<Component> found;
    ASSERT_TRUE(built.list[0]->FindComponent(found));
    EXPECT_EQ(found->version, "8000");
    EXPECT_EQ(found->path, (game / "Ashmoor.app").string());
}

TEST_F(VersionProductTables, ProductBFollowsTheNewestBaseFolderWithTheArchive)
{
    const fs::path tree = InstallTree();
    const BlueprintRegistry& registry = GetBlueprintRegistry(kProductB);
    EXPECT_EQ(registry.blueprints.size(), 33u);
    const ComponentBlueprint* game = Find(registry, "VN", "1Plr");
    ASSERT_NE(game, nullptr);
    const std::vector<std::string> paths = Located(*game);
    ASSERT_EQ(paths.size(), 8u);
    // Base99999 holds no archive and is passed over.
    EXPECT_EQ(paths[0], (tree / "Versions/Base16755/patch.VT2Archive").string() +
                            "#Campaigns/Fathom.VT2Campaign/Base.VT2Data");
    EXPECT_EQ(paths[4], (tree / "Campaigns/Fathom.VT2Campaign/Base.VT2Data").string());

    std::unique_ptr<Component> found = Installed("VN", "1Plr");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->version, "16755");
    EXPECT_EQ(Installed("VNB", "1Plr"), nullptr);
    // A locale archive in an older base folder, a locale with only its data, a locale with neither.
    const ComponentBlueprint* french = Find(registry, "VN", "frFR");
    ASSERT_NE(french, nullptr);
    EXPECT_EQ(Located(*french)[0], (tree / "Versions/Base16000/patch-frFR.VT2Archive").string() +
                                       "#Mods/Core.VT2Mod/frFR.VT2Data");
    // The French version follows its own archive's folder, 16000, although the game is at 16755.
    // English has no archive, which leaves the single loose data file and its version 2.
    EXPECT_EQ(Installed("VN", "frFR")->version, "16000");
    EXPECT_EQ(Find(registry, "VN", "enUS")->locators.size(), 1u);
    EXPECT_EQ(Installed("VN", "enUS")->version, "2");
    EXPECT_EQ(Installed("VN", "deDE"), nullptr);

    std::string data;
    EXPECT_TRUE(LocateBaseModData(data));
    EXPECT_EQ(data, (tree / "Mods/Core.VT2Mod/Base.VT2Data").string());

    // The registry is built once: a change on disk is seen by the next one.
    fs::remove(tree / "Versions/Base16755/patch.VT2Archive");
    // The folder is created as base16000 while the path expected below says Base16000: the located
    // path uses the table's spelling, not the one on disk.
    fs::create_directories(tree / "Versions/base16000/VT2.app");
    // Still 33 after both changes on disk, which shows the cached table being served. From here on
    // registry, game and french belong to the table about to be deleted and must not be used.
    EXPECT_EQ(GetBlueprintRegistry(kProductB).blueprints.size(), 33u);
    DeleteBlueprintRegistry();
    const BlueprintRegistry& rebuilt = GetBlueprintRegistry(kProductB);
    EXPECT_EQ(rebuilt.blueprints.size(), 35u);
    const ComponentBlueprint* application = Find(rebuilt, "VN", "Mac");
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(Located(*application), std::vector<std::string>{(tree / "Versions/Base16000/VT2.app").string()});
    EXPECT_NE(Find(rebuilt, "VNB", "Mac"), nullptr);
    // With the archive of 16755 gone, 16000 is the newest base folder that still has one.
    EXPECT_EQ(Installed("VN", "1Plr")->version, "16000");
}

TEST_F(VersionProductTables, TestLayoutPrefersItsOwnVersionsFolder)
{
    const fs::path tree = InstallTree();
    // Base7 has a far lower number than Base16755, so picking it for the test layout can only come
    // from the folder preference. The result reads Test/Versions although the disk has
    // test/versions.
    fs::create_directories(tree / "test/versions/Base7");
    fs::copy(tree / "Versions/Base16000/patch.VT2Archive", tree / "test/versions/Base7/patch.VT2Archive");
    std::string folder;
    EXPECT_TRUE(FindLatestBaseFolder(kProductBTest, folder, HoldsGameArchive, {}));
    EXPECT_EQ(folder, "Test/Versions/Base7");
    EXPECT_TRUE(FindLatestBaseFolder(kProductB, folder, HoldsGameArchive, {}));
    EXPECT_EQ(folder, "Versions/Base16755");
    // No base folder holds a German archive; the failed search must also clear the Base16755 left
    // in folder by the call before.
    EXPECT_FALSE(FindLatestBaseFolder(kProductB, folder, HoldsLocaleArchive, "deDE"));
    EXPECT_EQ(folder, "");

    ComponentBlueprints built;
    ComponentBlueprints::BuildProductB(kProductBTest, built);
    EXPECT_EQ(built.list.size(), 33u);
    EXPECT_EQ(built.list[30]->locators.size(), 3u);  // Nxlk / base with its test archive first
    EXPECT_EQ(built.list[31]->locators.size(), 4u);  // Nxlk / Mac
}

TEST_F(VersionProductTables, BaseFolderNames)
{
    // The prefix matches in any letter case and a missing number counts as 0. Anything but digits
    // after it is refused, a trailing newline included. 2147483647 is the largest value that fits;
    // 4294967296 is 2 to the power 32 and must be refused, not wrapped round to 0.
    const struct {
        const char* name;
        bool ok;
        int32_t number;
    } cases[] = {
        {"Base16755", true, 16755}, {"base7", true, 7},        {"BASE", true, 0},
        {"Base", true, 0},          {"Base12x", false, 0},     {"XBase1", false, 0},
        {"Base-1", false, 0},       {"Base4294967296", false, 0}, {"Base2147483647", true, 2147483647},
        {"Base1\n", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that an expected 0 proves the parser wrote it. For refused names the
        // value is not checked.
        int32_t number = -1;
        EXPECT_EQ(ParseBaseFolderName(c.name, number), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(number, c.number) << c.name;
        }
    }
    // Without an install folder nothing is found.
    std::string folder = "old";
    EXPECT_FALSE(FindLatestBaseFolder(kProductB, folder, HoldsGameArchive, {}));
    EXPECT_EQ(folder, "");
}

TEST_F(VersionProductTables, SubKeyAndInstallPathAreSetOnceAndNeverCut)
{
    EXPECT_EQ(GetProductBRegistryPath().key, "Vantor II Retail");
    // A sub-key of 80 characters is refused whole, not shortened, and does not use up the one
    // change allowed: Europe is still applied afterwards.
    EXPECT_FALSE(SetProductBSubKey(std::string(80, 's')));
    EXPECT_EQ(GetProductBRegistryPath().key, "Vantor II Retail");
    EXPECT_TRUE(SetProductBSubKey("Europe"));
    EXPECT_EQ(GetProductBRegistryPath().key, "Vantor II Retail\\Europe");
    // The key has changed once; a later sub-key is not applied.
    EXPECT_TRUE(SetProductBSubKey("Asia"));
    EXPECT_EQ(GetProductBRegistryPath().key, "Vantor II Retail\\Europe");

    // This path is 1024 characters long with its slash. It is refused and the stored result stays
    // empty.
    EXPECT_FALSE(SetProductBInstallPath("/" + std::string(1023, 'p')));
    EXPECT_EQ(GetProductBRegistryPath().result, "");
    EXPECT_TRUE(SetProductBInstallPath("C:\\Games\\Vantor II"));
    EXPECT_EQ(GetProductBRegistryPath().result, "C:/Games/Vantor II");
    std::string out;
    // Read answers from the preset path without a record, and the backslashes have become slashes.
    EXPECT_TRUE(GetProductBRegistryPath().Read(out));
    EXPECT_EQ(out, "C:/Games/Vantor II");
}

TEST_F(VersionProductTables, InstallPathStandsInForTheRecord)
{
    // Nothing is recorded for this copy, so version 16755 can only be reached through the preset
    // path. It has to be set before Installed makes the registry.
    const fs::path tree = CopyFixture("tree", "Elsewhere");
    ASSERT_TRUE(SetProductBInstallPath(tree.string()));
    EXPECT_EQ(Installed("VN", "1Plr")->version, "16755");
}

}  // namespace
}  // namespace Corvalde::Version
