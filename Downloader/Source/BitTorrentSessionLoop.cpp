// The main loop of a BitTorrent session: one pass at least every 10 ms, at
// once when the wake event is signalled. Every rule of a pass is timed by
// the clock, so a pass that comes early changes no interval.
#include <algorithm>
#include <mutex>

#include "BitTorrentSession.h"
#include "Choker.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Time.h"
#include "DownloadProgressMeter.h"
#include "Glue/Conn.h"
#include "HttpPieceSource.h"
#include "PiecePicker.h"
#include "PieceRequester.h"
#include "RateMeasure.h"
#include "ReportParameter.h"
#include "StorageWrapper.h"
#include "TorrentStorage.h"
#include "TrackerClient.h"
#include "UploadLimit.h"

namespace Corvalde::Downloader {

namespace {

// Also paces the tracker work of step 5 in RunPass, which runs on the same timer.
constexpr uint32_t kRechokeIntervalMs = 10000;

// Converts a measured rate to 32 bits without an out-of-range cast, which C++ leaves undefined.
// The negated test sends NaN to 0 along with negatives; 1.9 becomes 1 and 5e9 becomes 4294967295.
uint32_t Clamp32(double value)
{
    if (!(value > 0.0))
        return 0;
    return value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// Judges by the first two decimal numbers alone: 172.20 is local, 172.32 is not. Text that does
// not start with two dotted numbers counts as remote, and so do loopback addresses.
bool IsLocalNetwork(const std::string& addressText)
{
    unsigned a = 0, b = 0;
    if (std::sscanf(addressText.c_str(), "%u.%u", &a, &b) != 2)
        return false;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace

// Looks at the owner's flag only, and a null flag means no stop. IsStopping adds the session's own
// stop byte, which fatal errors set.
bool BitTorrentSession::IsStopRequested() const
{
    return ownerStop_ != nullptr && ownerStop_->load(std::memory_order_relaxed) != 0;
}

// Without a flag the session counts as active. RunPass reads this once, so all steps of a pass
// agree even if the owner flips the flag meanwhile.
bool BitTorrentSession::IsActive() const
{
    return active_ == nullptr || active_->load(std::memory_order_relaxed) != 0;
}

bool BitTorrentSession::IsStopping() const
{
    return IsStopRequested() || stopByte_.load(std::memory_order_relaxed) != 0;
}

void BitTorrentSession::SetStopByte()
{
    stopByte_.store(1, std::memory_order_relaxed);
    // Ends the wait in Run at once; without it the loop would see the byte only after up to 10 ms.
    wake_.Signal();
}

uint32_t BitTorrentSession::NowSeconds() const
{
    return Time::GetSeconds();
}

bool BitTorrentSession::NeedsRestart() const
{
    return storageWrapper_ != nullptr && storageWrapper_->NeedsRestart();
}

bool BitTorrentSession::HasStartedAnnounce() const
{
    return tracker_ != nullptr && tracker_->IsStarted();
}

// hostLock_ is a plain std::mutex, so none of the condition methods may be called with it held: a
// second lock by the same thread would deadlock.
void BitTorrentSession::AddCondition(uint32_t code)
{
    std::lock_guard lock(hostLock_);
    statusSet_.Add(code);
}

void BitTorrentSession::RemoveCondition(uint32_t code)
{
    std::lock_guard lock(hostLock_);
    statusSet_.Remove(code);
}

bool BitTorrentSession::HasCondition(uint32_t code) const
{
    std::lock_guard lock(hostLock_);
    return statusSet_.Contains(code);
}

ConditionList BitTorrentSession::GetConditions() const
{
    std::lock_guard lock(hostLock_);
    return statusSet_;
}

// With withCallback set this ends in ReportStatus, which locks hostLock_, so the caller must not
// hold that lock.
void BitTorrentSession::PublishProgress(uint64_t amountLeft, float percent, bool withCallback)
{
    status_.amountLeft = status_.shownAmountLeft = amountLeft;
    status_.percent = percent;
    if (withCallback)
        ReportStatus();
}

void BitTorrentSession::ReportStatus()
{
    std::unique_lock lock(hostLock_);
    // Decided once: -1 means not yet known, and nothing is written until both addresses are known.
    // Differing addresses give 1, equal ones 0.
    if (statistics_ != nullptr && statistics_->behindNat == -1 && !status_.localAddress.empty()
        && !status_.externalAddress.empty())
        statistics_->behindNat = status_.localAddress != status_.externalAddress ? 1 : 0;
    // Released before the callback, because the owner may call back into methods such as
    // GetConditions that take the same lock.
    lock.unlock();
    if (callbacks_.status != nullptr)
        callbacks_.status(this, callbacks_.user);
}

// Does not stop the loop. State 4 survives later statistics passes, done ends the low-rate state,
// and complete_ makes Run return 2.
void BitTorrentSession::OnDownloadCompleted()
{
    complete_ = 1;
    status_.state = 4;
    status_.percent = 100.0f;
    status_.done = 1;
    PeerLog("Download completed");
}

void BitTorrentSession::MarkFinished()
{
    // Step 6 of RunPass turns this into the completed announce.
    completionPending_ = 1;
    status_.finishTime = Time::GetSeconds();
    if (statistics_ != nullptr)
        statistics_->completeTime = status_.finishTime;
}

// Puts a session in the low-rate state back on watch. The new start time gives it the full waiting
// period of StatisticsPass again, and also restarts the 300 seconds of the shroud check.
void BitTorrentSession::OnPeerInterested()
{
    if (lowRateState_ == 1) {
        lowRateState_ = 2;
        status_.startTime = Time::GetSeconds();
    }
}

void BitTorrentSession::RerequestPiece(uint32_t piece)
{
    if (requester_ != nullptr)
        requester_->RerequestPiece(piece);
}

void BitTorrentSession::AddPeerToQueue(const PeerAddress& peer, bool front)
{
    std::lock_guard lock(peerQueueLock_);
    if (front)
        newPeers_.push_front(peer);
    else
        newPeers_.push_back(peer);
}

void BitTorrentSession::ConnectQueuedPeers()
{
    // Shutdown deletes the peers under this lock, after clearing running.
    std::lock_guard lock(peerQueueLock_);
    if (running_ && peers_ != nullptr)
        peers_->ConnectQueuedPeers();
}

void BitTorrentSession::AppendNewPeers(const std::vector<PeerAddress>& peers)
{
    // AddPeerToQueue takes the queue lock for each peer, so the caller must not hold it. The
    // tracker's order is kept.
    for (const PeerAddress& peer : peers)
        AddPeerToQueue(peer);
}

// Works before set-up has built everything: a missing meter or source counts as 0, and without a
// storage wrapper the whole length is still left.
AnnounceCounters BitTorrentSession::GetAnnounceCounters()
{
    AnnounceCounters counters;
    std::lock_guard lock(hostLock_);
    counters.uploaded = uploadMeasure_ ? static_cast<int64_t>(uploadMeasure_->GetTotal()) : 0;
    counters.downloaded = downloadMeasure_ ? static_cast<int64_t>(downloadMeasure_->GetTotal()) : 0;
    counters.httpDownloaded = httpSource_ ? httpSource_->GetDownloadedBytes() : 0;
    counters.left = storageWrapper_ ? static_cast<int64_t>(storageWrapper_->GetAmountLeft())
                                    : static_cast<int64_t>(totalLength_);
    return counters;
}

AnnounceStatistics BitTorrentSession::GetAnnounceStatistics()
{
    AnnounceStatistics statistics;
    std::lock_guard lock(hostLock_);
    const DownloadStatus& s = status_;
    // The position in this array is the meaning of the value, so a new one must not be inserted
    // between the others.
    const int64_t values[9] = {s.peakIncomingRemote, s.peakOutgoingRemote, s.peakIncomingLocal, s.peakOutgoingLocal,
                               s.seenPeers,          s.failedAnnounces,    s.peakDownloadRate,  s.peakUploadRate,
                               s.profile};
    std::copy(std::begin(values), std::end(values), statistics.values.begin());
    return statistics;
}

// Restarts each peak from the present count, not from 0, because open connections still count
// towards the next period: a peak of 12 with 5 open becomes 5. The peak rates are left alone.
void BitTorrentSession::ResetPeakCounters()
{
    std::lock_guard lock(hostLock_);
    status_.peakOutgoing = status_.outgoing;
    status_.peakIncoming = status_.incoming;
    status_.peakIncomingRemote = status_.incomingRemote;
    status_.peakOutgoingRemote = status_.outgoingRemote;
    status_.peakIncomingLocal = status_.incomingLocal;
    status_.peakOutgoingLocal = status_.outgoingLocal;
}

void BitTorrentSession::SetExternalAddress(const std::string& address)
{
    std::lock_guard lock(hostLock_);
    status_.externalAddress = address;
}

void BitTorrentSession::SetDirectDownloadThreshold(uint32_t threshold)
{
    std::lock_guard lock(hostLock_);
    // Keeps what the source returns, which need not be the value asked for.
    directThreshold_ = httpSource_ ? httpSource_->SetThreshold(threshold) : threshold;
}

uint32_t BitTorrentSession::GetInterestedConnectionCount() const
{
    return connections_ ? connections_->CountInterested() : 0;
}

uint32_t BitTorrentSession::GetConnectionCount() const
{
    return connections_ ? connections_->CountConnections() : 0;
}

uint32_t BitTorrentSession::GetDownloadRate8s()
{
    return downloadMeasure_ ? Clamp32(downloadMeasure_->GetRate(0)) : 0;
}

bool BitTorrentSession::IsWorkingOnStarted()
{
    return picker_ != nullptr && picker_->IsWorkingOnStarted();
}

std::vector<uint32_t> BitTorrentSession::GetStartedPieces()
{
    return picker_ ? picker_->GetStartedPieces() : std::vector<uint32_t>();
}

const std::vector<uint32_t>& BitTorrentSession::GetPieceList()
{
    // The method returns a reference, so the empty list must outlive the call.
    static const std::vector<uint32_t> kNone;
    return picker_ ? picker_->GetPieceList() : kNone;
}

void BitTorrentSession::PieceComplete(uint32_t piece)
{
    if (picker_ != nullptr)
        picker_->Complete(piece);
}

// Makes rechoke and statistics due from the start. Result 3 (stopped) stands unless EndOnFatal
// replaces it or the download completes.
void BitTorrentSession::BeginRun()
{
    const uint32_t nowMs = Time::GetMilliseconds();
    nextRechoke_ = nowMs;
    nextStatistics_ = nowMs;
    result_ = 3;
    status_.startTime = Time::GetSeconds();
    // When completeTime is already set, the start is moved back to it, so that completion never
    // lies before the start.
    if (statistics_ != nullptr)
        statistics_->startTime = statistics_->completeTime != 0 ? statistics_->completeTime : status_.startTime;
}

// Needs a successful Initialize: the meters, the tracker client and the connections are used
// without a test, while peers_ and statistics_ may be null.
uint32_t BitTorrentSession::Run()
{
    BeginRun();
    if (settings_.testMode) {
        Log::SetChannelOption(0, Log::kDisabled, 0);
        Log::SetChannelOption(1, Log::kDisabled, 0);
        Log::Printf(1, "Logs/downloader-testmode.log", "Downloader Test Mode Log\n");
    }
    if (peers_ != nullptr)
        peers_->BrowseLocalPeers();
    while (!IsStopping()) {
        wake_.WaitTimeout(10);
        {
            // Held for the pass only. During the wait and the local peer work other threads can
            // take the session lock.
            std::lock_guard lock(sessionLock_);
            RunPass();
        }
        // Cleared before ProcessLocalPeers, so that a mark set from there on lasts through the
        // next pass.
        localPeerAdded_ = 0;
        if (peers_ != nullptr)
            peers_->ProcessLocalPeers();
    }
    if (settings_.testMode) {
        Log::Printf(1, "Logs/downloader-testmode.log", "Done\n");
        Log::SetChannelOption(1, Log::kDisabled, 1);
    }
    // Read afresh, since the totals in status_ date from the last statistics pass.
    if (statistics_ != nullptr) {
        statistics_->uploaded = uploadMeasure_->GetTotal();
        statistics_->downloaded = downloadMeasure_->GetTotal();
        statistics_->downloadedP2P = peerDownloadMeasure_->GetTotal();
        statistics_->uploadedFast = fastUploadMeasure_->GetTotal();
        statistics_->downloadedFast = fastDownloadMeasure_->GetTotal();
        statistics_->downloadedLocal = localDownloadMeasure_->GetTotal();
        statistics_->uploadedLocal = localUploadMeasure_->GetTotal();
    }
    // Called with neither the session lock nor hostLock_ held. The announce thread takes hostLock_
    // in its calls to this session, so waiting for it under that lock would hang.
    tracker_->Stop();
    trackerStopped_ = true;
    connections_->Close();
    // Completion wins over a later failure: an I/O error after the last piece still returns 2.
    return complete_ ? 2 : result_;
}

// Kind 0 leaves the error fields as they are, which the rehash case uses. The loop ends only after
// the pass, so callers must return at once: a later StatisticsPass would replace state 5 by 3.
bool BitTorrentSession::EndOnFatal(uint32_t kind, uint64_t code, const std::string& text)
{
    status_.state = 5;
    if (kind != 0) {
        errorKind_ = kind;
        errorCode_ = code;
    }
    PeerLog(text);
    result_ = 1;
    SetStopByte();
    return true;
}

void BitTorrentSession::AdaptThreshold(uint32_t nowMs)
{
    DirectThreshold::Inputs in;
    in.capacity = GetPeakDownloadRate();
    in.threshold = directThreshold_;
    in.nowMs = nowMs;
    // The rates are read only when the peak does not exceed the threshold; otherwise they keep
    // their defaults.
    if (in.capacity <= in.threshold) {
        in.httpRate = httpSource_->GetRate();
        in.downloadRate = downloadMeasure_->GetRate(0);
    }
    const DirectThreshold::Outcome out = thresholdState_.Step(in);
    if (out.setThreshold)
        directThreshold_ = httpSource_->SetThreshold(out.thresholdValue);
    // RunPass keeps the source disabled until the pause is over: 2000 ms set at 50000 ends with
    // the first pass at 52000 or later.
    if (out.pause) {
        httpPause_ = out.pauseMs;
        httpPauseStart_ = nowMs;
        if (statistics_ != nullptr)
            statistics_->AddSpeedSample(out.pauseMs);
    }
}

// Copies the meters to the status, moves the low-rate state, sets the limits, updates counts and
// peaks, and then reports. The caller holds the session lock but not hostLock_, which is taken
// several times here.
void BitTorrentSession::StatisticsPass(uint32_t nowMs)
{
    DownloadStatus& s = status_;
    s.uploaded = uploadMeasure_->GetTotal();
    s.downloaded = downloadMeasure_->GetTotal();
    s.peerDownloaded = peerDownloadMeasure_->GetTotal();
    s.localDownloaded = localDownloadMeasure_->GetTotal();
    s.fastUploaded = fastUploadMeasure_->GetTotal();
    s.fastDownloaded = fastDownloadMeasure_->GetTotal();
    s.uploadRate = Clamp32(uploadMeasure_->GetRate(0));
    s.downloadRate = Clamp32(downloadMeasure_->GetRate(0));
    s.eta = progressMeter_->Estimate();

    const double down24 = downloadMeasure_->GetRate(1);
    const double up24 = uploadMeasure_->GetRate(1);
    // A rate above 10000 in either direction, or a finished download, ends the low-rate watch.
    // Nothing in this pass leads back from 0.
    if (lowRateState_ != 0 && !(down24 <= 10000.0 && up24 <= 10000.0 && !s.done))
        lowRateState_ = 0;
    const uint32_t now = Time::GetSeconds();
    // State 2 is the watch and 1 the low-rate state. After 300 seconds in profile 1, or 120 in the
    // others, a slow download enters state 1; one that has received nothing starts the watch over.
    if (lowRateState_ == 2 && now - s.startTime >= (profile_ == 1 ? 300u : 120u)) {
        if (downloadMeasure_->GetTotal() == 0)
            s.startTime = now;
        else
            lowRateState_ = 1;
    }

    UpdateUploadLimit(Clamp32(down24), Clamp32(up24));
    SetUploadLimitInputs(s.done != 0, s.secondFlag != 0, s.downloaded, s.uploaded, s.totalLength);

    if (settings_.bandwidthKiB != 0) {
        lowRateState_ = 0;
    } else if (profile_ == 1) {
        // A limit of 50000 becomes 20000 and one of 4000 becomes 10000. In the low-rate state down
        // is always 3000, since the clamped value is never below 10000.
        uint32_t down = std::clamp(GetSecondLimit(), 10000u, 20000u);
        uint32_t up = std::clamp(GetUploadLimit(), 7500u, 15000u);
        if (lowRateState_ == 1) {
            down = std::min(down, 3000u);
            up = 0;
        }
        s.downloadLimit = down;
        s.uploadLimit = up;
        connections_->SetDownloadLimit(down);
        connections_->SetUploadLimit(up);
    } else {
        s.downloadLimit = GetSecondLimit();
        s.uploadLimit = GetUploadLimit();
        connections_->SetDownloadLimit(s.downloadLimit);
        connections_->SetUploadLimit(s.uploadLimit);
        if (settings_.newThreshold && IsActive())
            AdaptThreshold(nowMs);
    }

    // The test for 0 guards the division. Above 15359 means at least 15 KiB per unit of eta:
    // 30720000 left gives 15360 with an eta of 2000 and passes, but 15352 with 2001 and fails.
    s.fastEnough = s.eta == 0 || int64_t(s.amountLeft) / int64_t(s.eta) > 15359 ? 1 : 0;
    s.peakUploadRate = std::max(s.peakUploadRate, s.uploadRate);
    s.peakDownloadRate = std::max(s.peakDownloadRate, s.downloadRate);

    Net::Conn::ConnStats stats{};
    // The announce thread reads and resets these counts and peaks through GetAnnounceStatistics
    // and ResetPeakCounters. If GetStats fails, they keep their last values.
    std::unique_lock peaks(hostLock_);
    if (Net::Conn::GetStats(stats)) {
        s.seenPeers = connections_->GetSeenPeerCount();
        s.netStat0 = stats.dumpSequence;
        s.netStat1 = stats.historyEntries;
        s.netStat4 = stats.connectsStarted;
        s.netStat5 = stats.movedToClosing;
        s.netStat6 = stats.accepted;
        s.netStat7 = stats.listenersOpened;
        s.netStat8 = stats.connectsFailed;
        s.netStat9 = stats.acceptsFailed;
        s.netStat10 = stats.open;
        s.netStat11 = stats.connecting;
        s.netStat12 = stats.closing;
        s.netStatText = stats.dumpText;
        s.incoming = connections_->CountIncoming();
        s.outgoing = connections_->CountConnections() - s.incoming;
        uint32_t split[4] = {};  // incoming remote, outgoing remote, incoming local, outgoing local
        // Index = 2 for a local address plus 1 for a connection made from here, so a local peer
        // that we connected to lands in split[3].
        for (const PeerInfo& peer : s.peers)
            ++split[(IsLocalNetwork(peer.addressText) ? 2 : 0) + (peer.locallyInitiated ? 1 : 0)];
        s.incomingRemote = split[0];
        s.outgoingRemote = split[1];
        s.incomingLocal = split[2];
        s.outgoingLocal = split[3];
        s.peakIncoming = std::max(s.peakIncoming, s.incoming);
        s.peakOutgoing = std::max(s.peakOutgoing, s.outgoing);
        s.peakIncomingRemote = std::max(s.peakIncomingRemote, s.incomingRemote);
        s.peakOutgoingRemote = std::max(s.peakOutgoingRemote, s.outgoingRemote);
        s.peakIncomingLocal = std::max(s.peakIncomingLocal, s.incomingLocal);
        s.peakOutgoingLocal = std::max(s.peakOutgoingLocal, s.outgoingLocal);
    }
    // Must come before the next lock of hostLock_ and before ReportStatus, which locks it too.
    peaks.unlock();

    if (s.state != 4)
        s.state = 3;
    {
        std::lock_guard lock(hostLock_);
        s.severity = statusSet_.Severity();
        s.firstCode = statusSet_.First();
        s.secondCode = statusSet_.Second();
    }
    ReportStatus();
    if (settings_.dumpConnectionInfo)
        connections_->DumpConnectionInfo();
    {
        std::lock_guard lock(peerQueueLock_);
        s.queuedPeers = static_cast<uint32_t>(newPeers_.size());
    }
    // Collected after ReportStatus, so the callback sees the list of the previous statistics pass,
    // and the split above counts this list next time.
    s.peers = connections_->CollectPeerRecords(downloadDisabled_.load(std::memory_order_relaxed) == 0,
                                               httpSource_.get());
    nextStatistics_ = nowMs + settings_.statsInterval;
}

void BitTorrentSession::RunPass()
{
    // One clock reading serves the whole pass.
    const uint64_t nowNs = Time::GetNanoseconds();
    // Wraps after about 49.7 days, so times are compared by their difference and never directly.
    const uint32_t nowMs = static_cast<uint32_t>(nowNs / 1000000u);
    const uint32_t now = static_cast<uint32_t>(nowNs / 1000000000u);
    const bool wanted = IsActive();

    // 1. HTTP piece source.
    if (!diskPaused_) {
        // Unsigned subtraction survives the wrap: a start of 4294967000 and a present time of 704
        // give 1000 ms.
        if (httpPause_ != 0 && nowMs - httpPauseStart_ >= httpPause_)
            httpPause_ = 0;
        const bool pausing = settings_.newThreshold && wanted && httpPause_ != 0;
        httpSource_->SetEnabled(downloadDisabled_.load(std::memory_order_relaxed) == 0 && !pausing);
        httpSource_->Tick();
        if (httpSource_->IsForbidden()) {
            if (!HasCondition(12)) {
                AddCondition(12);
                // Brings the statistics forward so that the owner hears of condition 12 before the
                // next forbidden pass ends the run. With an interval of 1000, 5400 becomes 4400;
                // at 5000 the difference wraps to 4294966696 and step 2 runs.
                nextStatistics_ -= settings_.statsInterval;
            } else {
                EndOnFatal(kErrorForbidden, 403, "HTTP download forbidden. Error: 403");
                return;
            }
        }
    }

    // 2. Statistics.
    if (nextStatistics_ - nowMs >= settings_.statsInterval)
        StatisticsPass(nowMs);

    // 3. Transfers wanted or not.
    if (!wanted) {
        if (!connections_->IsClosed())
            connections_->Close();
        // Throttle only acts on a change; asking once per change spares the
        // source's lock on every pass.
        if (!settings_.noHttpThrottle && !throttled_) {
            httpSource_->Throttle(true);
            throttled_ = 1;
        }
    } else {
        if (connections_->IsClosed()) {
            connections_->Reopen();
            if (peers_ != nullptr)
                peers_->BrowseLocalPeers();
        }
        if (!settings_.noHttpThrottle && throttled_) {
            httpSource_->Throttle(false);
            throttled_ = 0;
        }
    }

    // 4. Connections and the storage side's errors.
    if (!connections_->ProcessConnections()) {
        bool paused = false;
        if (storageWrapper_->HasIOError()) {
            // For error 6 CheckDiskSpace may pause the disk instead of ending the run. Any other
            // error, or one met while already paused, is fatal.
            if (!settings_.noDiskPause && !diskPaused_ && storage_->GetLastError() == 6) {
                CheckDiskSpace();
                paused = diskPaused_ != 0;
            }
            if (!paused) {
                // The cast keeps the sign: 0x80000005 is stored and logged as -2147483643.
                const int64_t code = static_cast<int32_t>(storage_->GetLastError());
                EndOnFatal(kErrorIO, static_cast<uint64_t>(code),
                           "IO Error occurred, shutting down. Error: " + std::to_string(code));
                return;
            }
        }
        // Ends with result 1 but no error kind; the owner tells this case by NeedsRestart.
        if (storageWrapper_->NeedsRestart()) {
            EndOnFatal(0, 0, "Verification Error occurred, rehashing.");
            return;
        }
    }

    // 5. Rechoke and announce.
    const bool timers = !settings_.noAnnounceTimer && !IsStopRequested();
    // The signed difference stays right across the wrap of the clock.
    if (timers && int32_t(nowMs - nextRechoke_) >= 0) {
        connections_->Rechoke();
        nextRechoke_ = nowMs + kRechokeIntervalMs;
        tracker_->UpdateInterval(profile_ == 1, wanted, complete_ != 0);
        tracker_->Poll();
    }

    // 6. Completion announce.
    if (timers && completionPending_ && !completionAnnounced_) {
        // Set before the announce starts, because the tracker client may clear it again. If it
        // does so while completion is still pending, the next pass announces anew.
        completionAnnounced_ = 1;
        tracker_->StartAnnounce(kEventCompleted);
    }

    // 7. Shroud: the listening port seems unreachable.
    const bool hadIncoming = connections_->HadIncoming();
    // Counts from status_.startTime, which the low-rate rules also move, so this is not always the
    // age of the run.
    if (now - status_.startTime >= 300 && !hadIncoming && !shroud_ && wanted) {
        if (!settings_.announceDelay)
            AddCondition(1);
        shroud_ = 1;
    }

    // 8. Stall.
    if (IsDownloadStalled(status_, now)) {
        AddCondition(15);
    } else if (HasCondition(15)) {
        RemoveCondition(15);
        // Reached only on the change from stalled to moving, because the condition is removed
        // first.
        httpSource_->ResetBackoff();
    }

    // 9. Pause codes.
    if (!settings_.pauseVariant) {
        if (!wanted) {
            if (!settings_.noPauseConditions)
                AddCondition(6);
        } else if (HasCondition(6)) {
            // The condition remembers the pause, so the announce is forced once per resume. With
            // noPauseConditions it is not added here, and resuming forces none.
            RemoveCondition(6);
            tracker_->ForceAnnounce();
        }
    } else if (!wanted) {
        // In this variant 7 marks a pause and 8 an active session; each branch adds its own code,
        // and the other is removed.
        if (!settings_.noPauseConditions)
            AddCondition(7);
        RemoveCondition(8);
    } else {
        AddCondition(8);
        if (HasCondition(7)) {
            RemoveCondition(7);
            tracker_->ForceAnnounce();
        }
    }

    // 10.
    if (hadIncoming && shroud_) {
        // An incoming connection proves the port reachable. Step 7 uses the same reading, so one
        // pass cannot both set and lift the shroud.
        shroud_ = 0;
        RemoveCondition(1);
    }
}

}  // namespace Corvalde::Downloader
