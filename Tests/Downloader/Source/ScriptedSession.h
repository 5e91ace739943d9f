// A BitTorrent session whose run follows a script instead of a network:
// set-up answers, completion, blocking until the owner stops it, one
// restart request. Installed through the session factory for a scope.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "BitTorrentSession.h"
#include "Corvalde/Sys/Time.h"
#include "DownloadSession.h"
#include "ReportParameter.h"

namespace Corvalde::Downloader::Testing {

// The plain fields are the script and are set before the run. The counters are atomic so that a
// test can read them while a session runs on another thread. Sessions hold a reference to this
// record, so it must outlive them.
struct RunScript {
    uint32_t initializeResult = 0;
    // Result of Run when the run does not complete.
    uint32_t runResult = kRunStopped;
    // Takes precedence over runResult, unless the owner's stop arrives before completeAfterMs has
    // passed.
    bool complete = false;
    // Milliseconds into the run before completion is reported.
    uint32_t completeAfterMs = 0;
    // Run lasts until the owner's stop flag is raised.
    bool blockUntilStopped = false;
    // The first attempt asks for a restart.
    bool restartFirstAttempt = false;
    bool startedAnnounce = false;

    std::atomic<int> made{0};
    std::atomic<int> initialized{0};
    std::atomic<int> runs{0};
    std::atomic<int> shutdowns{0};
    // Raised by the constructor and lowered by the destructor, so 0 means that every session made
    // from this script is gone.
    std::atomic<int> alive{0};
    std::atomic<uint32_t> lastLogPrefixIndex{0};
};

class ScriptedSession : public BitTorrentSession {
public:
    // fetch_add returns the count before the increment, so the first session made from a script is
    // attempt 0. The numbering runs on for as long as the same script is used.
    ScriptedSession(const SessionCallbacks& callbacks, uint32_t kind, CReportParameter* statistics,
                    RunScript& script)
        : BitTorrentSession(callbacks, kind, statistics),
          callbacks_(callbacks),
          statistics_(statistics),
          script_(script),
          attempt_(script.made.fetch_add(1))
    {
        ++script_.alive;
    }
    ~ScriptedSession() override { --script_.alive; }

    uint32_t Initialize(const DownloadSettings&, std::atomic<uint8_t>* ownerStop, std::atomic<uint8_t>*,
                        std::atomic<uint8_t>*, std::atomic<uint8_t>* active, const MetaInfo&, const TuningMap*,
                        uint32_t, const char*) override
    {
        // The flags stay the owner's; only their addresses are kept, and Run polls ownerStop_
        // through this one.
        ownerStop_ = ownerStop;
        active_ = active;
        ++script_.initialized;
        MutableStatus().state = 1;
        if (statistics_ != nullptr) {
            statistics_->startTime = Time::GetSeconds();
            // Shows whether the next attempt starts from a reset record.
            statistics_->brokenPieces += 7;
        }
        return script_.initializeResult;
    }

    // With complete set and completeAfterMs 50, the run polls about every millisecond, reports
    // completion after 50 ms and returns kRunComplete. A stop at 20 ms skips the completion, and
    // runResult is returned instead.
    uint32_t Run() override
    {
        ++script_.runs;
        MutableStatus().state = 3;
        if (callbacks_.status != nullptr)
            callbacks_.status(this, callbacks_.user);
        const auto start = std::chrono::steady_clock::now();
        // A missing flag counts as not stopped, so a script with blockUntilStopped needs
        // Initialize to have supplied one, or Run would not return.
        auto stopped = [this] { return ownerStop_ != nullptr && ownerStop_->load() != 0; };
        if (script_.complete) {
            while (!stopped()
                   && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(script_.completeAfterMs))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The wait ends on either condition, so the flag is read again to keep a stopped run
            // from reporting completion.
            if (!stopped()) {
                // Stored before the callback, so that a callback asking IsComplete already gets
                // true.
                complete_.store(true);
                MutableStatus().state = 4;
                MutableStatus().percent = 100.0f;
                if (callbacks_.status != nullptr)
                    callbacks_.status(this, callbacks_.user);
            }
        }
        // Also applies after completion: the session then lingers until stopped and still returns
        // kRunComplete.
        while (script_.blockUntilStopped && !stopped())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return complete_.load() ? kRunComplete : script_.runResult;
    }

    void Shutdown() override
    {
        // Only the first call counts, so shutdowns is the number of sessions shut down and not the
        // number of calls.
        if (!shut_.exchange(true))
            ++script_.shutdowns;
    }
    // Only attempt 0 asks, so the session made for the restart can finish.
    bool NeedsRestart() const override { return script_.restartFirstAttempt && attempt_ == 0; }
    bool IsComplete() const override { return complete_.load(); }
    bool HasStartedAnnounce() const override { return script_.startedAnnounce; }
    bool IsOwnerActive() const { return active_ == nullptr || active_->load() != 0; }

private:
    SessionCallbacks callbacks_;
    CReportParameter* statistics_;
    RunScript& script_;
    int attempt_;
    std::atomic<uint8_t>* ownerStop_ = nullptr;
    std::atomic<uint8_t>* active_ = nullptr;
    std::atomic<bool> complete_{false};
    std::atomic<bool> shut_{false};
};

// Every run made while this lives follows script.
class ScriptedFactoryScope {
public:
    explicit ScriptedFactoryScope(RunScript& script)
    {
        // The factory captures script by reference, so script must outlive this scope. Nested
        // scopes must end in reverse order, since each puts back the factory it found.
        previous_ = SetBitTorrentSessionFactoryForTesting(
            [&script](const SessionCallbacks& callbacks, uint32_t kind, CReportParameter* statistics) {
                return std::unique_ptr<BitTorrentSession>(new ScriptedSession(callbacks, kind, statistics, script));
            });
    }
    ~ScriptedFactoryScope() { SetBitTorrentSessionFactoryForTesting(std::move(previous_)); }
    // A copy would restore the previous factory a second time.
    ScriptedFactoryScope(const ScriptedFactoryScope&) = delete;
    ScriptedFactoryScope& operator=(const ScriptedFactoryScope&) = delete;

private:
    BitTorrentSessionFactory previous_;
};

}  // namespace Corvalde::Downloader::Testing
