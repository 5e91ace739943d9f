// dltool download TORRENT [--save DIR] [--torrent2 T --save2 DIR] [--streaming --meta-host PATH]
//                 [--mfil PATH [--read FILE:RANGES --read-out FILE]] [--report APP,VERSION,LOCALE]
//                 [--pause-at PERCENT --resume-after SECONDS] [--keep-uploading 0|1]
//                 [--stop-when-complete 0|1] [--destroy-at PERCENT] [--set FIELD=VALUE]... [--log-dir DIR]
//
// Drives the flat download API as the installer does: initialise, create,
// report texts, callbacks with core events, manager parameters, start.
// Prints one line per callback, a status line per download once a second,
// and at the end the thread counts and "outcome: complete|failed|stopped".
// The downloader log goes to DIR/Logs/ with --log-dir DIR (and is on then).
// SIGINT and SIGTERM end the downloader through Downloader_Shutdown.
//
// --mfil starts the streaming layer in this process first, on the save
// folder; --streaming runs the first download in streaming mode, its meta
// data kept at the end of --meta-host. --read FILE:OFFSET+LENGTH,... reads
// those ranges of FILE (below the save folder) through the file stack on a
// thread of its own once the download runs, into --read-out, and prints
// "reads=N bytes=M" or "reads=failed".
// Exit 0 complete, 1 failed, 2 stopped, 64 for a usage error.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/File.h"

#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Time.h"
#include "DlToolOptions.h"
#include "DownloaderApi.h"
#include "DownloaderLog.h"
#include "Streaming/Streaming.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

constexpr const char* kDownloadUsage =
    "download TORRENT [--save DIR] [--torrent2 T --save2 DIR] [--streaming --meta-host PATH] "
    "[--mfil PATH [--read FILE:RANGES --read-out FILE]] [--report APP,VERSION,LOCALE] "
    "[--pause-at PERCENT --resume-after SECONDS] [--keep-uploading 0|1] [--stop-when-complete 0|1] "
    "[--destroy-at PERCENT] [--set FIELD=VALUE]... [--log-dir DIR]";
constexpr int kUsageExit = 64;
constexpr uint32_t kTickMs = 50;
constexpr uint32_t kStatusEveryMs = 1000;
constexpr uint32_t kReadWaitMs = 60000;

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

// The threads of this process, by name (a thread without one has the
// program's name).
std::vector<std::string> ListThreads()
{
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::string name;
            if (FILE* comm = std::fopen((std::string("/proc/self/task/") + entry->d_name + "/comm").c_str(), "r")) {
                char text[64] = "";
                if (std::fgets(text, sizeof text, comm) != nullptr)
                    name = text;
                std::fclose(comm);
            }
            while (!name.empty() && name.back() == '\n')
                name.pop_back();
            names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

std::size_t CountThreads()
{
    return ListThreads().size();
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

struct ReadRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// FILE:OFFSET+LENGTH[,OFFSET+LENGTH]...
bool ParseReads(const std::string& text, std::string& file, std::vector<ReadRange>& ranges)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    file = text.substr(0, colon);
    std::size_t start = colon + 1;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        const std::size_t plus = item.find('+');
        ReadRange range;
        if (plus == std::string::npos || !ParseUnsigned(item.substr(0, plus), range.offset)
            || !ParseUnsigned(item.substr(plus + 1), range.length) || range.length == 0 || range.length > (64u << 20))
            return false;
        ranges.push_back(range);
        start = comma + 1;
    }
    return !ranges.empty();
}

// The reads a streaming reader makes: each range waits until the layer has
// its blocks.
struct Reader {
    std::string path;
    std::vector<ReadRange> ranges;
    std::string outPath;
    std::thread thread;
    std::atomic<bool> done{false};

    void Run()
    {
        Corvalde::File::Handle handle = nullptr;
        FILE* out = std::fopen(outPath.c_str(), "wb");
        const uint32_t mode = Corvalde::File::kOpenRead | Corvalde::File::kOpenExisting;
        bool ok = out != nullptr && Corvalde::File::Open(path.c_str(), mode, handle);
        uint64_t total = 0;
        for (const ReadRange& range : ranges) {
            if (!ok) break;
            std::string bytes(range.length, '\0');
            uint32_t count = static_cast<uint32_t>(range.length);
            ok = Corvalde::File::ReadAt(handle, bytes.data(), static_cast<int64_t>(range.offset), count, 0)
                 && count == range.length && std::fwrite(bytes.data(), 1, count, out) == count;
            total += count;
        }
        if (handle != nullptr) Corvalde::File::Close(handle);
        if (out != nullptr) ok = std::fclose(out) == 0 && ok;
        PrintLine(ok ? "reads=" + std::to_string(ranges.size()) + " bytes=" + std::to_string(total) : "reads=failed");
        done = true;
    }
};

Reader* g_reader = nullptr;
bool g_streamingStarted = false;

int Finish(const char* outcome, int exitCode, std::size_t threadsBefore)
{
    if (g_reader != nullptr) {
        // A reader still waiting for the layer is left to the process's
        // end, with its record kept.
        if (g_reader->thread.joinable() && !g_reader->done.load()) {
            g_reader->thread.detach();
        } else {
            if (g_reader->thread.joinable()) g_reader->thread.join();
            delete g_reader;
            g_reader = nullptr;
        }
    }
    Downloader_Shutdown();
    for (Download* download : g_downloads)
        if (download->handle != nullptr)
            Downloader_DestroyDownload(download->handle);
    if (g_streamingStarted) {
        // The streaming layer's threads end with the file stack; ended here,
        // before the C library's exit handlers, they leave nothing behind
        // (OpenSSL frees a thread's state only while it has not cleaned up).
        Corvalde::File::ModuleShutdown();
        g_streamingStarted = false;
    }
    const std::vector<std::string> after = ListThreads();
    std::string names;
    for (const std::string& name : after)
        names += (names.empty() ? "" : ",") + name;
    PrintLine("threads-before=" + std::to_string(threadsBefore) + " threads-after=" + std::to_string(after.size())
              + " threads=" + names);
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
                     "--stop-when-complete", "--destroy-at", "--log-dir", "--meta-host", "--mfil", "--read",
                     "--read-out"},
                    {"--streaming"});
    uint64_t pauseAt = 0, resumeAfter = 0, keepUploading = 1, stopWhenComplete = 1, destroyAt = 0;
    std::string report[3];
    if (!options.ok() || options.positional().size() != 1 || !options.GetUnsigned("--pause-at", pauseAt, 0)
        || !options.GetUnsigned("--resume-after", resumeAfter, 0)
        || !options.GetUnsigned("--keep-uploading", keepUploading, 1)
        || !options.GetUnsigned("--stop-when-complete", stopWhenComplete, 1)
        || !options.GetUnsigned("--destroy-at", destroyAt, 0) || keepUploading > 1 || stopWhenComplete > 1
        || pauseAt > 100 || destroyAt > 100 || (options.Has("--torrent2") != options.Has("--save2"))
        || (options.Has("--report") && !SplitReport(options.Get("--report"), report))
        || options.Has("--meta-host") != options.Has("--streaming")
        || options.Has("--read") != options.Has("--read-out")
        || (options.Has("--read") && !options.Has("--mfil"))) {
        Usage("%s", kDownloadUsage);
        return kUsageExit;
    }
    DL::DownloadSettings settings;
    if (!ApplySettingAssignments(sets, settings))
        return kUsageExit;
    std::string readFile;
    std::vector<ReadRange> readRanges;
    if (options.Has("--read") && !ParseReads(options.Get("--read"), readFile, readRanges)) {
        Usage("%s", kDownloadUsage);
        return kUsageExit;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // The downloader's logs live in "Logs/" below the folder of relative log
    // names, which is the program's own unless --log-dir names another.
    const std::string logDir = options.Get("--log-dir");
    if (!logDir.empty())
        Corvalde::Log::SetChannelOption(0, Corvalde::Log::kDirectory, (AbsolutePath(logDir) + "/").c_str());
    const std::size_t threadsBefore = CountThreads();
    if (Downloader_Initialize() == 0) {
        PrintLine("outcome: failed");
        return 1;
    }
    if (!logDir.empty())
        DL::DownloaderLogConfig::Get().SetEnabled(true);
    if (options.Has("--mfil")) {
        const std::string save = options.Get("--save");
        if (!Corvalde::Streaming::InitializeStreaming(options.Get("--mfil").c_str(), nullptr, nullptr,
                                                      save.empty() ? nullptr : save.c_str(), false)) {
            std::fprintf(stderr, "cannot start the streaming layer from %s\n", options.Get("--mfil").c_str());
            return Finish("failed", 1, threadsBefore);
        }
        g_streamingStarted = true;
        PrintLine("streaming=started");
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
        if (i == 0 && options.Has("--streaming")) {
            const uint8_t on = 1;
            Downloader_SetOption(download->handle, DL::kOptionStreaming, &on);
            Downloader_SetOption(download->handle, DL::kOptionStreamingFilePath, options.Get("--meta-host").c_str());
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
    if (!readRanges.empty()) {
        const std::string save = options.Get("--save", ".");
        g_reader = new Reader();
        g_reader->path = save + (save.back() == '/' ? "" : "/") + readFile;
        g_reader->ranges = readRanges;
        g_reader->outPath = options.Get("--read-out");
    }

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
            // The reads start once the download runs, so that the bridge
            // sees them.
            if (i == 0 && g_reader != nullptr && !g_reader->thread.joinable() && status.state == 3)
                g_reader->thread = std::thread([reader = g_reader] { reader->Run(); });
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
    // The reads end with the download or soon after: the layer still serves
    // them once the download is complete.
    for (uint32_t waited = 0;
         g_reader != nullptr && g_reader->thread.joinable() && !g_reader->done.load() && waited < kReadWaitMs
         && g_signalled.load() == 0;
         waited += kTickMs)
        Corvalde::Thread::Sleep(kTickMs);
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
