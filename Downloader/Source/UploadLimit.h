// The process-wide automatic upload limit: learns which upload rate still
// leaves the download rate intact, holds it and probes slowly upwards. The
// BitTorrent session's main loop is its only caller.
//
// Phases are timed with the monotonic nanosecond clock, so a step of the
// wall clock neither stalls nor skips one.
#pragma once

#include <cstdint>

namespace Corvalde::Downloader {

// Rates in bytes per second: the long (24-s) download and upload measures.
void UpdateUploadLimit(uint32_t downloadRate, uint32_t uploadRate);
// Inputs of the next update; the total is kept but not used.
void SetUploadLimitInputs(bool complete, bool secondFlag, uint64_t downloaded, uint64_t uploaded, uint64_t total);
// Bytes per second; 0 means no cap.
uint32_t GetUploadLimit();
uint32_t GetPeakDownloadRate();
void DecayUploadHistory();
// The second process-wide limit, which nothing sets: always 0.
uint32_t GetSecondLimit();

// The bucket of an upload rate: (rate + 1024) / 2048, at most 127.
uint32_t UploadRateBucket(uint32_t rate);

// Tests only: back to the state at process start.
void ResetUploadLimitForTesting();
uint32_t GetUploadLimitPhaseForTesting();

}  // namespace Corvalde::Downloader
