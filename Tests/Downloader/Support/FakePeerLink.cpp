/*
 * Implements the request side of the fake link: queued requests wait until Pump passes them to
 * Transmit, which direct requests reach at once. Records are stored before the listener is told,
 * so a listener that looks at the link finds them there. Once closed, the link records no more
 * sends or cancels.
 */
#include "FakePeerLink.h"

#include <algorithm>

namespace Corvalde::Downloader::Testing {

void FakePeerLink::QueueRequest(uint32_t index, uint32_t begin, uint32_t length)
{
    const RequestRecord record{index, begin, length};
    queue.push_back(record);
    if (listener) listener->RequestQueued(*this, record);
}

void FakePeerLink::Transmit(const RequestRecord& record, bool direct)
{
    if (closed) return;
    sent.push_back(record);
    if (listener) listener->RequestSent(*this, record, direct);
}

void FakePeerLink::SendCancel(uint32_t index, uint32_t begin, uint32_t length)
{
    if (closed) return;
    const RequestRecord record{index, begin, length};
    cancels.push_back(record);
    if (listener) listener->CancelSent(*this, record);
}

bool FakePeerLink::DropQueuedRequest(uint32_t index, uint32_t begin, uint32_t length)
{
    const RequestRecord record{index, begin, length};
    const auto found = std::find(queue.begin(), queue.end(), record);
    if (found == queue.end()) return false;
    // Only the first match goes; an equal request queued twice keeps its second entry.
    queue.erase(found);
    return true;
}

uint32_t FakePeerLink::Pump(uint32_t limit)
{
    uint32_t count = 0;
    while (!queue.empty() && (limit == 0 || count < limit)) {
        // Copied and popped before Transmit, because the listener called there may change the
        // queue. With limit 2 and five waiting, two go out and three stay.
        const RequestRecord record = queue.front();
        queue.pop_front();
        Transmit(record, false);
        ++count;
    }
    return count;
}

}  // namespace Corvalde::Downloader::Testing
