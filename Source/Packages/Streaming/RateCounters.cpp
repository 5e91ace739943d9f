// The rate meter's byte counters: what stores and preloads add. The
// sample ring, the rate and the report belong to the background threads.
#include "Corvalde/Sys/Time.h"
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

void RateCounters::Reset()
{
    queued.store(0);
    present.store(0);
    stored.store(0);
    startTime.store(Time::GetMilliseconds());
}

}  // namespace Corvalde::Streaming
