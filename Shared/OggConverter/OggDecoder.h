// The pieces of the Ogg decoder: the memory source that vorbisfile reads
// through, and the read loop over what it asks of vorbisfile, so that tests
// and benchmarks can reach each one without audio made to measure.
//
// 1. The source's read copies at most what is left, in whole elements, and
//    its seek computes the new position in signed 64 bits and takes it only
//    when 0 <= position <= m_size. Nothing outside the input is ever read.
// 2. GatherPcm asks the reader for the current stream before every read,
//    checks its channel count, and hands each decoded piece to the sink with
//    that stream's rate and channels. It stops at the end, at the first
//    failure, or when the total would pass kMaxPcmBytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OggConverter/OggConverter.h"

namespace Corvalde::Ogg {

struct OggMemorySource {
    const uint8_t* bytes = nullptr;  // not owned
    uint64_t m_size = 0;
    uint64_t m_cursor = 0;
};

// The callbacks handed to ov_open_callbacks, with the C library's contracts:
// read returns whole elements copied, seek 0 or -1, tell the position.
std::size_t OggSourceRead(void* destination, std::size_t size, std::size_t count, void* source);
int OggSourceSeek(void* source, int64_t offset, int origin);
int OggSourceClose(void* source);
long OggSourceTell(void* source);

// What the read loop asks of vorbisfile.
class OggPcmReader {
public:
    virtual ~OggPcmReader() = default;
    // ov_info for the current stream; false when there is none.
    virtual bool Info(int64_t& rate, int32_t& channels) = 0;
    // ov_read as 16-bit signed little-endian samples: bytes written (at most
    // length), 0 at the end, negative on failure.
    virtual long Read(uint8_t* buffer, int length) = 0;
};

// Where the read loop puts decoded pieces.
class OggPcmSink {
public:
    virtual ~OggPcmSink() = default;
    // Room for length more bytes at the end of what is kept.
    virtual uint8_t* Room(std::size_t length) = 0;
    // Keeps count bytes of the room last given, decoded at rate and channels.
    virtual void Keep(int64_t rate, int32_t channels, std::size_t count) = 0;
};

struct OggPcmFormat {
    int64_t rate = 0;      // the largest stream rate seen
    int32_t channels = 0;  // the largest stream channel count seen
    uint64_t total = 0;    // bytes kept
};

// Reads every stream to the end into sink; format gets what the header needs.
OggDecodeResult GatherPcm(OggPcmReader& reader, OggPcmSink& sink, OggPcmFormat& format);

}  // namespace Corvalde::Ogg
