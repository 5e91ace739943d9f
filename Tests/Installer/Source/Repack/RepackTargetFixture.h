// What the tests of the repack targets share: a temporary target tree set
// as the installer state's target in pass 1, a scripted bridge, the texts
// the targets show, and the conflict-manager steps around an execute phase.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/StringUtilities.h"
#include "Engine/UninstallInfo.h"
#include "Repack/FileTarget.h"
#include "ScriptedBridge.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {

inline std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

class RepackTargetFixture : public testing::Test {
protected:
    RepackTargetFixture()
    {
        SetMainThreadBridge(&bridge);
        InstallerEngine::Reset();
        GetConflictManager().Reset();
        InstallerState& state = GetInstallerState();
        state.Reset();
        // A reset keeps the backup path, which outlives one installation.
        state.repackBackupPath.clear();
        state.targetPath = STL::String((S(ToInstallerPath(STL::String(folder.Path().c_str()))) + "\\").c_str());
        state.passNumber = 1;
        const char* const kTexts[][2] = {{"ContactTechSupport", "Call support."},
                                         {"WaitingForFileClose", "Waiting for the game to close."},
                                         {"FilesMustBeClosed", "Close the game first."},
                                         {"PreparingToInstall", "Preparing."}};
        for (const auto& text : kTexts) Global::InstallerLocalization().Set(text[0], text[1]);
    }
    ~RepackTargetFixture() override
    {
        GetInstallerState().Reset();
        GetConflictManager().Reset();
        Global::InstallerLocalization().Reset();
        InstallerEngine::Reset();
        SetMainThreadBridge(nullptr);
    }

    FileTarget* MakeTarget(const char* blockOptions = "")
    {
        return FileTarget::Create(ConflictResolution::Replace(), UninstallInfo::Normal(), blockOptions);
    }
    // Registers the names and makes their working files, as the conflict
    // check and the preparation before execute do.
    void Prepare(RepackTarget& target, const std::vector<std::string>& names)
    {
        for (const std::string& name : names) ASSERT_EQ(target.ConflictCheckFile(name.c_str()).code, 0) << name;
        ResultList results;
        ASSERT_TRUE(GetConflictManager().CreateAllObjects(results));
    }
    void Commit()
    {
        ResultList results;
        EXPECT_TRUE(GetConflictManager().ResolveConflicts(results));
        for (const InstallerResult& result : results)
            if (IsFailure(result)) ADD_FAILURE() << result.code << ": " << S(result.message);
    }
    // Open, the data in pieces of chunk bytes (0: one write), then Close.
    InstallerResult WriteItem(RepackTarget& target, const std::string& name, const std::string& data,
                              const char* options = "", std::size_t chunk = 0)
    {
        RepackTarget::OpenResult open =
            target.Open(name.c_str(), "", static_cast<uint32_t>(data.size()), options, 0);
        if (IsFailure(open.result)) return open.result;
        EXPECT_NE(open.handle, nullptr);
        if (chunk == 0) chunk = data.empty() ? 1 : data.size();
        for (std::size_t at = 0; at < data.size(); at += chunk) {
            const std::string piece = data.substr(at, chunk);
            InstallerResult written = target.Write(open.handle, piece.data(), static_cast<uint32_t>(piece.size()));
            if (IsFailure(written)) return written;
        }
        return target.Close(open.handle);
    }
    std::string Installed(const std::string& name) const { return folder.File(name); }

    ScriptedBridge bridge;
    TempFolder folder;
};

}  // namespace Corvalde::Installer::Testing
