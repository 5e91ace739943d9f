// The adaptive direct-download threshold: while the HTTP servers deliver,
// the session samples the line's capacity every half second to two seconds
// and, once ten samples agree (deviation below 10 bytes/s), lowers the
// threshold to that capacity. Each session keeps its own sampling state.
#pragma once

#include <array>
#include <cstdint>

namespace Corvalde::Downloader {

class DirectThreshold {
public:
    // What the sampling asks of the session and its HTTP piece source.
    struct Inputs {
        uint32_t capacity = 0;      // peak download rate of the line
        uint32_t threshold = 0;     // the session's current threshold
        int64_t httpRate = 0;       // the HTTP source's rate
        double downloadRate = 0.0;  // the download measure's 8-second rate
        uint32_t nowMs = 0;
    };
    struct Outcome {
        bool setThreshold = false;  // hand `thresholdValue` to SetThreshold
        uint32_t thresholdValue = 0;
        bool pause = false;         // start an HTTP pause of pauseMs
        uint32_t pauseMs = 0;
    };

    Outcome Step(const Inputs& in);

    bool IsSampling() const { return sampling_; }
    bool IsFilled() const { return filled_; }
    uint32_t GetMean() const { return mean_; }
    uint32_t GetDeviation() const { return deviation_; }

    // Mean and deviation of ten samples; the differences are signed so that
    // a sample above the mean counts by its distance.
    static void MeanAndDeviation(const std::array<uint32_t, 10>& ring, uint64_t sum, uint32_t& mean,
                                 uint32_t& deviation);

private:
    bool sampling_ = false;
    bool filled_ = false;
    std::array<uint32_t, 10> ring_{};
    uint32_t index_ = 0;
    uint64_t sum_ = 0;
    uint32_t lastSample_ = 0;
    uint32_t mean_ = 0;
    uint32_t deviation_ = 0;
};

}  // namespace Corvalde::Downloader
