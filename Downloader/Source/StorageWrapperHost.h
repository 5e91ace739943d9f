// Everything the storage wrapper asks of its download session and of the
// piece requester. The session implements it; tests use a recording one.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <string>

namespace Corvalde::Downloader {

class DownloadProgressMeter;

class StorageWrapperHost {
public:
    virtual ~StorageWrapperHost() = default;

    // Formats one line (at most 1023 characters) and hands it to WriteLog.
    void LogPrintf(uint32_t channel, const char* file, const char* format, ...) __attribute__((format(printf, 4, 5)));
    virtual void WriteLog(uint32_t channel, const char* file, const char* text) = 0;

    virtual uint32_t GetState() const = 0;
    virtual void SetState(uint32_t state) = 0;
    virtual void SetCheckProgress(uint32_t percent) = 0;
    virtual void SetPieceCount(uint32_t count) = 0;
    virtual void AddCondition(uint32_t code) = 0;
    virtual void RemoveCondition(uint32_t code) = 0;
    virtual bool HasCondition(uint32_t code) const = 0;
    // The first amount-left field of the status record alone.
    virtual void SetAmountLeft(uint64_t amountLeft) = 0;
    // Both amount-left fields and the percentage; withCallback reports the status.
    virtual void PublishProgress(uint64_t amountLeft, float percent, bool withCallback) = 0;
    virtual void ReportStatus() = 0;
    // A piece index, or its bitwise complement for a piece no longer had.
    virtual void AppendChangedPiece(uint32_t entry) = 0;
    virtual void SetStatusText(const char* text) = 0;
    virtual void OnDownloadCompleted() = 0;
    virtual void MarkFinished() = 0;
    virtual void CheckDiskSpace() = 0;
    virtual bool IsTestMode() const = 0;
    // None when the session has no meter yet.
    virtual DownloadProgressMeter* GetProgressMeter() = 0;
    virtual void RerequestPiece(uint32_t piece) = 0;
    virtual std::array<uint8_t, 20> GetInfoHash() const = 0;
    // The log sub-folder of this download; empty for the base folder.
    virtual std::string GetLogFolder() const = 0;
    virtual bool RestartOnVerifyError() const = 0;
};

inline void StorageWrapperHost::LogPrintf(uint32_t channel, const char* file, const char* format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    WriteLog(channel, file, line);
}

}  // namespace Corvalde::Downloader
