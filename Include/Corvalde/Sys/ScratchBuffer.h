// A byte buffer that a memory-backed stream works on: either one its caller
// owns, or a 32768-byte one of its own that it frees when it goes.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Buffer.h"

namespace Corvalde::File {

struct ScratchBuffer {
    static constexpr uint32_t kOwnSize = 32768;

    Util::Buffer<0, unsigned char>* buffer;
    uint8_t owned;

    // With a caller buffer: holds it and leaves it alone. Without: makes a
    // buffer of kOwnSize bytes.
    explicit ScratchBuffer(Util::Buffer<0, unsigned char>* callerBuffer = nullptr);
    ~ScratchBuffer();

    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
};

}  // namespace Corvalde::File
