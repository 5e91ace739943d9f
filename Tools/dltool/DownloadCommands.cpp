// dltool download TORRENT [--save DIR] [--torrent2 T --save2 DIR] [--report APP,VERSION,LOCALE]
//                 [--pause-at PERCENT --resume-after SECONDS] [--keep-uploading 0|1]
//                 [--stop-when-complete 0|1] [--destroy-at PERCENT] [--set FIELD=VALUE]... [--log-dir DIR]
//
// Drives the flat download API as the installer does: initialise, create,
// report texts, callbacks with core events, manager parameters, start.
// Prints one line per callback, a status line per download once a second,
// and at the end the thread counts and "outcome: complete|failed|stopped".
// SIGINT and SIGTERM end the downloader through Downloader_Shutdown.
// Exit 0 complete, 1 failed, 2 stopped, 64 for a usage error.
#include <dirent.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Time.h"
#include "DlToolOptions.h"
#include "DownloaderApi.h"
#include "DownloaderLog.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

constexpr const char* kDownloadUsage =
    "download TORRENT [--save DIR] [--torrent2 T --save2 DIR] [--report APP,VERSION,LOCALE] "
    "[--pause-at PERCENT --resume-after SECONDS] [--keep-uploading 0|1] [--stop-when-complete 0|1] "
    "[--destroy-at PERCENT] [--set FIELD=VALUE]... [--log-dir DIR]";
constexpr int kUsageExit = 64;
constexpr uint32_t kTickMs = 50;
constexpr uint32_t kStatusEveryMs = 1000;

std::atomic<uint8_t> g_signalled{0};
std::mutex g_printLock;

void OnSignal(int)
{
    g_signalled.store(1);
}

void PrintLine(const std::string& line)
{
    std::lock_guard lock(g_printLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Download {
    DL::DownloadHandle* handle = nullptr;
    Corvalde::Thread::Event completed;
    Corvalde::Thread::Event finished;
    std::atomic<int32_t> result{0};
    std::atomic<bool> finishedSeen{false};
    bool paused = false;
    bool resumed = false;
    uint32_t pausedAt = 0;
};

std::vector<Download*> g_downloads;

Download* ByUser(uint32_t user)
{
    return user >= 1 && user <= g_downloads.size() ? g_downloads[user - 1] : nullptr;
}

void OnCompleted(DL::DownloadHandle*, uint32_t user)
{
    PrintLine("callback=completed handle=" + std::to_string(user));
}

void OnFinished(DL::DownloadHandle*, int32_t result, uint32_t user)
{
    PrintLine("callback=finished handle=" + std::to_string(user) + " result=" + std::to_string(result));
    if (Download* download = ByUser(user)) {
        download->result = result;
        download->finishedSeen = true;
    }
}

std::atomic<bool> g_allComplete{false};
std::atomic<bool> g_managerStopped{false};

void OnAllComplete(uint32_t)
{
    PrintLine("callback=all-complete");
    g_allComplete = true;
}

void OnManagerStopped(uint32_t)
{
    PrintLine("callback=manager-stopped");
    g_managerStopped = true;
}

std::size_t CountThreads()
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

bool SplitReport(const std::string& text, std::string parts[3])
{
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = text.find(',', start);
        if ((comma == std::string::npos) != (i == 2))
            return false;
        parts[i] = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma + 1;
    }
    return true;
}

void PrintStatus(std::size_t index, Download& download)
{
    DL::DownloadStatus status;
    std::vector<uint32_t> codes;
    if (!DL::GetDownloadStatus(download.handle, status, &codes))
        return;
    std::string list;
    for (const uint32_t code : codes)
        list += (list.empty() ? "" : ",") + std::to_string(code);
    char line[256];
    std::snprintf(line, sizeof line, "status handle=%zu state=%u percent=%.1f codes=%s", index + 1, status.state,
                  double(status.percent), list.c_str());
    PrintLine(line);
}

int Finish(const char* outcome, int exitCode, std::size_t threadsBefore)
{
    Downloader_Shutdown();
    for (Download* download : g_downloads)
        if (download->handle != nullptr)
            Downloader_DestroyDownload(download->handle);
    PrintLine("threads-before=" + std::to_string(threadsBefore) + " threads-after=" + std::to_string(CountThreads()));
    PrintLine(std::string("outcome: ") + outcome);
    for (Download* download : g_downloads)
        delete download;
    g_downloads.clear();
    return exitCode;
}

int DownloadCommand(const Arguments& input)
{
    Arguments args = input;
    std::vector<std::string> sets;
    if (!TakeRepeated(args, 0, "--set", sets)) {
        Usage("%s", kDownloadUsage);
        return kUsageExit;
    }
    Options options(args, 0,
                    {"--save", "--torrent2", "--save2", "--report", "--pause-at", "--resume-after", "--keep-uploading",
                     "--stop-when-complete", "--destroy-at", "--log-dir"});
    uint64_t pauseAt = 0, resumeAfter = 0, keepUploading = 1, stopWhenComplete = 1, destroyAt = 0;
    std::string report[3];
    if (!options.ok() || options.positional().size() != 1 || !options.GetUnsigned("--pause-at", pauseAt, 0)
        || !options.GetUnsigned("--resume-after", resumeAfter, 0)
        || !options.GetUnsigned("--keep-uploading", keepUploading, 1)
        || !options.GetUnsigned("--stop-when-complete", stopWhenComplete, 1)
        || !options.GetUnsigned("--destroy-at", destroyAt, 0) || keepUploading > 1 || stopWhenComplete > 1
        || pauseAt > 100 || destroyAt > 100 || (options.Has("--torrent2") != options.Has("--save2"))
        || (options.Has("--report") && !SplitReport(options.Get("--report"), report))) {
        Usage("%s", kDownloadUsage);
        return kUsageExit;
    }
    DL::DownloadSettings settings;
    if (!ApplySettingAssignments(sets, settings))
        return kUsageExit;

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const std::size_t threadsBefore = CountThreads();
    if (Downloader_Initialize() == 0) {
        PrintLine("outcome: failed");
        return 1;
    }
    const std::string logDir = options.Get("--log-dir");
    if (!logDir.empty()) {
        DL::DownloaderLogConfig::Get().SetFolder(logDir.back() == '/' ? logDir : logDir + "/");
        DL::DownloaderLogConfig::Get().SetEnabled(true);
    }

    std::vector<std::pair<std::string, std::string>> wanted = {{options.positional()[0], options.Get("--save")}};
    if (options.Has("--torrent2"))
        wanted.emplace_back(options.Get("--torrent2"), options.Get("--save2"));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto* download = new Download();
        g_downloads.push_back(download);
        const char* save = wanted[i].second.empty() ? nullptr : wanted[i].second.c_str();
        download->handle = sets.empty() ? Downloader_CreateDownload(wanted[i].first.c_str(), save)
                                        : DL::CreateDownloadWithSettings(wanted[i].first.c_str(), save, settings);
        if (download->handle == nullptr) {
            std::fprintf(stderr, "cannot create the download of %s\n", wanted[i].first.c_str());
            return Finish("failed", 1, threadsBefore);
        }
        if (options.Has("--report"))
            Downloader_SetReportInfo(download->handle, report[0].c_str(), report[1].c_str(), report[2].c_str());
        if (Downloader_SetSessionCallbacks(download->handle, &download->completed, &OnCompleted, &download->finished,
                                           &OnFinished, static_cast<uint32_t>(i + 1))
            == 0)
            return Finish("failed", 1, threadsBefore);
    }
    Corvalde::Thread::Event allComplete, managerStopped;
    if (Downloader_SetManagerParams(nullptr, nullptr, static_cast<uint8_t>(stopWhenComplete), &allComplete,
                                    &managerStopped, &OnAllComplete, &OnManagerStopped, 0)
            == 0
        || Downloader_StartManager() == 0)
        return Finish("failed", 1, threadsBefore);

    uint32_t lastStatus = Corvalde::Time::GetMilliseconds() - kStatusEveryMs;
    for (;;) {
        if (g_signalled.load() != 0)
            return Finish("stopped", 2, threadsBefore);
        managerStopped.WaitTimeout(kTickMs);
        bool allFinished = true;
        for (Download* download : g_downloads)
            allFinished = allFinished && download->finishedSeen.load();
        if (g_managerStopped.load() || allFinished || (stopWhenComplete == 0 && g_allComplete.load()))
            break;
        const uint32_t now = Corvalde::Time::GetMilliseconds();
        const bool statusDue = now - lastStatus >= kStatusEveryMs;
        if (statusDue)
            lastStatus = now;
        for (std::size_t i = 0; i < g_downloads.size(); ++i) {
            Download& download = *g_downloads[i];
            DL::DownloadStatus status;
            if (!DL::GetDownloadStatus(download.handle, status, nullptr))
                continue;
            if (statusDue)
                PrintStatus(i, download);
            if (destroyAt != 0 && status.percent >= float(destroyAt)) {
                Downloader_DestroyDownload(download.handle);
                download.handle = nullptr;
                PrintLine("destroyed=1");
                return Finish("stopped", 2, threadsBefore);
            }
            if (pauseAt != 0 && !download.paused && status.percent >= float(pauseAt)) {
                Downloader_Pause(download.handle, static_cast<uint8_t>(keepUploading));
                download.paused = true;
                download.pausedAt = now;
                PrintLine("paused handle=" + std::to_string(i + 1));
            }
            if (download.paused && !download.resumed && now - download.pausedAt >= resumeAfter * 1000) {
                Downloader_Resume(download.handle);
                download.resumed = true;
                PrintLine("resumed handle=" + std::to_string(i + 1));
            }
        }
    }
    for (std::size_t i = 0; i < g_downloads.size(); ++i)
        PrintStatus(i, *g_downloads[i]);
    // The outcome is that of the runs; a run still going (the manager was
    // told to keep seeding) ends with the shutdown.
    bool complete = g_allComplete.load();
    bool failed = false;
    for (Download* download : g_downloads) {
        failed = failed || (download->finishedSeen.load() && download->result.load() == int32_t(DL::kRunFailed));
        complete = complete && (!download->finishedSeen.load() || download->result.load() == int32_t(DL::kRunComplete));
    }
    if (failed)
        return Finish("failed", 1, threadsBefore);
    return complete ? Finish("complete", 0, threadsBefore) : Finish("stopped", 2, threadsBefore);
}

TOOL_GROUP("download", "the installer's download through the flat download API", DownloadCommand);

}  // namespace
}  // namespace Toolframe
