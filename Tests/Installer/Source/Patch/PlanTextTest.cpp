/*
 * Checks the texts that a patch plan shows: the log title built from the planner state and product
 * data, the same values handed out through the engine's patch services, and what each symbol table
 * returns for a name it lacks. The fixture loads the product data and localization afresh for each
 * test, so a test can redefine a name or change the state freely.
 */
#include "Patch/PlanText.h"

#include <gtest/gtest.h>

#include <string>

#include "Engine/InstallerLocalization.h"
#include "Engine/InstallerProductData.h"
#include "Engine/InstallerProductDefs.h"
#include "Engine/Symbols.h"
#include "Patch/PatchPlanServices.h"
#include "PatchPlanTestSupport.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::S;

class PatchPlanText : public Testing::PatchPlanTest {};

TEST_F(PatchPlanText, LogTitleOfAPatchAndOfAToolsPatch)
{
    State().sourceVersion = "1.0.0.0";
    State().targetVersion = "1.2.0.0";
    // An ordinary patch shows both versions; a tools patch shows only the target.
    EXPECT_EQ(S(PatchList::GetLogTitle()),
              "Vantor II (<span class=\"ver\">1.0.0.0</span> - <span class=\"ver\">1.2.0.0</span>)");
    State().toolsPatch = true;
    EXPECT_EQ(S(PatchList::GetLogTitle()), "Vantor II Tools (<span class=\"ver\">1.2.0.0</span>)");

    // Texts from the product data and the command files are text, never
    // formats or markup.
    Global::InstallerProductData().Define("ProductName", "50% %s %n");
    State().targetVersion = "<b>2</b>";
    // With percent signs in the product name, each %s stays as it stands, even the one in the
    // version span. Once the name is plain again, the version is filled in with its angle brackets
    // escaped.
    EXPECT_EQ(S(PatchList::GetLogTitle()), "50% %s %n Tools (<span class=\"ver\">%s</span>)");
    Global::InstallerProductData().Define("ProductName", "Vantor II");
    EXPECT_EQ(S(PatchList::GetLogTitle()), "Vantor II Tools (<span class=\"ver\">&lt;b&gt;2&lt;/b&gt;</span>)");
}

TEST_F(PatchPlanText, TheServicesAnswerForTheEngine)
{
    State().sourceVersion = "1.0.0.0";
    State().targetVersion = "1.1.0.0";
    State().uninstallLocation = "\\opt\\Vantor\\";
    EXPECT_EQ(S(GetPatchServices().GetUninstallLocation()), "");
    EXPECT_EQ(S(GetPatchServices().GetLogTitle()), "Vantor II Updater");
    PatchServices* previous = InstallPatchPlanServices();
    EXPECT_EQ(S(GetPatchServices().GetUninstallLocation()), "\\opt\\Vantor\\");
    EXPECT_EQ(S(GetPatchServices().GetLogTitle()), S(PatchList::GetLogTitle()));
    // The installed services outlast the test, so the earlier ones must go back or later tests
    // would get the planner's answers.
    SetPatchServices(previous);
}

// Product data gives an empty text or a built-in default, localization puts the name in angle
// brackets, and the other two leave the braces as written.
TEST_F(PatchPlanText, EachTableHasItsOwnRuleForAMissingName)
{
    InstallerProductData data;
    InstallerProductDefs defs;
    InstallerLocalization localization;
    Symbols symbols;
    EXPECT_EQ(S(data.Expand("{SubNameRegistryKey}")), "");
    EXPECT_EQ(S(data.Expand("{DisplayProductName}")), "Corvalde Updater");
    EXPECT_EQ(S(localization.Expand("{Nope}")), "<Nope>");
    EXPECT_EQ(S(defs.Expand("{patchLocale}")), "{patchLocale}");
    EXPECT_FALSE(defs.Contains("patchLocale"));
    EXPECT_EQ(S(symbols.Expand("{Nope}")), "{Nope}");
}

}  // namespace
}  // namespace Corvalde::Installer
