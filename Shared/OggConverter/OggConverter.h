// Ogg Vorbis held in memory, decoded into a 16-bit PCM WAV image in memory.
//
// 1. There is one decoder. DecodeOggToWav returns what went wrong and the
//    numbers that say so; ConvertOggToWav keeps only the yes/no answer, and
//    the installer turns the same record into its texts.
// 2. vorbisfile reads the input through memory callbacks that never leave
//    it: a seek lands between 0 and the end inclusive or is refused.
// 3. Every stream of a chained file must have one or two channels, and all
//    decoded data must share one rate and one channel count, which the
//    header takes as the largest seen.
// 4. The PCM total is kept in 64 bits; decoding fails as soon as it passes
//    what a WAV's 32-bit sizes can hold, which also bounds the memory used.
// 5. Output is written only once every stream has decoded: a failure while
//    reading leaves the output buffer as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvalde/Sys/Buffer.h"

namespace Corvalde::Ogg {

// Bytes of the WAV header that precedes the samples.
inline constexpr uint32_t kWavHeaderSize = 44;
// The most PCM bytes a WAV image can hold: header and samples within 2^32 - 1.
inline constexpr uint64_t kMaxPcmBytes = 0xFFFFFFFFull - kWavHeaderSize;
// Bytes asked of each ov_read.
inline constexpr int kReadLength = 8192;

enum class OggFailure : uint8_t {
    kNone,
    kOpen,                  // value: ov_open_callbacks' return
    kNoInfo,                // ov_info gave nothing for the current stream
    kChannels,              // value: the stream's channel count
    kRead,                  // value: ov_read's return
    kTooMuchData,           // the PCM total passed kMaxPcmBytes
    kRateNotConstant,       // value: the piece's rate, other: the header's
    kChannelsNotConstant,   // value: the piece's channels, other: the header's
};

struct OggDecodeResult {
    bool ok = true;
    OggFailure failure = OggFailure::kNone;
    int64_t value = 0;
    int64_t other = 0;
};

// Decodes count bytes of Ogg Vorbis into output as a WAV image.
OggDecodeResult DecodeOggToWav(const void* bytes, std::size_t count, Util::Buffer<0, uint8_t>& output);

// The same decoder, answering only whether it succeeded.
bool ConvertOggToWav(const void* bytes, std::size_t count, Util::Buffer<0, uint8_t>& output);

// Writes the 44-byte header of a 16-bit PCM WAV holding total bytes.
void WriteWavHeader(uint8_t* header, uint32_t rate, uint32_t channels, uint32_t total);

}  // namespace Corvalde::Ogg
