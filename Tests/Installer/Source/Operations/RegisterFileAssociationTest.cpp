/*
 * Checks that a file association element takes its four fields from the installer state when it
 * has no attributes, and from its expanded attributes otherwise. The state has to be filled before
 * the object is made, because the defaults are picked up at that point. The phases are then
 * expected to do nothing, so the operation only carries data.
 */
#include "Operations/RegisterFileAssociation.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::Make;
using Testing::S;

class OperationsRegisterFileAssociation : public testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    // Empties just the state this element reads, plus the symbols, so that defaults set by one
    // test do not show up in another.
    static void Clear()
    {
        InstallerState& state = GetInstallerState();
        state.fileAssociationExtension.clear();
        state.fileAssociationFileType.clear();
        state.fileAssociationExecutable.clear();
        state.fileAssociationIconIndex.clear();
        Global::Symbols().Clear();
    }
};

TEST_F(OperationsRegisterFileAssociation, FieldsStartFromTheStateDefaultsAndTakeTheAttributes)
{
    InstallerState& state = GetInstallerState();
    state.fileAssociationExtension = ".sav";
    state.fileAssociationFileType = "Saved game";
    state.fileAssociationExecutable = "game";
    state.fileAssociationIconIndex = "0";
    InstallerResult result;
    auto defaults = Make<RegisterFileAssociation>(result, {});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(S(defaults->extension), ".sav");
    EXPECT_EQ(S(defaults->fileType), "Saved game");
    EXPECT_EQ(S(defaults->executable), "game");
    EXPECT_EQ(S(defaults->iconIndex), "0");

    // X appears in all four attributes to show that each is expanded.
    Global::Symbols().Set("X", "rep");
    auto association = Make<RegisterFileAssociation>(
        result, {"extension", ".{X}", "file_type", "{X} file", "executable", "{X}.exe", "icon_index", "{X}2"});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(S(association->extension), ".rep");
    EXPECT_EQ(S(association->fileType), "rep file");
    EXPECT_EQ(S(association->executable), "rep.exe");
    EXPECT_EQ(S(association->iconIndex), "rep2");
    // The name is icon_index, so "icon" is refused. The object made here is dropped at once and
    // association is untouched.
    Make<RegisterFileAssociation>(result, {"icon", "1"});
    EXPECT_EQ(result.code, 3);

    Testing::ExpectQuietPhases(*association);
}

}  // namespace
}  // namespace Corvalde::Installer
