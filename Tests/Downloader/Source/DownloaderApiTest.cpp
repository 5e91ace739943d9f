/*
 * Drives the downloader through its C-style API, from creating a download to shutting everything
 * down. The usual path is initialise, create a handle, set the session callbacks, set the manager
 * parameters, start the manager, and finally destroy the handle. Most runs are played by a
 * ScriptedSession whose RunScript says when it completes and whether it blocks until stopped, so
 * no real transfer is needed. The manager is process-wide, so the fixture initialises it before
 * each test and shuts it down afterwards. Runs proceed on other threads, which is why the tests
 * wait for states and events.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DownloaderApi.h"
#include "Platform/Resolver.h"
#include "RegionServerTable.h"
#include "ScriptedSession.h"
#include "WaitFor.h"
#include "Support/TestFiles.h"
#include "TorrentWriter.h"
#include "UsageStats.h"

namespace Corvalde::Downloader::Testing {
namespace {

namespace fs = std::filesystem;

// Puts the whole record in one text, so that a test can show that a call changed no setting at
// all.
std::string SettingsText(const DownloadSettings& settings)
{
    std::string text;
    ForEachSetting(settings, [&](const char* name, const std::string& value) { text += std::string(name) + "=" + value + "\n"; });
    return text;
}

// Counts the threads of this process: Linux keeps one entry for each under /proc/self/task. The
// names starting with a dot are the folder's own entries and are skipped. If the folder cannot be
// opened the result is 0.
std::size_t CountTasks()
{
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// What the callbacks saw, in order.
struct CallbackLog {
    // Guards lines, since callbacks may add to it while the test thread reads. Lines() returns a
    // copy, so the caller can compare it after the lock is released.
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(const std::string& line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};
// Global because the callbacks are plain functions that receive only a number from the caller.
// SetUp empties it, so lines of an earlier test do not carry over.
CallbackLog g_log;

void OnCompletedCallback(DownloadHandle*, uint32_t user) { g_log.Add("completed " + std::to_string(user)); }
void OnFinishedCallback(DownloadHandle*, int32_t result, uint32_t user)
{
    g_log.Add("finished " + std::to_string(result) + " " + std::to_string(user));
}
void OnAllComplete(uint32_t user) { g_log.Add("all-complete " + std::to_string(user)); }
void OnManagerStopped(uint32_t user) { g_log.Add("manager-stopped " + std::to_string(user)); }

// Gives each test its own folder with a configuration folder, a payload and a torrent made from
// it, and an initialised downloader. Tests may shut the downloader down themselves, since a
// further shutdown does no harm.
class DownloaderApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing outside this machine is looked up or reported to.
        setenv("CORVALDE_REGION_HOSTS", "", 1);
        // These variables have to be in place before Downloader_Initialize below, so that start-up
        // already sees them.
        setenv("CORVALDE_STATS_ENDPOINT", "", 1);
        setenv("XDG_CONFIG_HOME", (folder_.Path() + "/config").c_str(), 1);
        fs::create_directories(folder_.Path() + "/config");
        fs::create_directories(folder_.Path() + "/payload");
        std::ofstream(folder_.Path() + "/payload/a.bin") << std::string(40000, 'x');
        std::string error;
        torrent_ = folder_.Path() + "/t.torrent";
        ASSERT_TRUE(WriteTorrent(folder_.Path() + "/payload/a.bin", 16384, {}, torrent_, error)) << error;
        ASSERT_EQ(Downloader_Initialize(), 1);
        g_log.lines.clear();
    }
    void TearDown() override
    {
        Downloader_Shutdown();
        // Sessions are registered in a process-wide manager, so one left over would reach into the
        // next test.
        EXPECT_EQ(CCVDownloadManager::Get().GetSessionCount(), 0);
    }

    // Gives null when the downloader is not initialised. Otherwise the test has to pass the handle
    // to Downloader_DestroyDownload.
    DownloadHandle* Create() { return Downloader_CreateDownload(torrent_.c_str(), (folder_.Path() + "/out").c_str()); }

    // Callbacks given, the manager told to keep running, started.
    bool Start(DownloadHandle* handle, uint8_t stopWhenAllComplete = 0)
    {
        // The chain stops at the first call that is refused, so the manager is not started with
        // half of its set-up done.
        return Downloader_SetSessionCallbacks(handle, nullptr, nullptr, nullptr, nullptr, 0) == 1
               && Downloader_SetManagerParams(nullptr, nullptr, stopWhenAllComplete, nullptr, nullptr, nullptr,
                                              nullptr, 0)
                      == 1
               && Downloader_StartManager() == 1;
    }

    Corvalde::Test::TemporaryFolder folder_{"dlapi"};
    std::string torrent_;
};

// Tries a folder, a missing file and a torrent cut in half. A failed creation must also leave no
// session registered with the manager.
TEST_F(DownloaderApi, BadMetainfoPathsGiveNullAndLeaveNoSession)
{
    const std::string truncated = folder_.Path() + "/cut.torrent";
    const std::string whole = Corvalde::Test::ReadAll(torrent_);
    std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 2);
    for (const std::string& path : {folder_.Path() + "/payload", folder_.Path() + "/missing.torrent", truncated}) {
        EXPECT_EQ(Downloader_CreateDownload(path.c_str(), folder_.Path().c_str()), nullptr) << path;
        EXPECT_EQ(CCVDownloadManager::Get().GetSessionCount(), 0);
    }
    EXPECT_EQ(Downloader_CreateDownload(nullptr, nullptr), nullptr);
    // Before the downloader is initialised nothing is made or started.
    Downloader_Shutdown();
    EXPECT_EQ(Create(), nullptr);
    EXPECT_EQ(Downloader_StartManager(), 0);
    EXPECT_EQ(Downloader_SetManagerParams(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
    // The refused creation did not make the output folder either.
    EXPECT_FALSE(fs::exists(folder_.Path() + "/out"));
}

// Each empty text is replaced by its own default, while a null text makes the whole call have no
// effect.
TEST_F(DownloaderApi, EmptyReportTextsTakeTheirDefaults)
{
    DownloadHandle* handle = Create();
    ASSERT_NE(handle, nullptr);
    Downloader_SetReportInfo(handle, "", "", "");
    // This is a reference into the session, so it must not be used once the handle is destroyed.
    const CReportParameter& report = handle->session->GetReport();
    EXPECT_EQ(report.appCode, "CITLM");
    EXPECT_EQ(report.version, "-1");
    EXPECT_EQ(report.locale, "Unknown");
    Downloader_SetReportInfo(handle, "CSIM", "7", "enUS");
    EXPECT_EQ(handle->session->GetReport().appCode, "CSIM");
    // Null texts and a null handle are ignored.
    Downloader_SetReportInfo(handle, nullptr, "1", "deDE");
    Downloader_SetReportInfo(nullptr, "A", "1", "deDE");
    // Still enUS: the call with the null code did not store its valid locale either.
    EXPECT_EQ(handle->session->GetReport().locale, "enUS");
    EXPECT_EQ(Downloader_DestroyDownload(handle), 1);
    // Destroying a null handle counts as success, so callers need no check of their own.
    EXPECT_EQ(Downloader_DestroyDownload(nullptr), 1);
}

TEST_F(DownloaderApi, OptionsApplyBeforeSetUpOnly)
{
    RunScript script;
    // Keeps the run going until it is stopped, so the checks after the start cannot meet a run
    // that has already ended.
    script.blockUntilStopped = true;
    ScriptedFactoryScope factory(script);
    DownloadHandle* handle = Create();
    ASSERT_NE(handle, nullptr);
    const uint8_t one = 1, zero = 0;
    const std::string before = SettingsText(handle->session->GetSettings());
    // Option 6 is accepted with 1 but changes no setting, so the return value alone does not show
    // that something was stored.
    EXPECT_EQ(Downloader_SetOption(handle, 6, &one), 1);
    EXPECT_EQ(SettingsText(handle->session->GetSettings()), before);
    EXPECT_EQ(Downloader_SetOption(handle, kOptionStreaming, &one), 1);
    EXPECT_EQ(Downloader_SetOption(handle, kOptionMetaDataFile, &zero), 1);
    EXPECT_EQ(handle->session->GetSettings().streaming, 1);
    EXPECT_EQ(handle->session->GetSettings().metaDataFile, 0);
    EXPECT_EQ(Downloader_SetOption(handle, kOptionStreamingFilePath, "/some/Installer.tor"), 1);
    EXPECT_EQ(Downloader_IsNotStarted(handle), 1);

    ASSERT_TRUE(Start(handle));
    // The state leaves 0 on another thread some time after the start, and only from then on are
    // the options refused.
    ASSERT_TRUE(WaitFor([&] { return handle->session->GetStatusSnapshot().state != 0; }));
    EXPECT_EQ(Downloader_IsNotStarted(handle), 0);
    const std::string running = SettingsText(handle->session->GetSettings());
    EXPECT_EQ(Downloader_SetOption(handle, kOptionStreaming, &zero), 0);
    EXPECT_EQ(Downloader_SetOption(handle, kOptionMetaDataFile, &one), 0);
    EXPECT_EQ(SettingsText(handle->session->GetSettings()), running);
    Downloader_DestroyDownload(handle);
}

// Pausing has two forms. With 0 the run's owner becomes inactive and downloading is disabled; with
// 1 the owner stays active and only uploading goes on. Resume undoes either one.
TEST_F(DownloaderApi, PauseWithoutUploadingThenResumeDownloadsAgain)
{
    RunScript script;
    script.blockUntilStopped = true;
    ScriptedFactoryScope factory(script);
    DownloadHandle* handle = Create();
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(Start(handle));
    ASSERT_TRUE(WaitFor([&] { return script.runs.load() == 1; }));
    ScriptedSession* run = nullptr;
    // The cast relies on the factory scope above, which makes the manager's runs scripted ones.
    // The pointer is used after this call returns, which works because the script blocks until the
    // handle is destroyed at the end.
    handle->session->WithBitTorrentSession(
        [&](BitTorrentSession* session) { run = static_cast<ScriptedSession*>(session); });
    ASSERT_NE(run, nullptr);

    Downloader_Pause(handle, 0);
    EXPECT_FALSE(run->IsOwnerActive());
    EXPECT_EQ(handle->session->GetSettings().downloadDisabled, 1);
    Downloader_Resume(handle);
    EXPECT_TRUE(run->IsOwnerActive());
    EXPECT_EQ(handle->session->GetSettings().downloadDisabled, 0);
    EXPECT_EQ(handle->session->GetSettings().uploadOnly, 0);

    Downloader_Pause(handle, 1);
    EXPECT_TRUE(run->IsOwnerActive());
    EXPECT_EQ(handle->session->GetSettings().uploadOnly, 1);
    Downloader_Resume(handle);
    EXPECT_EQ(handle->session->GetSettings().uploadOnly, 0);
    Downloader_DestroyDownload(handle);
}

// The manager refuses to start while no session exists, and refuses a second start while it is
// running.
TEST_F(DownloaderApi, StartManagerNeedsASessionAndStartsOnce)
{
    RunScript script;
    script.blockUntilStopped = true;
    ScriptedFactoryScope factory(script);
    EXPECT_EQ(Downloader_StartManager(), 0);
    DownloadHandle* handle = Create();
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(Start(handle));
    EXPECT_EQ(Downloader_StartManager(), 0);
    EXPECT_EQ(Downloader_SetSessionCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    Downloader_DestroyDownload(handle);
}

TEST_F(DownloaderApi, CallbacksComeOnceEachInOrderWithTheirEvents)
{
    RunScript script;
    script.complete = true;
    script.completeAfterMs = 10;
    script.blockUntilStopped = true;
    ScriptedFactoryScope factory(script);
    DownloadHandle* handle = Create();
    ASSERT_NE(handle, nullptr);
    // The downloader is given pointers to these, so they must outlive the handle, which is
    // destroyed before the function ends.
    Thread::Event completed, finished, allComplete, stopped;
    ASSERT_EQ(Downloader_SetSessionCallbacks(handle, &completed, &OnCompletedCallback, &finished, &OnFinishedCallback,
                                             5),
              1);
    // The 1 makes the manager stop by itself once all downloads are complete; without it the wait
    // below would time out.
    ASSERT_EQ(Downloader_SetManagerParams(nullptr, nullptr, 1, &allComplete, &stopped, &OnAllComplete,
                                          &OnManagerStopped, 9),
              1);
    ASSERT_EQ(Downloader_StartManager(), 1);
    // The manager's stop comes last, so after this wait the other three events must already be set
    // and can be polled with a timeout of 0.
    ASSERT_NE(stopped.WaitTimeout(10000), nullptr);
    EXPECT_NE(completed.WaitTimeout(0), nullptr);
    EXPECT_NE(finished.WaitTimeout(0), nullptr);
    EXPECT_NE(allComplete.WaitTimeout(0), nullptr);
    // Each event comes just before its callback.
    const std::vector<std::string> expected = {"completed 5", "all-complete 9", "finished 2 5", "manager-stopped 9"};
    // The stop event is set before its callback runs, so the fourth line may still be missing when
    // the wait above returns.
    EXPECT_TRUE(WaitFor([] { return g_log.Lines().size() == 4; }));
    // The last number is the caller's own: 5 for the session and 9 for the manager. In the
    // "finished" line the 2 is the result.
    EXPECT_EQ(g_log.Lines(), expected);
    // No save-path callback: set-up's question is answered with false.
    char path[1025] = "name";
    EXPECT_FALSE(handle->session->ForwardManagerCallbackA(path));
    EXPECT_FALSE(handle->session->ForwardManagerCallbackB(path));
    Downloader_DestroyDownload(handle);
}

// Runs 200 cycles of create, start and destroy, with the destruction falling before, during or
// after completion.
TEST_F(DownloaderApi, DestroyingAtRandomMomentsLeavesNothingBehind)
{
    RunScript script;
    script.complete = true;
    script.blockUntilStopped = true;
    ScriptedFactoryScope factory(script);
    // The fixed seed repeats the chosen delays, though not the way the threads interleave.
    std::mt19937 random(20261220);
    for (int cycle = 0; cycle < 200; ++cycle) {
        // Completion is due after 0 to 2 ms and the sleep below lasts under 4 ms, so either can
        // come first.
        script.completeAfterMs = random() % 3;
        DownloadHandle* handle = Create();
        ASSERT_NE(handle, nullptr);
        const bool started = Downloader_SetSessionCallbacks(handle, nullptr, nullptr, nullptr, nullptr, 0) == 1
                             && Downloader_SetManagerParams(nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr, 0)
                                    == 1
                             && Downloader_StartManager() == 1;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        EXPECT_EQ(Downloader_DestroyDownload(handle), 1);
        EXPECT_EQ(CCVDownloadManager::Get().GetSessionCount(), 0);
        // A manager left running without sessions is ended for the next
        // cycle; one that stopped on the completion starts again.
        if (!started || CCVDownloadManager::Get().IsStarted()) {
            Downloader_Shutdown();
            ASSERT_EQ(Downloader_Initialize(), 1);
        }
    }
    Downloader_Shutdown();
    // Checked after the shutdown, when no run may still be alive. The next line makes sure that
    // some runs did start, as otherwise the zero would prove nothing.
    EXPECT_EQ(script.alive.load(), 0);
    EXPECT_GT(script.runs.load(), 0);
}

TEST_F(DownloaderApi, ShutdownEndsTheRunAndJoinsEveryThread)
{
    // The fixture has already initialised the downloader, so it is shut down first to count the
    // threads without it.
    Downloader_Shutdown();
    const std::size_t before = CountTasks();
    ASSERT_EQ(Downloader_Initialize(), 1);
    RunScript script;
    script.blockUntilStopped = true;
    ScriptedFactoryScope factory(script);
    DownloadHandle* handle = Create();
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(Start(handle));
    // Waits until the run has really begun, so that the shutdown has something to end.
    ASSERT_TRUE(WaitFor([&] { return script.runs.load() == 1; }));
    EXPECT_GT(CountTasks(), before);
    Downloader_Shutdown();
    EXPECT_EQ(script.shutdowns.load(), 1);
    // The handle outlives the shutdown and still has to be destroyed by its owner.
    EXPECT_FALSE(handle->session->IsRunning());
    EXPECT_EQ(CountTasks(), before);
    // A second call has nothing left to do.
    Downloader_Shutdown();
    Downloader_DestroyDownload(handle);
}

uint32_t g_lookUps = 0;
// Counts the call and reports failure with no addresses, so nothing is really looked up.
bool CountingResolver(const char*, uint32_t*, uint32_t& count)
{
    ++g_lookUps;
    count = 0;
    return false;
}

TEST_F(DownloaderApi, EmptyRegionHostsLookNothingUp)
{
    // SetUp initialised before the counting resolver was in place, so start-up is repeated with it
    // installed.
    Downloader_Shutdown();
    Platform::SetResolverForTesting(&CountingResolver);
    ASSERT_EQ(Downloader_Initialize(), 1);
    Platform::SetResolverForTesting(nullptr);
    EXPECT_EQ(g_lookUps, 0u);
    for (const std::string& name : RegionServerTable::Instance().GetHostNames())
        EXPECT_EQ(name, "");
    EXPECT_TRUE(Tracker::GetEndpointTable().empty());
}

}  // namespace
}  // namespace Corvalde::Downloader::Testing
