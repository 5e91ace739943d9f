// Whole headless runs in this process, as the developer tool makes them,
// judged by the outcome they report.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HeadlessBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "HeadlessRun.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::RunOutcome;
using Testing::TempFolder;

// Requests a stop once the sequence has returned, while the run reports
// its outcome, as a signal arriving just then would.
class LateStopBridge : public HeadlessBridge {
public:
    void HideProgressSheet() override
    {
        HeadlessBridge::HideProgressSheet();
        if (stopLate) InstallerEngine::RequestStop();
    }
    bool stopLate = false;
};

TEST(EngineHeadlessRun, OutcomeSaysWhatHappenedOnDisk)
{
    struct Case {
        const char* name;
        const char* extra;
        bool stopLate;
        RunOutcome outcome;
        bool installed;
    };
    const Case cases[] = {
        {"stop before the commit", "<test_stop phase=\"execute\"/>", false, RunOutcome::kStopped, false},
        // Everything is committed already: the run succeeded.
        {"stop after the sequence", "", true, RunOutcome::kSuccess, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const std::string target = temp.File("target");
        std::filesystem::create_directory(target);
        const std::string script =
            temp.Write("InstallerFileList.xml", std::string("<then>\n<test_pass/>\n") +
                                                    "<test_file path=\"{OriginalInstallPath}\\a.txt\" text=\"a\"/>\n" +
                                                    c.extra + "\n</then>\n");
        ClearOptions();
        LateStopBridge bridge;
        bridge.stopLate = c.stopLate;
        MainThreadBridge* const previous = SetMainThreadBridge(&bridge);
        const RunOutcome outcome = Testing::RunHeadlessInstallation(bridge, script.c_str(), target.c_str(), "");
        SetMainThreadBridge(previous);
        EXPECT_EQ(Testing::GetRunOutcomeName(outcome), std::string(Testing::GetRunOutcomeName(c.outcome)));
        EXPECT_EQ(std::filesystem::exists(target + "/a.txt"), c.installed);
        InstallerEngine::Reset();
        GetStandInApplicationServices().ClearConfiguration();
        Global::Symbols().Clear();
    }
}

}  // namespace
}  // namespace Corvalde::Installer
