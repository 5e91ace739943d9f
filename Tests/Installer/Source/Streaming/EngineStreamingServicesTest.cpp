// A headless installation with the engine's streaming services over a
// started layer: the preload phase, the background switch and the rate
// limits reach the real layer. With the stand-in the layer is untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HeadlessBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/StreamingServices.h"
#include "HeadlessRun.h"
#include "Streaming/EngineStreamingServices.h"
#include "Streaming/Streaming.h"
#include "Streaming/StreamingLayer.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::RunOutcome;
using Testing::TempFolder;

RunOutcome RunBasic(TempFolder& temp)
{
    const std::string target = temp.File("target");
    std::filesystem::create_directories(target);
    const std::string script = temp.Write(
        "InstallerFileList.xml",
        "<then>\n<test_pass/>\n<test_file path=\"{OriginalInstallPath}\\a.txt\" text=\"a\"/>\n</then>\n");
    ClearOptions();
    HeadlessBridge bridge;
    // The global pointer refers to a local object, so the previous bridge has to be put back
    // before this function returns.
    MainThreadBridge* const previous = SetMainThreadBridge(&bridge);
    const RunOutcome outcome = Testing::RunHeadlessInstallation(bridge, script.c_str(), target.c_str(), "");
    SetMainThreadBridge(previous);
    InstallerEngine::Reset();
    GetStandInApplicationServices().ClearConfiguration();
    Global::Symbols().Clear();
    return outcome;
}

TEST(EngineStreamingServices, AHeadlessRunDrivesTheStartedLayer)
{
    TempFolder temp;
    const std::string base = temp.File("base");
    std::filesystem::create_directories(base + "/Data");
    // Each stream is a temporary that is destroyed at the end of its statement, so the three
    // manifests are flushed and closed before InitializeStreaming runs.
    std::ofstream(base + "/Installer.mfil") << "manifest=files.mfil\nversion=2\nserver=main\n"
                                               "location=http://127.0.0.1:1/\nserverpath=old-version1-base\npath=\n";
    std::ofstream(base + "/files.mfil") << "version=1\ntransportmanifest=t.mfil\nData/s.bin;40000;1.0;0;\n";
    std::ofstream(base + "/t.mfil") << "version=1\nData/s.bin;16384;0;\n";
    ASSERT_TRUE(Streaming::InitializeStreaming((base + "/Installer.mfil").c_str(), nullptr, nullptr, base.c_str(),
                                               false));
    Streaming::StreamingLayer* layer = Streaming::StreamingLayer::Global();
    ASSERT_NE(layer, nullptr);

    // The stand-in: nothing reaches the layer.
    SetStreamingServices(nullptr);
    // Both outcomes go through their names, so that a failure prints a readable word. The
    // std::string on one side makes this a comparison of text and not of pointers.
    EXPECT_EQ(Testing::GetRunOutcomeName(RunBasic(temp)), std::string(Testing::GetRunOutcomeName(RunOutcome::kSuccess)));
    Streaming::StreamingLayer::Pacing pacing = layer->GetPacing();
    EXPECT_EQ(pacing.limit, 0u);
    EXPECT_EQ(pacing.step, 0u);
    EXPECT_TRUE(layer->BackgroundDownload());

    InstallStreamingServices();
    EXPECT_TRUE(GetStreamingServices().IsStreamingInitialized());
    // A second folder makes sure that the run does not meet the a.txt installed by the first one.
    TempFolder second;
    EXPECT_EQ(Testing::GetRunOutcomeName(RunBasic(second)),
              std::string(Testing::GetRunOutcomeName(RunOutcome::kSuccess)));
    // The pacing is a copy and has to be fetched again. The layer is the same object as before, so
    // the change from 0 and 0 to 5000 and 5, and the background switch going from true to false,
    // come from the run with the real services.
    pacing = layer->GetPacing();
    EXPECT_EQ(pacing.limit, 5000u);
    EXPECT_EQ(pacing.step, 5u);
    EXPECT_FALSE(layer->BackgroundDownload());
    EXPECT_EQ(layer->RequestMapSize(), 0u);
    const STL::String statistics = GetStreamingServices().GetStreamingStatistics();
    // With a start position of 0, rfind can match only at the very beginning, so this tests for
    // the prefix "b,".
    EXPECT_EQ(std::string(statistics.c_str()).rfind("b,", 0), 0u) << statistics.c_str();
    SetStreamingServices(nullptr);
}

}  // namespace
}  // namespace Corvalde::Installer
