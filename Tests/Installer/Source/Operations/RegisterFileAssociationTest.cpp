#include "Operations/RegisterFileAssociation.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"

namespace Corvalde::Installer {
namespace {

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

class OperationsRegisterFileAssociation : public testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear()
    {
        InstallerState& state = GetInstallerState();
        state.fileAssociationExtension.clear();
        state.fileAssociationFileType.clear();
        state.fileAssociationExecutable.clear();
        state.fileAssociationIconIndex.clear();
        Global::Symbols().Clear();
    }
    static std::unique_ptr<RegisterFileAssociation> Make(const char** attributes, InstallerResult& result)
    {
        FileOperation* out = nullptr;
        CreateWithAttributes<RegisterFileAssociation>(result, &out, attributes);
        return std::unique_ptr<RegisterFileAssociation>(static_cast<RegisterFileAssociation*>(out));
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
    const char* none[] = {nullptr};
    auto defaults = Make(none, result);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(S(defaults->extension), ".sav");
    EXPECT_EQ(S(defaults->fileType), "Saved game");
    EXPECT_EQ(S(defaults->executable), "game");
    EXPECT_EQ(S(defaults->iconIndex), "0");

    Global::Symbols().Set("X", "rep");
    const char* given[] = {"extension", ".{X}", "file_type", "{X} file", "executable", "{X}.exe", "icon_index", "{X}2",
                           nullptr};
    auto association = Make(given, result);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(S(association->extension), ".rep");
    EXPECT_EQ(S(association->fileType), "rep file");
    EXPECT_EQ(S(association->executable), "rep.exe");
    EXPECT_EQ(S(association->iconIndex), "rep2");
    const char* unknown[] = {"icon", "1", nullptr};
    Make(unknown, result);
    EXPECT_EQ(result.code, 3);

    for (const InstallerResult& phase :
         {association->Validate(), association->CalculateDiskSpaceAndInstallDuration(), association->ConflictCheck(),
          association->Preflight(), association->Preload(), association->Execute(), association->Postflight()}) {
        EXPECT_EQ(phase.code, 0);
        EXPECT_EQ(S(phase.message), "");
    }
    EXPECT_EQ(association->byteCount, 0u);
    EXPECT_EQ(association->weight, 0.0f);
    EXPECT_EQ(association->GetJobSyncFlags(), 2u);
}

}  // namespace
}  // namespace Corvalde::Installer
