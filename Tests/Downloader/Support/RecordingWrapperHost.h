// A storage wrapper host that records what the wrapper asks of its session:
// states, check progress, conditions, progress, changed pieces, status
// texts, completions, re-requests and log lines.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "DownloadProgressMeter.h"
#include "StorageWrapperHost.h"

namespace Corvalde::Downloader::Testing {

// Test code presets the answers, such as state, testMode and meter, and afterwards reads what was
// recorded. Several values are kept twice, as the current one and as a history of calls. There is
// no locking, so calls and reads must not overlap between threads.
class RecordingWrapperHost : public StorageWrapperHost {
public:
    // The arguments of one PublishProgress call, kept in call order.
    struct Progress {
        uint64_t amountLeft;
        float percent;
        bool withCallback;
    };

    void WriteLog(uint32_t channel, const char* file, const char* text) override
    {
        // Channel 3, file "a" and text "b" become "3:a:b", so HasLog can match on the channel and
        // file as well. Neither pointer may be null.
        logs.push_back(std::to_string(channel) + ":" + file + ":" + text);
    }
    uint32_t GetState() const override { return state; }
    void SetState(uint32_t value) override
    {
        // state is what GetState answers next; states keeps each call, repeats included. A value
        // the test writes straight into state does not appear in states.
        state = value;
        states.push_back(value);
    }
    void SetCheckProgress(uint32_t percent) override { checkProgress.push_back(percent); }
    void SetPieceCount(uint32_t count) override { pieceCount = count; }
    void AddCondition(uint32_t code) override
    {
        // Adding 5 twice leaves one 5 in conditions and two in conditionsAdded. Removing it
        // empties the set, but the history stays.
        conditions.insert(code);
        conditionsAdded.push_back(code);
    }
    void RemoveCondition(uint32_t code) override { conditions.erase(code); }
    bool HasCondition(uint32_t code) const override { return conditions.count(code) != 0; }
    void SetAmountLeft(uint64_t value) override { amountLeft = value; }
    void PublishProgress(uint64_t value, float percent, bool withCallback) override
    {
        // Shares amountLeft with SetAmountLeft, so the field shows whichever call came last; only
        // this call also enters the history.
        amountLeft = value;
        progress.push_back({value, percent, withCallback});
    }
    void ReportStatus() override { ++reports; }
    void AppendChangedPiece(uint32_t entry) override { changedPieces.push_back(entry); }
    // Stores a copy, so the caller may reuse its buffer; the pointer must not be null.
    void SetStatusText(const char* text) override { statusTexts.emplace_back(text); }
    void OnDownloadCompleted() override { ++completions; }
    void MarkFinished() override { ++finished; }
    void CheckDiskSpace() override { ++diskChecks; }
    bool IsTestMode() const override { return testMode; }
    // Null unless the test supplies a meter, which it goes on owning.
    DownloadProgressMeter* GetProgressMeter() override { return meter; }
    // Only noted; the piece's state is not changed here.
    void RerequestPiece(uint32_t piece) override { rerequested.push_back(piece); }
    std::array<uint8_t, 20> GetInfoHash() const override { return infoHash; }
    std::string GetLogFolder() const override { return logFolder; }
    bool RestartOnVerifyError() const override { return restartOnVerifyError; }

    bool HasLog(const std::string& part) const
    {
        // Matches a substring of any single line. An empty part is found as soon as one line
        // exists, and an empty log gives false.
        for (const std::string& line : logs)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    uint32_t state = 0;
    std::vector<uint32_t> states;
    std::vector<uint32_t> checkProgress;
    uint32_t pieceCount = 0;
    std::set<uint32_t> conditions;
    std::vector<uint32_t> conditionsAdded;
    uint64_t amountLeft = 0;
    std::vector<Progress> progress;
    uint32_t reports = 0;
    std::vector<uint32_t> changedPieces;
    std::vector<std::string> statusTexts;
    uint32_t completions = 0;
    uint32_t finished = 0;
    uint32_t diskChecks = 0;
    bool testMode = false;
    DownloadProgressMeter* meter = nullptr;
    std::vector<uint32_t> rerequested;
    std::array<uint8_t, 20> infoHash{};
    std::string logFolder;
    bool restartOnVerifyError = false;
    std::vector<std::string> logs;
};

}  // namespace Corvalde::Downloader::Testing
