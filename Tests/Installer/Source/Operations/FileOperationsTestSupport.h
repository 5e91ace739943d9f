// What the tests of the folder, deletion and shortcut operations share: a
// temporary target tree set as the installer state's target in pass 1,
// the texts their messages use, and the factory and commit steps of a run.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DiskManifest.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Operations/OperationFramework.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {

inline std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// The element's object from (name, value) pairs, with the factory's result.
template <class T>
std::unique_ptr<T> Make(InstallerResult& result, std::initializer_list<const char*> pairs)
{
    std::vector<const char*> attributes(pairs);
    attributes.push_back(nullptr);
    FileOperation* out = nullptr;
    CreateWithAttributes<T>(result, &out, attributes.data());
    return std::unique_ptr<T>(static_cast<T*>(out));
}

class FileOperationsTest : public testing::Test {
protected:
    FileOperationsTest()
    {
        GetConflictManager().Reset();
        InstallerState& state = GetInstallerState();
        state.Reset();
        state.targetPath = STL::String((Root() + "\\").c_str());
        state.passNumber = 1;
        struct Text {
            const char* key;
            const char* value;
        };
        const Text kTexts[] = {
            {"ContactTechSupport", "Call support."},
            {"ErrorDeletingFolder%s", "Error deleting folder %s."},
            {"CouldntCreateShortcut%s", "Couldn't create shortcut %s."},
            {"CreatedShortcut%s", "Created shortcut %s"},
            {"File%sNotFound", "File %s not found."},
            {"Folder%sAlreadyExists", "The folder %s already exists."},
            {"RequiredFile%sMissing", "Required file %s is missing."},
            {"RequiredFolder%sMissing", "Required folder %s is missing."},
        };
        for (const Text& text : kTexts) Global::InstallerLocalization().Set(text.key, text.value);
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
