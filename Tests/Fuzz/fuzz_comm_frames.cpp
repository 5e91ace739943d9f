// The channel's frame reader over the bytes a loopback peer would send:
// every message it takes carries exactly the payload its header announces,
// below the size limit; the first malformed frame ends the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CommChannel/CommBuf.h"

namespace {

namespace CC = Corvalde::CommChannel;

class InputSource : public CC::FrameSource {
public:
    InputSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Read(void* into, std::size_t count) override
    {
        if (size_ - offset_ < count) return false;
        if (count > 0) std::memcpy(into, data_ + offset_, count);
        offset_ += count;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    InputSource source(data, size);
    CC::CommMessage message;
    while (CC::ReadMessage(source, message) == CC::ReadStatus::kMessage)
        if (message.payload.size() != message.header.nDataSize || message.header.nDataSize >= CC::kMaxDataSize)
            std::abort();
    return 0;
}
