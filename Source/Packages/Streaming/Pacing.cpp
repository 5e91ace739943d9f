// The background switch, the pacing limit and the pause after a background
// request.
//
// 1. While the downloader is active, each class-6 request lengthens the
//    pause P by S to 5S as P closes in on the limit L; any foreground or
//    class-3 request taken sets P back to 0.
// 2. Otherwise the pause is the manifests' bgpreloadsleep, 100 ms when it
//    is not set.
// 3. L, S and P live under the request mutex; steps of 0 leave S as it is.
#include <cstdlib>

#include "Corvalde/Sys/Time.h"
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

namespace {

constexpr uint32_t kDefaultPreloadSleep = 100;

}  // namespace

void StreamingLayer::SetBackgroundDownload(bool enable, bool resetMeter)
{
    background_.store(enable);
    if (enable) {
        SignalWork();
        meter_.SetStartTime(Time::GetMilliseconds());
        meter_.TakeSample();
        meter_.SetActive(true);
        return;
    }
    for (uint32_t requestClass = 3; requestClass < kRequestClasses; ++requestClass) CancelClass(requestClass);
    meter_.SetActive(false);
    if (resetMeter) meter_.Reset();
}

void StreamingLayer::SetRateLimit(uint32_t limit, uint32_t steps)
{
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    pacing_.limit = limit;
    pacing_.pause = std::min(pacing_.pause, limit);
    if (steps != 0) pacing_.step = limit / steps;
}

StreamingLayer::Pacing StreamingLayer::GetPacing()
{
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    return pacing_;
}

void StreamingLayer::SetPacingForTesting(const Pacing& pacing)
{
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    pacing_ = pacing;
}

uint32_t StreamingLayer::PacingTime(uint32_t requestClass)
{
    const ActivityQuery activity = activity_.load();
    if (requestClass == 6 && activity != nullptr && activity()) {
        std::lock_guard<Thread::Mutex> guard(requestMutex_);
        const uint32_t s = pacing_.step;
        if (s != 0) {
            const int64_t gap = int64_t(pacing_.limit) - int64_t(pacing_.pause);
            uint32_t increment = 0;
            if (gap > 0) {
                increment = s;
                if (gap < 70 * int64_t(s)) increment += s;
                if (gap < 50 * int64_t(s)) increment += s;
                if (gap < 30 * int64_t(s)) increment += s;
                if (gap < 10 * int64_t(s)) increment += s;
            }
            pacing_.pause += increment;
            return pacing_.pause;
        }
    }
    const std::string text = manifests_.GetParameter("bgpreloadsleep");
    if (text.empty()) return kDefaultPreloadSleep;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value < 0 ? 0 : uint32_t(std::min<long>(value, INT32_MAX));
}

}  // namespace Corvalde::Streaming
