/*
 * Runs one download on its own thread and lets other threads steer, stop and wait for it.
 * StartThread creates the thread, which sleeps until Wake or RequestStop; Run then builds a
 * BitTorrent session, publishes it under the session lock, and repeats this when a restart is due.
 * The session's callbacks come back through static functions that recover the object from the user
 * pointer, and one of them starts the port mapping's thread. To end a session, call RequestStop
 * first, then WaitFinished and JoinThread, and delete the BitTorrent session last, as the
 * destructor does.
 */
#include "DownloadSession.h"

#include <cstdio>
#include <mutex>

#include "Corvalde/Sys/Time.h"
#include "DownloadManager.h"
#include "DownloaderUtil.h"
#include "SessionPeers.h"

namespace Corvalde::Downloader {
namespace {

// Between renewals of the port mapping.
constexpr uint32_t kRenewIntervalMs = 60000;

std::mutex g_factoryMutex;
BitTorrentSessionFactory g_factory;

// Copies the factory under the mutex but calls it after the mutex is released, so a slow factory,
// or one that installs another, does not block on it.
std::unique_ptr<BitTorrentSession> MakeBitTorrentSession(const SessionCallbacks& callbacks, uint32_t kind,
                                                         CReportParameter* statistics)
{
    BitTorrentSessionFactory factory;
    {
        std::lock_guard lock(g_factoryMutex);
        factory = g_factory;
    }
    if (factory)
        return factory(callbacks, kind, statistics);
    return std::make_unique<BitTorrentSession>(callbacks, kind, statistics);
}

}  // namespace

BitTorrentSessionFactory SetBitTorrentSessionFactoryForTesting(BitTorrentSessionFactory factory)
{
    std::lock_guard lock(g_factoryMutex);
    BitTorrentSessionFactory previous = std::move(g_factory);
    g_factory = std::move(factory);
    return previous;
}

CDownloadSession::CDownloadSession(CDownloadManager* manager) : manager_(manager) {}

CDownloadSession::~CDownloadSession()
{
    // Nothing of the manager may point here afterwards.
    if (manager_ != nullptr)
        manager_->RemoveSession(this);
    // The stop must come before the wait, since the thread may still be asleep on startEvent_. The
    // BitTorrent session goes last because Run uses it until the thread is joined.
    RequestStop();
    WaitFinished();
    JoinThread();
    DestroyBitTorrentSession();
}

bool CDownloadSession::LoadMetaFile(const char* path)
{
    return path != nullptr && LoadResponse(path, metaInfo_);
}

void CDownloadSession::OnCompleted()
{
    if (manager_ != nullptr)
        manager_->SessionCompleted(index_);
}

void CDownloadSession::OnRunFailed()
{
    if (manager_ != nullptr)
        manager_->SessionFailed(index_);
}

bool CDownloadSession::Configure(const DownloadSettings& settings)
{
    {
        std::lock_guard lock(sessionLock_);
        settings_ = settings;
        if (!settings_.serverUrl.empty()) {
            metaInfo_.servers.clear();
            ServerEntry server;
            server.url = settings_.serverUrl;
            SplitUrl(server.url, server.scheme, server.host, server.path);
            server.begin = 0;
            server.end = -1;
            metaInfo_.servers.push_back(server);
        }
    }
    // The hook runs after the lock is released and sees the settings already stored.
    return PrepareSettings();
}

void CDownloadSession::SetIndex(int32_t index, bool prefixLog, bool severalSessions)
{
    std::lock_guard lock(sessionLock_);
    index_ = index;
    prefixLog_ = prefixLog ? 1 : 0;
    severalSessions_ = severalSessions ? 1 : 0;
    if (prefixLog) {
        char text[32];
        // The prefix counts from one: index 0 gives "[1] ". It is kept in logPrefix_ as well, so
        // that a session made later by Run gets it too.
        std::snprintf(text, sizeof text, "[%d] ", index + 1);
        logPrefix_ = text;
        if (bitTorrentSession_ != nullptr)
            bitTorrentSession_->SetLogPrefix(logPrefix_);
    }
}

void CDownloadSession::SetStreamingFilePath(const std::string& path)
{
    std::lock_guard lock(sessionLock_);
    streamingFilePath_ = path;
}

void CDownloadSession::SetHeld(bool held)
{
    std::lock_guard lock(sessionLock_);
    held_.store(held ? 1 : 0, std::memory_order_relaxed);
}

// False while no BitTorrent session exists, which includes the gap between two attempts.
bool CDownloadSession::IsComplete()
{
    std::lock_guard lock(sessionLock_);
    return bitTorrentSession_ != nullptr && bitTorrentSession_->IsComplete();
}

bool CDownloadSession::HasBitTorrentSession()
{
    std::lock_guard lock(sessionLock_);
    return bitTorrentSession_ != nullptr;
}

void CDownloadSession::Wake()
{
    startEvent_.Signal();
}

void CDownloadSession::RequestStop()
{
    // The flags are set before the signals, so that a thread woken by one finds the stop when it
    // checks. The latch makes the stop outlast a restart.
    stopLatch_.store(1, std::memory_order_relaxed);
    stopRequested_.store(1, std::memory_order_relaxed);
    abortFlag_.store(1, std::memory_order_relaxed);
    startEvent_.Signal();
    upnpWake_.Signal();
    std::lock_guard lock(sessionLock_);
    if (bitTorrentSession_ != nullptr)
        bitTorrentSession_->WakeLoop();
}

bool CDownloadSession::WaitFinished(uint32_t timeoutMs)
{
    // The timeout covers the whole call, not each wait: with 500 ms, a wake-up after 200 ms that
    // finds the thread not done leaves 300 ms. The unsigned difference stays right when the
    // millisecond counter wraps. A timeout of 0 just reports the present state.
    const uint32_t start = Time::GetMilliseconds();
    while (threadDone_.load() == 0) {
        if (timeoutMs == UINT32_MAX) {
            threadFinished_.Wait();
        } else {
            const uint32_t waited = Time::GetMilliseconds() - start;
            if (waited >= timeoutMs || threadFinished_.WaitTimeout(timeoutMs - waited) == nullptr)
                return threadDone_.load() != 0;
        }
    }
    // The event holds one signal: pass it on to the next waiter.
    threadFinished_.Signal();
    return true;
}

void CDownloadSession::StopBitTorrentSession()
{
    BitTorrentSession* session;
    {
        std::lock_guard lock(sessionLock_);
        session = bitTorrentSession_;
    }
    // Not under sessionLock: the shutdown reports a last status, and the
    // manager thread takes sessionLock under the manager lock.
    if (session != nullptr)
        session->Shutdown();
}

void CDownloadSession::DestroyBitTorrentSession()
{
    BitTorrentSession* session;
    {
        std::lock_guard lock(sessionLock_);
        session = bitTorrentSession_;
        // Clearing the pointer under the lock waits out any thread using the object and shows null
        // to later ones, so the delete can run outside the lock. A second call deletes null, which
        // does nothing.
        bitTorrentSession_ = nullptr;
    }
    delete session;
}

void CDownloadSession::WithBitTorrentSession(const std::function<void(BitTorrentSession*)>& visit)
{
    std::lock_guard lock(sessionLock_);
    visit(bitTorrentSession_);
}

void CDownloadSession::ChangeSettings(const std::function<void(DownloadSettings&)>& change)
{
    std::lock_guard lock(sessionLock_);
    change(settings_);
}

DownloadSettings CDownloadSession::GetSettings() const
{
    std::lock_guard lock(sessionLock_);
    return settings_;
}

void CDownloadSession::ConnectQueuedPeers(uint32_t connectingLimit)
{
    std::lock_guard lock(sessionLock_);
    BitTorrentSession* session = bitTorrentSession_;
    // With a limit of 5, a netStat12 of 4 still connects and 5 does not. The held flag keeps the
    // tick away from a session that Run is tearing down for a restart.
    if (stopRequested_.load(std::memory_order_relaxed) != 0 || IsHeld() || session == nullptr
        || !session->IsRunning() || session->GetStatus().netStat12 >= connectingLimit)
        return;
    session->ConnectQueuedPeers();
}

bool CDownloadSession::StartThread()
{
    // An earlier thread is joined before its record and flags are reused.
    JoinThread();
    threadDone_.store(0);
    // Zero timeouts drain signals left by the previous start. A leftover in startEvent_ would let
    // the new thread run before the manager wakes it. All resets come before the thread exists, so
    // none can overwrite what it stores.
    threadFinished_.WaitTimeout(0);
    startEvent_.WaitTimeout(0);
    stopLatch_.store(0, std::memory_order_relaxed);
    stopRequested_.store(0, std::memory_order_relaxed);
    abortFlag_.store(0, std::memory_order_relaxed);
    if (Thread::Create(&CDownloadSession::ThreadMain, this, &thread_))
        return true;
    thread_ = nullptr;
    // With no thread to set it, the flag goes back to done here; otherwise WaitFinished would
    // block without end.
    threadDone_.store(1);
    return false;
}

// Waits as long as the thread runs, so a stop or a finished run has to come first, and the session
// thread must not call it on itself. Calling it again is harmless, as the cleared pointer ends it
// early.
void CDownloadSession::JoinThread()
{
    EndUPnPThread();
    if (thread_ == nullptr)
        return;
    Thread::Join(thread_);
    Thread::Release(thread_);
    thread_ = nullptr;
}

uint32_t CDownloadSession::ThreadMain(void* parameter)
{
    auto* self = static_cast<CDownloadSession*>(parameter);
    // Set before the wait, so IsRunning is already true while the thread sleeps on startEvent_.
    self->running_.store(1, std::memory_order_relaxed);
    self->completedNotified_.store(0);
    self->startEvent_.Wait();
    uint32_t result = kRunComplete;
    // RequestStop signals the same event as Wake, so the flags tell the two apart. After a stop,
    // neither Run nor OnFinished is called and the result keeps its initial value.
    if (self->stopLatch_.load(std::memory_order_relaxed) == 0
        && self->stopRequested_.load(std::memory_order_relaxed) == 0) {
        result = self->Run();
        self->OnFinished(result);
    }
    // The result is stored before threadDone_, so whoever sees the thread done reads the result of
    // this start. The signal comes last because WaitFinished checks threadDone_ after waking.
    self->threadResult_.store(result);
    self->running_.store(0, std::memory_order_relaxed);
    self->threadDone_.store(1);
    self->threadFinished_.Signal();
    return result;
}

// Makes attempts until one needs no restart, then winds down in a fixed order: mapping thread,
// mapping state, unmapping, report, result. The last BitTorrent session is not deleted here, so
// its state stays readable until the next start or DestroyBitTorrentSession.
uint32_t CDownloadSession::Run()
{
    SessionCallbacks callbacks;
    callbacks.status = &CDownloadSession::OnBitTorrentStatus;
    callbacks.message = &CDownloadSession::OnBitTorrentMessage;
    callbacks.chooseFolder = &CDownloadSession::ForwardChooseFolder;
    callbacks.chooseFile = &CDownloadSession::ForwardChooseFile;
    callbacks.upnpQuery = &CDownloadSession::ForwardListenPort;
    callbacks.upnpControl = &CDownloadSession::ForwardUPnPControl;
    callbacks.user = this;

    runEnded_.store(0, std::memory_order_relaxed);
    uint32_t result = kRunFailed;
    BitTorrentSession* session = nullptr;
    for (;;) {
        // 1-2. A fresh statistics record and BitTorrent session.
        report_.Reset();
        std::unique_ptr<BitTorrentSession> made = MakeBitTorrentSession(callbacks, kind_, &report_);
        DownloadSettings settings;
        std::string metaHost;
        BitTorrentSession* previous;
        {
            std::lock_guard lock(sessionLock_);
            // A run of an earlier start, already torn down, is kept until now.
            previous = bitTorrentSession_;
            if (prefixLog_ != 0)
                made->SetLogPrefix(logPrefix_);
            if (severalSessions_ != 0)
                made->SetSeveralSessions(true);
            bitTorrentSession_ = session = made.release();
            // Copies taken under the lock serve the whole attempt; a later ChangeSettings takes
            // effect in them only after a restart or a new start.
            settings = settings_;
            metaHost = streamingFilePath_;
        }
        if (previous != nullptr) {
            // The new session is already published, so no other thread can reach the old one
            // through bitTorrentSession_ and it can be shut down without the lock.
            previous->Shutdown();
            delete previous;
        }
        // 3. A stop asked for before this attempt still holds; the flags a
        // torn-down attempt left behind do not.
        const uint8_t latched = stopLatch_.load(std::memory_order_relaxed);
        stopRequested_.store(latched, std::memory_order_relaxed);
        abortFlag_.store(latched, std::memory_order_relaxed);
        runFailed_.store(0, std::memory_order_relaxed);

        // 4. Set-up, then the main loop.
        result = session->Initialize(settings, &stopRequested_, &sharedFlag_, &downloadAllowed_, &active_, metaInfo_,
                                     tuningMap_.empty() ? nullptr : &tuningMap_, GetProfileMode(),
                                     metaHost.empty() ? nullptr : metaHost.c_str());
        if (result == 0)
            result = session->Run();

        // 5. The restart rule.
        if (settings.restartOnVerifyError == 0 || !session->NeedsRestart()
            || stopLatch_.load(std::memory_order_relaxed) != 0)
            break;
        // The session stays published during its shutdown, so holding stops the manager's tick
        // from opening new connections on it. The pointer is cleared under the lock before the
        // delete.
        SetHeld(true);
        session->Shutdown();
        {
            std::lock_guard lock(sessionLock_);
            bitTorrentSession_ = nullptr;
        }
        delete session;
        session = nullptr;
        SetHeld(false);
        restarts_.fetch_add(1, std::memory_order_relaxed);
        OnRestart();
    }

    // The port mapping's thread ends with the run, before the mapping goes.
    runEnded_.store(1, std::memory_order_relaxed);
    // runEnded_ must be set first: it is what makes the mapping thread leave its renewal loop
    // after a run that ended without a stop, so that this join returns.
    EndUPnPThread();

    // 6. The port mapping's state in the statistics record.
    const UPnP::UPnPPortState& port = networkConfig_.portState();
    if (port.mapped == 0) {
        report_.upnpState = 0;
    } else {
        report_.upnpState = port.secondFlag != 0 ? 1 : 2;
        report_.device = port.modelName;
    }
    // 7. The mapping is removed.
    if (GetSettings().upnpMode != 0)
        networkConfig_.UnmapPort();
    // 8-9. The end time, and the report when the run reached the tracker.
    report_.endTime = Time::GetSeconds();
    if (session->HasStartedAnnounce())
        report_.Send();
    // 10-11. The result for the owner.
    resultCode_ = session->GetErrorKind();
    resultDetail_ = session->GetErrorCode();
    if (result == kRunFailed || result == kRunReserved) {
        // Set before the hook, so that IsRunFailed is already true when the manager hears of the
        // failure.
        runFailed_.store(1, std::memory_order_relaxed);
        OnRunFailed();
    }
    return result;
}

bool CDownloadSession::UPnPControl(const char* address, uint32_t port)
{
    // Ends the mapping by raising the stop and abort flags, then joining its thread. The latch is
    // left alone, so the next attempt clears both flags again.
    if (port == kUnmapPort) {
        stopRequested_.store(1, std::memory_order_relaxed);
        abortFlag_.store(1, std::memory_order_relaxed);
        EndUPnPThread();
        return true;
    }
    return StartUPnP(address, port);
}

bool CDownloadSession::StartUPnP(const char* address, uint32_t port)
{
    if (settings_.upnpMode == 0) {
        LogMessage("UPnP option is disabled.");
        return false;
    }
    // The old thread reads the address and port without a lock, so it must be gone before they are
    // replaced.
    EndUPnPThread();
    upnpAddress_ = address != nullptr ? address : "";
    upnpPort_ = port;
    // A leftover signal would cut the first renewal wait short. The done flag is cleared before
    // the thread is created, so that it cannot overwrite the thread's own store.
    upnpWake_.WaitTimeout(0);
    upnpDone_.store(0, std::memory_order_relaxed);
    Thread::ThreadRecord* thread = nullptr;
    if (!Thread::Create(&CDownloadSession::UPnPThread, this, &thread)) {
        upnpDone_.store(1, std::memory_order_relaxed);
        return false;
    }
    std::lock_guard lock(upnpLock_);
    upnpThread_ = thread;
    return true;
}

uint32_t CDownloadSession::UPnPThread(void* parameter)
{
    return static_cast<CDownloadSession*>(parameter)->UPnPThreadBody();
}

uint32_t CDownloadSession::UPnPThreadBody()
{
    // Three separate ends: a stop request, an abort, and the end of the run, which sets neither of
    // the other two.
    auto stopping = [this] {
        return stopRequested_.load(std::memory_order_relaxed) != 0 || abortFlag_.load(std::memory_order_relaxed) != 0
               || runEnded_.load(std::memory_order_relaxed) != 0;
    };
    bool mapped = false;
    if (stopRequested_.load(std::memory_order_relaxed) == 0) {
        mapped = networkConfig_.MapPort(upnpAddress_.c_str(), upnpPort_, settings_.upnpMode, &abortFlag_);
        // The lease is finite: it is renewed while the run lasts.
        while (mapped && !stopping()) {
            // Returns after 60 seconds or on a signal. The check after it keeps a wake-up meant to
            // end the thread from causing one more renewal.
            upnpWake_.WaitTimeout(kRenewIntervalMs);
            if (stopping())
                break;
            networkConfig_.RenewMapping();
        }
    }
    upnpDone_.store(1, std::memory_order_relaxed);
    upnpFinished_.Signal();
    return mapped ? 1 : 0;
}

void CDownloadSession::EndUPnPThread()
{
    Thread::ThreadRecord* thread;
    {
        std::lock_guard lock(upnpLock_);
        // The pointer is taken and cleared under the lock, so of two callers only one joins and
        // releases the thread; the other returns at once without waiting.
        thread = upnpThread_;
        upnpThread_ = nullptr;
    }
    if (thread == nullptr)
        return;
    // Once a stop flag is set, this spares the join the rest of a renewal wait, up to 60 seconds.
    upnpWake_.Signal();
    Thread::Join(thread);
    Thread::Release(thread);
}

void CDownloadSession::OnBitTorrentStatus(BitTorrentSession* session, void* user)
{
    auto* self = static_cast<CDownloadSession*>(user);
    self->UpdateStatus(session);
    // The exchange lets only the first complete status through, however many follow. ThreadMain
    // resets it per start and a restart does not, so the manager hears of completion at most once
    // per start.
    if (session != nullptr && session->IsComplete() && self->completedNotified_.exchange(1) == 0)
        self->OnCompleted();
}

void CDownloadSession::OnBitTorrentMessage(const char* text, void* user)
{
    static_cast<CDownloadSession*>(user)->LogMessage(text);
}

bool CDownloadSession::ForwardChooseFolder(char* path, void* user)
{
    return static_cast<CDownloadSession*>(user)->ChooseFolder(path);
}

bool CDownloadSession::ForwardChooseFile(char* path, void* user)
{
    return static_cast<CDownloadSession*>(user)->ChooseFile(path);
}

bool CDownloadSession::ForwardListenPort(uint32_t port, uint32_t phase, void* user)
{
    return static_cast<CDownloadSession*>(user)->OnListenPort(port, phase);
}

void CDownloadSession::ForwardUPnPControl(const char* address, uint32_t port, void* user)
{
    // The callback has no return value, so whether the mapping thread could be started is not
    // passed back to the BitTorrent session.
    static_cast<CDownloadSession*>(user)->UPnPControl(address, port);
}

}  // namespace Corvalde::Downloader
