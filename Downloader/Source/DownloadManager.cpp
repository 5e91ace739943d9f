/*
 * Runs a set of download sessions under one manager thread. Start launches the session threads and
 * then the manager thread, which wakes the sessions, lets them connect to queued peers on each
 * tick and, once Stop has raised the flag, carries out the shutdown itself. Stop only asks for the
 * end, while StopAndJoin also waits for it. The session map, the list of started sessions and the
 * current index are guarded by lock_, which Shutdown releases before it waits for a session. Where
 * both locks are needed, destroyLock_ is taken before lock_.
 */
#include "DownloadManager.h"

#include <algorithm>
#include <mutex>

#include "Corvalde/Sys/Time.h"
#include "DownloadSession.h"

namespace Corvalde::Downloader {
namespace {

// The tick that paces outgoing connections.
constexpr uint32_t kTickMs = 50;
constexpr uint32_t kConnectingPerSession = 5;
// Shutdown's first wait, for sessions that are ending on their own.
constexpr uint32_t kSettleMs = 100;
// How long one stop request is given before it is sent again.
constexpr uint32_t kStopStepMs = 50;

}  // namespace

CDownloadManager::CDownloadManager(bool keepSessions) : keepSessions_(keepSessions ? 1 : 0) {}

CDownloadManager::~CDownloadManager()
{
    StopAndJoin();
}

void CDownloadManager::DestroySession(CDownloadSession* session)
{
    if (session == nullptr)
        return;
    session->DestroyBitTorrentSession();
    delete session;
}

// The map is keyed by the session's own pointer, so adding a session twice leaves one entry and
// returns the same count.
int32_t CDownloadManager::AddSession(CDownloadSession* session)
{
    std::lock_guard lock(lock_);
    sessions_[session] = session;
    return static_cast<int32_t>(sessions_.size());
}

bool CDownloadManager::RemoveSession(CDownloadSession* session)
{
    std::lock_guard lock(lock_);
    // Shutdown waits for the sessions on this list, so a removed one must leave it too. The
    // session itself is not deleted here.
    startedSessions_.erase(std::remove(startedSessions_.begin(), startedSessions_.end(), session),
                           startedSessions_.end());
    return sessions_.erase(session) != 0;
}

bool CDownloadManager::HasSession(CDownloadSession* session)
{
    std::lock_guard lock(lock_);
    return sessions_.count(session) != 0;
}

int32_t CDownloadManager::GetSessionCount()
{
    std::lock_guard lock(lock_);
    return static_cast<int32_t>(sessions_.size());
}

// Copies the pointers so that callers can wait on sessions without holding lock_. The copy does
// not keep a session alive.
std::vector<CDownloadSession*> CDownloadManager::Snapshot()
{
    std::vector<CDownloadSession*> list;
    std::lock_guard lock(lock_);
    for (const auto& entry : sessions_)
        if (entry.second != nullptr)
            list.push_back(entry.second);
    return list;
}

int32_t CDownloadManager::Start()
{
    std::lock_guard lock(lock_);
    const auto count = static_cast<int32_t>(sessions_.size());
    if (count < 1)
        return count;
    if (started_.load() != 0)
        return 0;
    // The thread of an earlier start has ended; collect it.
    if (thread_ != nullptr) {
        // Joining under lock_ cannot deadlock: started_ is cleared as the thread's last step, when
        // it no longer needs the lock.
        Thread::Join(thread_);
        Thread::Release(thread_);
        thread_ = nullptr;
    }
    const bool multiple = count >= 2;
    startedSessions_.clear();
    int32_t counter = 0;
    for (const auto& entry : sessions_) {
        if (CDownloadSession* session = entry.second) {
            session->SetIndex(counter, multiple, multiple);
            if (session->StartThread())
                startedSessions_.push_back(session);
        }
        // Empty entries count as well, so an index is the entry's position in the map.
        ++counter;
    }
    stopRequested_.store(0);
    stopCalled_.store(0);
    allCompletedNotified_.store(0);
    // A wait of zero does not block; it takes up a signal that an earlier stop may have left.
    wake_.WaitTimeout(0);
    if (!Thread::Create(&CDownloadManager::ThreadMain, this, &thread_)) {
        // Without the manager thread nothing would wake the sessions.
        thread_ = nullptr;
        for (CDownloadSession* session : startedSessions_) {
            session->RequestStop();
            session->WaitFinished();
            session->JoinThread();
        }
        startedSessions_.clear();
        return 0;
    }
    // The new thread needs lock_ before it can reach its loop, so it cannot clear started_ before
    // this line sets it. SetCurrentIndex locks lock_ again, which calls for a recursive mutex.
    started_.store(1);
    SetCurrentIndex(0);
    return count;
}

uint32_t CDownloadManager::ThreadMain(void* parameter)
{
    return static_cast<CDownloadManager*>(parameter)->ThreadBody();
}

uint32_t CDownloadManager::ThreadBody()
{
    OnThreadStart();
    OnWakeSessions();
    {
        std::lock_guard lock(lock_);
        for (const auto& entry : sessions_)
            if (entry.second != nullptr)
                entry.second->Wake();
    }
    while (stopRequested_.load() == 0) {
        {
            std::lock_guard lock(lock_);
            // Every session gets the same overall figure: with three sessions the limit passed to
            // each is 15.
            const auto limit = static_cast<uint32_t>(kConnectingPerSession * sessions_.size());
            for (const auto& entry : sessions_) {
                if (stopRequested_.load() != 0)
                    break;
                if (entry.second != nullptr)
                    entry.second->ConnectQueuedPeers(limit);
            }
        }
        wake_.WaitTimeout(kTickMs);
    }
    Shutdown();
    // Cleared only after Shutdown, so that Start returns 0 while an old run is still winding down.
    started_.store(0);
    return 0;
}

void CDownloadManager::Stop()
{
    // Only the first call since the last Start goes on; repeated calls return here.
    if (stopCalled_.exchange(1) != 0)
        return;
    OnStopping();
    // Raised before lock_ is taken: the tick loop holds that lock while it walks the sessions, and
    // seeing the flag makes it leave early.
    stopRequested_.store(1);
    {
        std::lock_guard lock(lock_);
        for (const auto& entry : sessions_)
            if (entry.second != nullptr)
                entry.second->RequestStop();
    }
    // Ends the current tick's wait at once instead of letting it run out.
    wake_.Signal();
}

void CDownloadManager::Shutdown()
{
    // No session is destroyed while this runs.
    std::lock_guard destroy(destroyLock_);

    // 1. Sessions that are ending on their own get a moment.
    const uint32_t settleStart = Time::GetMilliseconds();
    for (CDownloadSession* session : Snapshot()) {
        // All sessions share one allowance of 100 ms: if the first takes 70, the second is given
        // at most 30.
        const uint32_t waited = Time::GetMilliseconds() - settleStart;
        if (waited >= kSettleMs)
            break;
        session->WaitFinished(kSettleMs - waited);
    }
    // 2. Every session still running is stopped, one after the other.
    for (;;) {
        // Each round searches from the start again, since sessions may have ended or been removed
        // during the wait. The loop ends only when none reports that it is running.
        CDownloadSession* running = nullptr;
        {
            std::lock_guard lock(lock_);
            for (const auto& entry : sessions_)
                if (entry.second != nullptr && entry.second->IsRunning()) {
                    running = entry.second;
                    break;
                }
        }
        if (running == nullptr)
            break;
        running->RequestStop();
        running->WaitFinished(kStopStepMs);
    }
    // 3-4. The BitTorrent sessions are torn down, which writes their meta data.
    OnShutdown();
    {
        std::lock_guard lock(lock_);
        for (const auto& entry : sessions_)
            if (entry.second != nullptr)
                entry.second->StopBitTorrentSession();
    }
    // 5. Every session thread of this start has ended.
    std::vector<CDownloadSession*> started;
    {
        std::lock_guard lock(lock_);
        started = startedSessions_;
    }
    for (CDownloadSession* session : started)
        session->WaitFinished();
    // 6. Sessions that are not kept go.
    if (keepSessions_ == 0) {
        std::map<CDownloadSession*, CDownloadSession*> ended;
        {
            std::lock_guard lock(lock_);
            // Emptying the map under the lock hides the sessions from other callers first; the
            // joins and deletions then run without lock_.
            ended.swap(sessions_);
            startedSessions_.clear();
        }
        for (const auto& entry : ended)
            if (entry.second != nullptr) {
                entry.second->JoinThread();
                DestroySession(entry.second);
            }
    }
    // 7.
    OnStopped();
}

// One incomplete session is enough to hold the notice back. AllCompleted is called after lock_ has
// been released.
void CDownloadManager::SessionCompleted(int32_t)
{
    bool all = true;
    {
        std::lock_guard lock(lock_);
        for (const auto& entry : sessions_)
            if (entry.second != nullptr && !entry.second->IsComplete()) {
                all = false;
                break;
            }
        // Two sessions completing at once may both see every session
        // complete: the owner hears it once per start.
        if (all && allCompletedNotified_.exchange(1) != 0)
            all = false;
    }
    if (all)
        AllCompleted();
}

// The current index is accepted before the range check and brings no notice. Any other must lie
// below the session count, and its notice runs under lock_.
bool CDownloadManager::SetCurrentIndex(int32_t index)
{
    std::lock_guard lock(lock_);
    if (index == currentIndex_)
        return true;
    if (index < 0 || index >= static_cast<int32_t>(sessions_.size()))
        return false;
    currentIndex_ = index;
    OnCurrentIndexChanged(index);
    return true;
}

// Must not run on the manager thread, which would then join itself. Taking thread_ out under the
// lock lets just one caller do the join; a later call finds null and returns.
void CDownloadManager::StopAndJoin()
{
    Thread::ThreadRecord* thread;
    {
        std::lock_guard lock(lock_);
        thread = thread_;
        thread_ = nullptr;
    }
    if (thread == nullptr)
        return;
    Stop();
    wake_.Signal();
    Thread::Join(thread);
    Thread::Release(thread);
    // Taken only after the join, because the manager thread holds this lock throughout Shutdown
    // and would otherwise never finish. Sessions are left to join here only if they were kept.
    std::lock_guard destroy(destroyLock_);
    for (CDownloadSession* session : Snapshot())
        session->JoinThread();
}

}  // namespace Corvalde::Downloader
