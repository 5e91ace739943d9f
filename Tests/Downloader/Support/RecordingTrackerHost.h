// A tracker client host that records what the client asks of its session:
// for the tracker client's tests, the fuzz target and dltool.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "TrackerClientHost.h"

namespace Corvalde::Downloader::Testing {

// Calls that build up lists or text take the mutex, and counters and flags written by the client
// are atomic, so a client may run on its own thread. The remaining answers, such as port, key and
// counters, are plain fields read without a lock; a test must set them before another thread
// starts reading them.
class RecordingTrackerHost : public TrackerClientHost {
public:
    void AddCondition(uint32_t code) override
    {
        std::lock_guard lock(mutex);
        // added keeps every call while conditions holds each code once: adding 7 twice gives added
        // {7, 7} and conditions {7}.
        added.push_back(code);
        if (std::find(conditions.begin(), conditions.end(), code) == conditions.end()) conditions.push_back(code);
    }
    void RemoveCondition(uint32_t code) override
    {
        std::lock_guard lock(mutex);
        // The call is recorded even when the code is not set; conditions is then left as it was.
        removed.push_back(code);
        conditions.erase(std::remove(conditions.begin(), conditions.end(), code), conditions.end());
    }
    void SendMessage(const std::string& text) override
    {
        std::lock_guard lock(mutex);
        messages.push_back(text);
    }
    void PeerLog(const std::string& text) override
    {
        std::lock_guard lock(mutex);
        peerLog.push_back(text);
    }
    void AppendNewPeers(const std::vector<PeerAddress>& list) override
    {
        std::lock_guard lock(mutex);
        // Lists from successive calls are joined, and duplicate peers are kept.
        peers.insert(peers.end(), list.begin(), list.end());
    }
    // Only counted: GetPeerId goes on returning the value the test stored.
    void MakePeerId() override { ++peerIdsMade; }
    std::array<uint8_t, 20> GetPeerId() const override { return peerId; }
    std::array<uint8_t, 8> GetKey() const override { return key; }
    std::array<uint8_t, 20> GetInfoHash() const override { return infoHash; }
    uint16_t GetListeningPort() const override { return port; }
    bool IsShrouded() const override { return shrouded; }
    AnnounceCounters GetAnnounceCounters() override { return counters; }
    AnnounceStatistics GetAnnounceStatistics() override { return statistics; }
    // The counters themselves are not touched, so GetAnnounceCounters answers the same before and
    // after.
    void ResetPeakCounters() override { ++peakResets; }
    void CountFailedAnnounce() override { ++failedAnnounces; }
    void SetExternalAddress(const std::string& address) override
    {
        std::lock_guard lock(mutex);
        externalAddress = address;
    }
    // Keeps the last value only. A call with 0 looks the same as no call, as 0 is also the start
    // value.
    void SetDirectDownloadThreshold(uint32_t value) override { threshold = value; }
    bool IsCompletionAnnounced() const override { return completionAnnounced; }
    void ClearCompletionAnnounced() override { completionAnnounced = false; }
    // No override reports this flag, so a test sets the field to true and reads it directly to see
    // it cleared.
    void ClearCompletionPending() override { completionPending = false; }
    bool IsActive() const override { return active; }
    bool IsStopping() const override { return stopping; }
    void SetStopByte() override { stopByte = true; }
    uint32_t GetInterestedConnectionCount() const override { return interested; }
    uint32_t GetConnectionCount() const override { return connections; }
    bool IsBackgroundProfile() const override { return background; }
    HttpPieceSource* GetPieceSource() override { return pieceSource; }

    // Hands out a copy made under the lock, so the caller can walk it while the client goes on
    // adding.
    std::vector<uint32_t> Conditions()
    {
        std::lock_guard lock(mutex);
        return conditions;
    }
    std::vector<std::string> PeerLogLines()
    {
        std::lock_guard lock(mutex);
        return peerLog;
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard lock(mutex);
        return messages;
    }

    // Hold this when reading the lists directly while a client may be running. It is not
    // recursive, so calling Conditions(), Messages() or PeerLogLines() with it held would
    // deadlock.
    std::mutex mutex;
    std::vector<uint32_t> conditions, added, removed;
    std::vector<std::string> messages, peerLog;
    std::vector<PeerAddress> peers;
    std::string externalAddress;
    std::atomic<uint32_t> peerIdsMade{0}, peakResets{0}, failedAnnounces{0}, threshold{0};
    std::array<uint8_t, 20> peerId{}, infoHash{};
    std::array<uint8_t, 8> key{};
    uint16_t port = 6881;
    bool shrouded = false;
    AnnounceCounters counters;
    AnnounceStatistics statistics;
    // active starts as true, so the client sees a running session without any set-up.
    std::atomic<bool> completionAnnounced{false}, completionPending{false}, active{true}, stopping{false},
        stopByte{false};
    uint32_t interested = 0, connections = 0;
    bool background = false;
    // Not owned: the test keeps the source alive as long as the client may ask for it.
    HttpPieceSource* pieceSource = nullptr;
};

}  // namespace Corvalde::Downloader::Testing
