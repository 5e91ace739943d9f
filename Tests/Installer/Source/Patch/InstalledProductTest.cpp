#include "Patch/InstalledProduct.h"

#include <gtest/gtest.h>

#include <string>

#include "App/InstallerPaths.h"
#include "PatchPlanTestSupport.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::S;

class PatchPlanInstalledProduct : public Testing::PatchPlanTest {
protected:
    void TearDown() override
    {
        // A successful search also stores its folder in the global InstallerPaths, which would
        // otherwise carry over into the next test.
        InstallerPaths::Global().Clear();
        PatchPlanTest::TearDown();
    }
};

TEST_F(PatchPlanInstalledProduct, TheBundleBesideTheInstallerWinsButTheUninstallerComesFromTheRegistry)
{
    const fs::path beside = Temp("beside");
    const fs::path recorded = Temp("recorded");
    fs::create_directories(beside / "Vantor II.app/Contents");
    fs::create_directories(recorded / "Vantor II.app/Contents");
    fs::create_directories(Temp("uninstall/Uninstall.app"));
    RecordInstallFolder(2, "Vantor II Retail", recorded.string());
    Version::Testing::WriteFile(Temp("uninstall/Uninstall.app/x"), "x");
    // The uninstall value names the uninstaller; its folder is the location.
    const std::size_t size = Platform::MakeAliasRecord("", Temp("uninstall/Uninstall.app/x").c_str(), nullptr, 0);
    // The call without a buffer only measured the record; the second call fills a vector of
    // exactly that size.
    std::vector<uint8_t> record(size);
    Platform::MakeAliasRecord("", Temp("uninstall/Uninstall.app/x").c_str(), record.data(), record.size());
    ASSERT_TRUE(QRegSaveData("Vantor II Retail", "UninstallPath", kQRegLocalMachine, record.data(),
                             static_cast<uint32_t>(record.size())));
    QRegFlush();

    GetStandInApplicationServices().SetInstallerPath(beside.c_str());
    STL::String folder;
    STL::String uninstall;
    InstallerResult result = PatchList::FindInstalledProduct(folder, uninstall);
    EXPECT_EQ(result.code, 0) << S(result.message);
    EXPECT_EQ(S(folder), InstallerForm(beside));
    EXPECT_EQ(S(InstallerPaths::Global().GetInstallFolder()), InstallerForm(beside));
    EXPECT_EQ(S(uninstall), InstallerForm(Temp("uninstall/Uninstall.app")));
    EXPECT_EQ(S(PatchList::GetUninstallLocation()), S(uninstall));

    // Without the bundle beside it, the recorded folder.
    fs::remove_all(beside / "Vantor II.app");
    // The same output strings are passed again, so the recorded folder has to replace the earlier
    // answer.
    result = PatchList::FindInstalledProduct(folder, uninstall);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(S(folder), InstallerForm(recorded));
}

TEST_F(PatchPlanInstalledProduct, NeitherPlaceKnowsTheProduct)
{
    GetStandInApplicationServices().SetInstallerPath(Temp().c_str());
    // Starts with a value to show that a failed search empties the output instead of leaving the
    // old folder in it.
    STL::String folder = "old";
    STL::String uninstall;
    const InstallerResult result = PatchList::FindInstalledProduct(folder, uninstall);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "\"Vantor II.app\" was not found. Call support.");
    EXPECT_EQ(S(folder), "");
}

TEST_F(PatchPlanInstalledProduct, UndefinedFlagsMeanTheMachineWideValues)
{
    // An undefined product-data name expands to nothing, so the default
    // flags apply; a defined one is used as its number.
    Global::InstallerProductData().Clear();
    Global::InstallerProductData().Define("BaseInstallRegistryKey", "Vantor II Retail\\InstallPath");
    const fs::path recorded = Temp("recorded");
    // This folder holds no bundle, and the recorded path is accepted all the same.
    fs::create_directories(recorded);
    RecordInstallFolder(2, "Vantor II Retail", recorded.string());
    GetStandInApplicationServices().SetInstallerPath(Temp("elsewhere").c_str());
    STL::String folder;
    STL::String uninstall;
    EXPECT_EQ(PatchList::FindInstalledProduct(folder, uninstall).code, 0);
    EXPECT_EQ(S(folder), InstallerForm(recorded));
    // With no uninstall value defined the location stays empty, and the search still succeeds.
    EXPECT_EQ(S(uninstall), "");

    // The folder was recorded with flags 2, so a search with flags 1 looks elsewhere and the same
    // record is no longer found.
    Global::InstallerProductData().Define("BaseInstallRegistryFlags", "1");
    EXPECT_EQ(PatchList::FindInstalledProduct(folder, uninstall).code, 3);
}

}  // namespace
}  // namespace Corvalde::Installer
