/*
 * Connects the download engine's virtual hooks to the caller's events and callbacks. The manager
 * and each session keep the caller's settings under small locks and copy them out before use, so
 * callbacks run without those locks held. Status flows the other way: UpdateStatus stores a
 * snapshot that the getters copy for the caller. Control calls change the session's stored
 * settings first, then the BitTorrent session if one is running.
 */
#include "FrontEnd.h"

#include <mutex>

#include "DownloaderLog.h"

namespace Corvalde::Downloader {

CCVBitTorrent& CCVBitTorrent::Get()
{
    // A function-local static is initialised once even when several threads arrive together.
    static CCVBitTorrent* instance = new CCVBitTorrent();
    return *instance;
}

CCVDownloadManager& CCVDownloadManager::Get()
{
    static CCVDownloadManager* instance = new CCVDownloadManager();
    return *instance;
}

void CCVDownloadManager::AllCompleted()
{
    // A copy, so the callback may itself call SetParams without blocking on paramsLock_.
    const ManagerParams params = GetParams();
    if (params.allCompleteEvent != nullptr)
        params.allCompleteEvent->Signal();
    if (params.allCompleteCallback != nullptr)
        params.allCompleteCallback(params.user);
    // Comes last, so the caller has heard of the completion before the manager is told to stop.
    if (params.stopWhenAllComplete != 0)
        Stop();
}

void CCVDownloadManager::OnStopped()
{
    const ManagerParams params = GetParams();
    if (params.managerStoppedEvent != nullptr)
        params.managerStoppedEvent->Signal();
    if (params.managerStoppedCallback != nullptr)
        params.managerStoppedCallback(params.user);
}

CCVDownloadSession* CCVDownloadManager::CreateSession()
{
    return new CCVDownloadSession(this);
}

void CCVDownloadManager::EndAndDestroySession(CCVDownloadSession* session)
{
    if (session == nullptr)
        return;
    // Held for the whole teardown. The session leaves the list first, so that the manager no
    // longer finds it there; its thread is then stopped, awaited and joined before the BitTorrent
    // session is stopped and the object destroyed.
    std::lock_guard destroy(GetDestroyLock());
    RemoveSession(session);
    session->RequestStop();
    session->WaitFinished();
    session->JoinThread();
    session->StopBitTorrentSession();
    DestroySession(session);
}

void CCVDownloadManager::SetParams(const ManagerParams& params)
{
    std::lock_guard lock(paramsLock_);
    params_ = params;
}

ManagerParams CCVDownloadManager::GetParams()
{
    std::lock_guard lock(paramsLock_);
    return params_;
}

// The base gets the manager too; frontManager_ keeps its derived type, which GetParams needs. It
// is used without a null test.
CCVDownloadSession::CCVDownloadSession(CCVDownloadManager* manager)
    : CDownloadSession(manager), frontManager_(manager)
{
}

CCVDownloadSession::~CCVDownloadSession()
{
    // Out of the manager's list first; then the thread and the BitTorrent
    // session end while this object's operations are still its own.
    if (GetManager() != nullptr)
        GetManager()->RemoveSession(this);
    RequestStop();
    WaitFinished();
    JoinThread();
    DestroyBitTorrentSession();
}

void CCVDownloadSession::UpdateStatus(const BitTorrentSession* session)
{
    // Without a session the last snapshot stays readable.
    if (session == nullptr)
        return;
    const ConditionList codes = session->GetConditions();
    // Status and codes are replaced together under one lock. The two getters lock separately, so a
    // pair of calls can straddle an update.
    std::lock_guard lock(statusLock_);
    statusSnapshot_ = session->GetStatus();
    statusCodes_ = codes.Codes();
}

void CCVDownloadSession::LogMessage(const char* text)
{
    if (text == nullptr || !DownloaderLogConfig::Get().IsEnabled())
        return;
    std::string line = text;
    // WriteDownloaderLine trims as well, but trimming here lets a text of nothing but line feeds
    // be dropped, where otherwise the prefix would be logged alone.
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (line.empty())
        return;
    WriteDownloaderLine("Downloader.log", GetLogPrefix() + line);
}

bool CCVDownloadSession::PrepareSettings()
{
    // Hands over again the texts kept by SetReportTexts; if that was never called, report_ is left
    // alone.
    if (reportInfoSet_ != 0)
        report_.SetReportInfo(appCode_, version_, locale_);
    ChangeSettings([](DownloadSettings& settings) {
        // A save folder that is set forces mode 0; with an empty one the mode stays as it was.
        if (!settings.saveFolder.empty())
            settings.saveFolderMode = 0;
    });
    return true;
}

CCVDownloadSession::Callbacks CCVDownloadSession::GetCallbacks()
{
    // Copied under the lock and used after it, so a callback may call SetCallbacks.
    std::lock_guard lock(callbackLock_);
    return callbacks_;
}

void CCVDownloadSession::OnCompleted()
{
    const Callbacks callbacks = GetCallbacks();
    if (callbacks.completedEvent != nullptr)
        callbacks.completedEvent->Signal();
    if (callbacks.completed != nullptr)
        callbacks.completed(handle_, callbacks.user);
    // The base's own handling follows the caller's event and callback.
    CDownloadSession::OnCompleted();
}

void CCVDownloadSession::OnFinished(uint32_t result)
{
    // A requested stop or a result code of 0 sends no report, yet the finished event and callback
    // below still fire. The test reads GetResultCode, not the result argument.
    if (!IsStopRequested() && GetResultCode() != 0) {
        // Not under sessionLock: the report may reach the manager lock,
        // which comes first. This thread owns the run's session object.
        BitTorrentSession* run = nullptr;
        WithBitTorrentSession([&run](BitTorrentSession* session) { run = session; });
        if (run != nullptr)
            run->ReportStatus();
    }
    const Callbacks callbacks = GetCallbacks();
    if (callbacks.finishedEvent != nullptr)
        callbacks.finishedEvent->Signal();
    if (callbacks.finished != nullptr)
        callbacks.finished(handle_, static_cast<int32_t>(result), callbacks.user);
}

// Serves ChooseFolder with the multi-file callback; its twin below serves ChooseFile with the
// single-file one.
bool CCVDownloadSession::ForwardManagerCallbackA(char* path)
{
    const SavePathCallback callback = frontManager_->GetParams().multiFileSavePathCallback;
    return callback != nullptr && callback(path);
}

bool CCVDownloadSession::ForwardManagerCallbackB(char* path)
{
    const SavePathCallback callback = frontManager_->GetParams().singleFileSavePathCallback;
    return callback != nullptr && callback(path);
}

void CCVDownloadSession::SetDownloadEnabled(bool enabled)
{
    // The session's own copy changes too, so that a restarted run keeps it.
    ChangeSettings([enabled](DownloadSettings& settings) { settings.downloadDisabled = enabled ? 0 : 1; });
    // Read before entering WithBitTorrentSession, so IsRunning is not called from inside it.
    const bool running = IsRunning();
    WithBitTorrentSession([enabled, running](BitTorrentSession* session) {
        if (session != nullptr && running) {
            session->SetDownloadDisabled(!enabled);
            session->WakeLoop();
        }
    });
}

void CCVDownloadSession::SetTransferMode(bool download, bool upload)
{
    // With both flags false only the active flag changes, and the upload-only setting keeps its
    // value.
    SetActive(download || upload);
    if (!download && !upload)
        return;
    // Only download decides this: (false, true) stores 1, while (true, true) and (true, false)
    // both store 0.
    const bool uploadOnly = !download;
    ChangeSettings([uploadOnly](DownloadSettings& settings) { settings.uploadOnly = uploadOnly ? 1 : 0; });
    const bool running = IsRunning();
    WithBitTorrentSession([uploadOnly, running](BitTorrentSession* session) {
        if (session != nullptr && running) {
            session->SetUploadOnly(uploadOnly);
            session->WakeLoop();
        }
    });
}

DownloadStatus CCVDownloadSession::GetStatusSnapshot()
{
    std::lock_guard lock(statusLock_);
    return statusSnapshot_;
}

std::vector<uint32_t> CCVDownloadSession::GetStatusCodes()
{
    std::lock_guard lock(statusLock_);
    return statusCodes_;
}

void CCVDownloadSession::SetCallbacks(const Callbacks& callbacks)
{
    std::lock_guard lock(callbackLock_);
    callbacks_ = callbacks;
}

void CCVDownloadSession::SetReportTexts(const std::string& appCode, const std::string& version,
                                        const std::string& locale)
{
    appCode_ = appCode;
    version_ = version;
    locale_ = locale;
    // Lets PrepareSettings hand the texts over again; the call below applies them at once.
    reportInfoSet_ = 1;
    report_.SetReportInfo(appCode_, version_, locale_);
}

}  // namespace Corvalde::Downloader
