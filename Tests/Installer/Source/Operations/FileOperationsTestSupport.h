// What the tests of the folder, deletion and shortcut operations share: a
// temporary target tree set as the installer state's target in pass 1,
// the texts their messages use, and the commit step of a run.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "DiskManifest.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Operations/OperationFramework.h"
#include "OperationsTestSupport.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {

class FileOperationsTest : public testing::Test {
protected:
    FileOperationsTest()
    {
        GetConflictManager().Reset();
        InstallerState& state = GetInstallerState();
        state.Reset();
        state.targetPath = STL::String((Root() + "\\").c_str());
        state.passNumber = 1;
        SetInstallerTexts({
            {"ContactTechSupport", "Call support."},
            {"ErrorDeletingFolder%s", "Error deleting folder %s."},
            {"CouldntCreateShortcut%s", "Couldn't create shortcut %s."},
            {"CreatedShortcut%s", "Created shortcut %s"},
            {"File%sNotFound", "File %s not found."},
            {"Folder%sAlreadyExists", "The folder %s already exists."},
            {"RequiredFile%sMissing", "Required file %s is missing."},
            {"RequiredFolder%sMissing", "Required folder %s is missing."},
        });
    }
    ~FileOperationsTest() override
    {
        GetConflictManager().Reset();
        GetInstallerState().Reset();
        Global::InstallerLocalization().Reset();
        Global::Symbols().Reset();
    }

    // The tree's root in installer form, without a trailing separator.
    std::string Root() const { return S(ToInstallerPath(STL::String(folder.Path().c_str()))); }
    std::string Key(const std::string& relative) const { return Root() + "\\" + relative; }
    uint32_t TypeAfter(const std::string& relative, uint32_t pass = 1)
    {
        return GetConflictManager().GetObjectTypeAfterPass(pass, Key(relative).c_str());
    }
    // Makes what the plan holds and commits it, as the run does after the
    // conflict check and the execute phase.
    void Commit()
    {
        ResultList results;
        EXPECT_TRUE(GetConflictManager().CreateAllObjects(results));
        EXPECT_TRUE(GetConflictManager().ResolveConflicts(results));
        for (const InstallerResult& result : results)
            if (IsFailure(result)) ADD_FAILURE() << result.code << ": " << S(result.message);
    }

    TempFolder folder;
};

}  // namespace Corvalde::Installer::Testing
