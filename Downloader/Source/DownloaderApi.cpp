/*
 * Implements the flat C functions by checking the handle and passing the work to its session or to
 * the download manager. Downloader_Initialize comes first: it starts the connection layer and sets
 * g_initialised, without which creating, registering and starting are refused. A download is then
 * created, given options while its state is still 0, and registered through
 * Downloader_SetSessionCallbacks, which adds its session to the manager that
 * Downloader_StartManager starts. Downloader_DestroyDownload ends one session and frees its
 * handle, while Downloader_Shutdown stops the manager and the connection layer.
 */
#include "DownloaderApi.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Corvalde/Sys/File.h"
#include "DownloaderLog.h"
#include "DownloaderUtil.h"
#include "Glue/Conn.h"
#include "QRegCompat/QRegCompat.h"
#include "RegionServerTable.h"
#include "StreamingBridge.h"
#include "UsageStats.h"

using Corvalde::Downloader::CCVBitTorrent;
using Corvalde::Downloader::CCVDownloadManager;
using Corvalde::Downloader::CCVDownloadSession;
using Corvalde::Downloader::DownloadHandle;

namespace Corvalde::Downloader {
namespace {

// Holds the result of Conn::Init, not merely the fact that Downloader_Initialize ran: when the
// connection layer fails to start, this is 0 and new downloads are refused.
std::atomic<uint8_t> g_initialised{0};
Thread::OnceFlag g_outsideHostsOnce{};
Thread::OnceFlag g_exitHookOnce{};
// Serialises Downloader_Shutdown: the exit hook may meet an explicit call.
std::mutex g_shutdownMutex;

// HOST:PORT with a host of letters, digits, "." and "-" and a decimal port.
bool IsHostAndPort(const std::string& text)
{
    // The length test counts the colon, so it allows five port digits: "host:65535" gives 6 and
    // passes. That also keeps the sum below from overflowing. The last colon splits the text, so
    // an earlier one fails the host check.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon > 6)
        return false;
    for (std::size_t i = 0; i < colon; ++i) {
        // std::isalnum is undefined for negative values other than EOF, and a plain char may be
        // negative.
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '.' && c != '-')
            return false;
    }
    unsigned long port = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        port = port * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    // Five digits can still spell 99999, so the range needs its own test.
    return port != 0 && port <= 65535;
}

void ReadOutsideHostSettings(void*)
{
    // One name a region, in the table's order; the table keeps as many as
    // it has regions.
    if (const char* hosts = std::getenv("CORVALDE_REGION_HOSTS"))
        RegionServerTable::Instance().SetHostNames(SplitText(hosts, ','));
    if (const char* endpoint = std::getenv("CORVALDE_STATS_ENDPOINT")) {
        // Anything but HOST:PORT sends nothing rather than somewhere unmeant.
        Tracker::EndpointTable table;
        // Every entry gets the same address. For other text the table stays empty and still
        // replaces the defaults; only an unset variable keeps them.
        if (IsHostAndPort(endpoint))
            for (const auto& entry : Tracker::DefaultEndpointTable())
                table[entry.first] = std::string("http://") + endpoint + "/announce";
        Tracker::SetEndpointTable(table);
    }
}

void ShutdownAtExit()
{
    Downloader_Shutdown();
}

void RegisterExitHook(void*)
{
    std::atexit(&ShutdownAtExit);
}

bool Initialised()
{
    return g_initialised.load() != 0;
}

// A line in the downloader log for each download asked for, so that a log
// shows when the download came to be, or why there was none.
void LogCreation(const char* metaFilePath, bool created)
{
    WriteDownloaderLine("Downloader.log", std::string(created ? "Download created for " : "Cannot create a download for ") +
                                              (metaFilePath != nullptr ? metaFilePath : "(none)"));
}

}  // namespace

// The first call is final: later ones, even from a new Downloader_Initialize after a shutdown, do
// not read the environment again.
void ApplyOutsideHostSettings()
{
    Thread::CallOnce(&g_outsideHostsOnce, &ReadOutsideHostSettings);
}

DownloadHandle* CreateDownloadWithSettings(const char* metaFilePath, const char* saveFolder,
                                           const DownloadSettings& settings)
{
    CCVBitTorrent::Get();
    if (!Initialised())
        return nullptr;
    if (metaFilePath == nullptr || !File::IsFile(metaFilePath)) {
        LogCreation(metaFilePath, false);
        return nullptr;
    }
    auto* handle = new DownloadHandle();
    // The handle gets its own copy, so the saveFolder argument can replace the folder without
    // touching the caller's settings. A null argument keeps the folder given there.
    handle->settings = settings;
    handle->session = CCVDownloadManager::Get().CreateSession();
    handle->session->SetHandle(handle);
    if (saveFolder != nullptr)
        handle->settings.saveFolder = saveFolder;
    // Configure runs only if the meta file has loaded. The session already exists by now, so
    // failure goes through Downloader_DestroyDownload; a plain delete of the handle would leave
    // the session behind.
    if (!handle->session->LoadMetaFile(metaFilePath) || !handle->session->Configure(handle->settings)) {
        Downloader_DestroyDownload(handle);
        LogCreation(metaFilePath, false);
        return nullptr;
    }
    LogCreation(metaFilePath, true);
    return handle;
}

bool GetDownloadStatus(DownloadHandle* handle, DownloadStatus& status, std::vector<uint32_t>* codes)
{
    if (handle == nullptr || handle->session == nullptr)
        return false;
    // Status and codes come from two separate calls, so nothing here ties them to the same moment.
    status = handle->session->GetStatusSnapshot();
    if (codes != nullptr)
        *codes = handle->session->GetStatusCodes();
    return true;
}

}  // namespace Corvalde::Downloader

namespace DL = Corvalde::Downloader;

extern "C" {

uint8_t Downloader_Initialize(void)
{
    CCVBitTorrent::Get();
    Corvalde::Thread::CallOnce(&DL::g_exitHookOnce, &DL::RegisterExitHook);
    DL::ApplyOutsideHostSettings();
    const uint8_t network = Corvalde::Net::Conn::Init() ? 1 : 0;
    int32_t logging = 0;
    // A missing value counts as 0, which turns logging off. A value of 2 turns it on at level 2; a
    // negative one turns it on but leaves the level alone.
    if (!QRegLoadValue("Corvalde Downloader", "Logging", kQRegCurrentUser, &logging))
        logging = 0;
    DL::DownloaderLogConfig& log = DL::DownloaderLogConfig::Get();
    log.SetFolder("Logs/");
    log.SetEnabled(logging != 0);
    if (logging > 0)
        log.SetLevel(static_cast<uint32_t>(logging));
    DL::Tracker::InstallUsageStatsAnnounce();
    DL::RegionServerTable::Instance().Initialize();
    // Stored last, so on a first start no other thread passes the Initialised check before logging
    // and the tables are set up.
    DL::g_initialised.store(network);
    return network;
}

DownloadHandle* Downloader_CreateDownload(const char* metaFilePath, const char* saveFolder)
{
    return DL::CreateDownloadWithSettings(metaFilePath, saveFolder, DL::DownloadSettings());
}

void Downloader_SetReportInfo(DownloadHandle* handle, const char* appCode, const char* version, const char* locale)
{
    CCVBitTorrent::Get();
    if (handle == nullptr || handle->session == nullptr || appCode == nullptr || version == nullptr
        || locale == nullptr)
        return;
    // Null arguments were turned away above; an empty one is replaced by a fixed text, so the
    // session gets no empty text from here.
    handle->session->SetReportTexts(*appCode != '\0' ? appCode : "CITLM", *version != '\0' ? version : "-1",
                                    *locale != '\0' ? locale : "Unknown");
}

uint8_t Downloader_SetOption(DownloadHandle* handle, int32_t index, const void* value)
{
    CCVBitTorrent::Get();
    if (handle == nullptr || handle->session == nullptr || value == nullptr)
        return 0;
    CCVDownloadSession& session = *handle->session;
    // Options reach a run only through its set-up.
    if (session.GetStatusSnapshot().state != 0)
        return 0;
    // Read before the index is looked at. For the streaming path it is the first character of the
    // text, and even an empty text has its terminator to read.
    const uint8_t byte = *static_cast<const uint8_t*>(value);
    switch (index) {
    case DL::kOptionStreaming:
        session.ChangeSettings([byte](DL::DownloadSettings& settings) { settings.streaming = byte; });
        break;
    case DL::kOptionTransferMode: session.SetTransferMode(byte != 0, byte != 0); break;
    case DL::kOptionDownloadEnabled: session.SetDownloadEnabled(byte != 0); break;
    case DL::kOptionReserved:
        session.ChangeSettings([byte](DL::DownloadSettings& settings) { settings.reservedFlag = byte; });
        break;
    case DL::kOptionMetaDataFile:
        session.ChangeSettings([byte](DL::DownloadSettings& settings) { settings.metaDataFile = byte; });
        break;
    case DL::kOptionStreamingFilePath: session.SetStreamingFilePath(static_cast<const char*>(value)); break;
    // An unknown index changes nothing and still answers 1, so the answer does not prove that the
    // option exists.
    default: break;
    }
    return 1;
}

uint8_t Downloader_SetSessionCallbacks(DownloadHandle* handle, Corvalde::Thread::Event* completedEvent,
                                       DL::CompletedCallback completedCallback,
                                       Corvalde::Thread::Event* finishedEvent, DL::FinishedCallback finishedCallback,
                                       uint32_t user)
{
    CCVBitTorrent::Get();
    if (!DL::Initialised() || handle == nullptr || handle->session == nullptr)
        return 0;
    // The callbacks go in before AddSession, so the manager is not handed a session that still
    // lacks them.
    handle->session->SetCallbacks({completedEvent, completedCallback, finishedEvent, finishedCallback, user});
    CCVDownloadManager::Get().AddSession(handle->session);
    return 1;
}

uint8_t Downloader_SetManagerParams(DL::SavePathCallback multiFileSavePathCallback,
                                    DL::SavePathCallback singleFileSavePathCallback, uint8_t stopWhenAllComplete,
                                    Corvalde::Thread::Event* allCompleteEvent,
                                    Corvalde::Thread::Event* managerStoppedEvent,
                                    DL::ManagerCallback allCompleteCallback, DL::ManagerCallback managerStoppedCallback,
                                    uint32_t user)
{
    CCVBitTorrent::Get();
    if (!DL::Initialised())
        return 0;
    // Filled by name, as the two events, the two save path callbacks and the two manager callbacks
    // share types and could be swapped unnoticed in a positional list.
    DL::ManagerParams params;
    params.managerStoppedEvent = managerStoppedEvent;
    params.allCompleteEvent = allCompleteEvent;
    params.managerStoppedCallback = managerStoppedCallback;
    params.allCompleteCallback = allCompleteCallback;
    params.user = user;
    params.multiFileSavePathCallback = multiFileSavePathCallback;
    params.singleFileSavePathCallback = singleFileSavePathCallback;
    params.stopWhenAllComplete = stopWhenAllComplete;
    CCVDownloadManager::Get().SetParams(params);
    return 1;
}

uint8_t Downloader_StartManager(void)
{
    CCVBitTorrent::Get();
    if (!DL::Initialised())
        return 0;
    return CCVDownloadManager::Get().Start() > 0 ? 1 : 0;
}

// A null handle also answers 0, so 0 alone does not prove that the download has started.
uint8_t Downloader_IsNotStarted(DownloadHandle* handle)
{
    CCVBitTorrent::Get();
    if (handle == nullptr || handle->session == nullptr)
        return 0;
    return handle->session->HasBitTorrentSession() ? 0 : 1;
}

void Downloader_Pause(DownloadHandle* handle, uint8_t keepUploading)
{
    CCVBitTorrent::Get();
    if (handle == nullptr || handle->session == nullptr)
        return;
    handle->session->SetDownloadEnabled(false);
    handle->session->SetTransferMode(false, keepUploading != 0);
}

void Downloader_Resume(DownloadHandle* handle)
{
    CCVBitTorrent::Get();
    if (handle == nullptr || handle->session == nullptr)
        return;
    handle->session->SetDownloadEnabled(true);
    // Both flags come back on, whatever Downloader_Pause kept; a mode set earlier through
    // Downloader_SetOption is not restored.
    handle->session->SetTransferMode(true, true);
}

uint8_t Downloader_DestroyDownload(DownloadHandle* handle)
{
    CCVBitTorrent::Get();
    if (handle == nullptr)
        return 1;
    // The session ends while the handle still exists, because SetHandle gave it this pointer.
    if (handle->session != nullptr)
        CCVDownloadManager::Get().EndAndDestroySession(handle->session);
    delete handle;
    return 1;
}

void Downloader_Shutdown(void)
{
    CCVBitTorrent::Get();
    std::lock_guard lock(DL::g_shutdownMutex);
    // The bridge first: no streaming thread may reach a session that ends.
    DL::ProcessStreamingBridge::Get().StopAny();
    CCVDownloadManager::Get().StopAndJoin();
    // The connection layer goes down only after the manager's threads are joined. The exchange
    // lets just the first of repeated calls stop it, and skips it when Conn::Init had failed.
    if (DL::g_initialised.exchange(0) != 0)
        Corvalde::Net::Conn::Shutdown();
}

}  // extern "C"
