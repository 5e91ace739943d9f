/*
 * Turns Ogg Vorbis bytes in memory into a WAV image in two passes. The first opens vorbisfile over
 * a cursor on the input and pulls PCM piece by piece into one growing block, noting the rate and
 * channel count of each run and the largest of both. The decoder is then cleared, and the second
 * pass allocates the output, writes the header from those maxima and copies the runs behind it,
 * failing on a run that differs from the header. The PCM total is checked before each piece is
 * kept, which lets the header use 32-bit sizes.
 */
#include "OggConverter/OggConverter.h"

#include <cstdio>
#include <cstring>
#include <vector>

// vorbisfile's own static callback sets are never used here.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/Memory.h"
#include "OggConverter/OggDecoder.h"

namespace Corvalde::Ogg {
namespace {

// An assertion text, cut to 23 characters.
struct AssertText {
    // The array travels by value, so building a text needs no allocation. "m_cursor = " takes 11
    // characters, which leaves 12 for the number.
    char text[24];
};
AssertText MakeAssertText(const char* name, int64_t value)
{
    AssertText out{};
    if (std::snprintf(out.text, sizeof out.text, "%s = %lld", name, static_cast<long long>(value)) < 0) {
        out.text[0] = '\0';
    }
    return out;
}

void PutLittle16(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
// Shifting gives the low byte first whatever the host's byte order: 44100 (0xAC44) becomes 44 AC
// 00 00.
void PutLittle32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// vorbisfile over the memory source.
class VorbisFileReader : public OggPcmReader {
public:
    // Keeps only a reference, so the file must stay open for as long as the reader is used.
    explicit VorbisFileReader(OggVorbis_File& file) : file(file) {}

    bool Info(int64_t& rate, int32_t& channels) override
    {
        // -1 asks for the stream being decoded now, which changes along a chained file.
        const vorbis_info* info = ov_info(&file, -1);
        if (info == nullptr) return false;
        rate = info->rate;
        channels = info->channels;
        return true;
    }
    long Read(uint8_t* buffer, int length) override
    {
        int stream = 0;
        // The arguments 0, 2, 1 ask for little-endian, 2-byte, signed samples, the format
        // WriteWavHeader declares. They must change together.
        return ov_read(&file, reinterpret_cast<char*>(buffer), length, 0, 2, 1, &stream);
    }

private:
    OggVorbis_File& file;
};

// Decoded pieces as records over one growing block; neighbours of one rate
// and channel count share a record, so a plain stream has one.
class PcmChunks : public OggPcmSink {
public:
    // Holds an offset rather than a pointer, because growing may move the block.
    struct Chunk {
        int64_t rate;
        int32_t channels;
        std::size_t offset;
        std::size_t length;
    };

    // Compressed Vorbis is roughly a tenth of its PCM, so the first block
    // seldom has to grow more than once or twice.
    explicit PcmChunks(std::size_t inputSize)
        : firstCapacity(inputSize < 8192 ? 65536 : inputSize > kMostEver / 12 ? kMostEver : inputSize * 12)
    {
    }
    ~PcmChunks() override
    {
        if (block != nullptr) Memory::Free(block);
    }
    PcmChunks(const PcmChunks&) = delete;
    PcmChunks& operator=(const PcmChunks&) = delete;

    // The pointer holds only until the next call, which may move the block. Nothing counts as used
    // until Keep, so a read that fails or returns nothing leaves no trace.
    uint8_t* Room(std::size_t length) override
    {
        if (capacity - used < length) Grow(used + length);
        return block + used;
    }
    void Keep(int64_t rate, int32_t channels, std::size_t count) override
    {
        // Pieces lie end to end in the block, so lengthening the last record is enough to take in
        // the new one.
        if (!chunks.empty() && chunks.back().rate == rate && chunks.back().channels == channels) {
            chunks.back().length += count;
        } else {
            chunks.push_back(Chunk{rate, channels, used, count});
        }
        used += count;
    }

    const std::vector<Chunk, Memory::AllocSTL<Chunk>>& List() const { return chunks; }
    const uint8_t* Bytes() const { return block; }

private:
    // Doubles the capacity within the cap. With 65,536 bytes of which 60,000 are used, a request
    // for 8,192 needs 68,192 and gets 131,072.
    void Grow(std::size_t needed)
    {
        std::size_t next = capacity == 0 ? firstCapacity : capacity * 2;
        if (next > kMostEver) next = kMostEver;
        if (next < needed) next = needed;
        block = static_cast<uint8_t*>(Memory::Reallocate(block, next, 0, __FILE__, __LINE__, "OggPcm"));
        capacity = next;
    }

    // Never more than the WAV limit and one read can use.
    static constexpr std::size_t kMostEver = kMaxPcmBytes + kReadLength;

    std::size_t firstCapacity;
    uint8_t* block = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::vector<Chunk, Memory::AllocSTL<Chunk>> chunks;
};

OggDecodeResult Failure(OggFailure failure, int64_t value = 0, int64_t other = 0)
{
    return OggDecodeResult{false, failure, value, other};
}

}  // namespace

// Copies whole elements only and advances the cursor by what was copied: with 10 bytes left, a
// request for 10 elements of 4 gives 2 elements and 8 bytes.
std::size_t OggSourceRead(void* destination, std::size_t size, std::size_t count, void* source)
{
    OggMemorySource& memory = *static_cast<OggMemorySource*>(source);
    if (size == 0 || count == 0) return 0;
    const uint64_t left = memory.m_cursor <= memory.m_size ? memory.m_size - memory.m_cursor : 0;
    // Dividing what is left, instead of multiplying size by count, avoids an overflow; the product
    // below can then not exceed left.
    const uint64_t elements = count < left / size ? count : left / size;
    const int64_t readBytes = static_cast<int64_t>(elements * size);
    CORVALDE_ASSERT_MSG(readBytes >= 0, MakeAssertText("readBytes", readBytes).text);
    CORVALDE_ASSERT_MSG(memory.m_cursor <= memory.m_size,
                        MakeAssertText("m_cursor", static_cast<int64_t>(memory.m_cursor)).text);
    CORVALDE_ASSERT_MSG((memory.m_cursor + static_cast<uint64_t>(readBytes)) <= memory.m_size,
                        MakeAssertText("m_cursor", static_cast<int64_t>(memory.m_cursor)).text);
    if (readBytes > 0) std::memcpy(destination, memory.bytes + memory.m_cursor, static_cast<std::size_t>(readBytes));
    memory.m_cursor += static_cast<uint64_t>(readBytes);
    // fread's contract: whole elements; vorbisfile asks in bytes.
    return static_cast<std::size_t>(elements);
}

// A refused seek leaves the cursor where it was. On 100 bytes, SEEK_END with -10 lands on 90 and
// with 1 is refused.
int OggSourceSeek(void* source, int64_t offset, int origin)
{
    OggMemorySource& memory = *static_cast<OggMemorySource*>(source);
    int64_t base = 0;
    switch (origin) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = static_cast<int64_t>(memory.m_cursor);
        break;
    case SEEK_END:
        base = static_cast<int64_t>(memory.m_size);
        break;
    default:
        return 0;  // an unknown origin stays where it is
    }
    int64_t position = 0;
    if (__builtin_add_overflow(base, offset, &position)) return -1;
    // Position m_size itself is allowed, since seeking to the end and asking for the position is
    // how a reader learns the length. A read there returns 0.
    if (position < 0 || static_cast<uint64_t>(position) > memory.m_size) return -1;
    memory.m_cursor = static_cast<uint64_t>(position);
    return 0;
}

int OggSourceClose(void*)
{
    return 0;  // the caller owns the bytes
}

long OggSourceTell(void* source)
{
    return static_cast<long>(static_cast<OggMemorySource*>(source)->m_cursor);
}

// Runs until a read returns 0, with format holding the maxima and the total so far. After a
// failure format is only partly gathered and must not be used.
OggDecodeResult GatherPcm(OggPcmReader& reader, OggPcmSink& sink, OggPcmFormat& format)
{
    format = OggPcmFormat{};
    for (;;) {
        int64_t rate = 0;
        int32_t channels = 0;
        if (!reader.Info(rate, channels)) return Failure(OggFailure::kNoInfo);
        // Tested before the read, so no data of a stream with another channel count is asked for.
        if (channels != 1 && channels != 2) return Failure(OggFailure::kChannels, channels);
        if (rate > format.rate) format.rate = rate;
        if (channels > format.channels) format.channels = channels;

        uint8_t* room = sink.Room(kReadLength);
        const long n = reader.Read(room, kReadLength);
        // Any negative return ends the decode, including OV_HOLE, which vorbisfile gives for a gap
        // in the data.
        if (n < 0) return Failure(OggFailure::kRead, n);
        if (n == 0) return OggDecodeResult{};
        CORVALDE_ASSERT(n <= kReadLength);
        // Tested before Keep, so the total never passes the limit; the piece that would cross it
        // sits in the spare kReadLength bytes of the block.
        if (format.total + static_cast<uint64_t>(n) > kMaxPcmBytes) return Failure(OggFailure::kTooMuchData);
        sink.Keep(rate, channels, static_cast<std::size_t>(n));
        format.total += static_cast<uint64_t>(n);
    }
}

void WriteWavHeader(uint8_t* header, uint32_t rate, uint32_t channels, uint32_t total)
{
    std::memcpy(header + 0, "RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 44 + total - 8. The largest total gives
    // 4,294,967,287, which still fits.
    PutLittle32(header + 4, total + 36);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    PutLittle32(header + 16, 16);
    PutLittle16(header + 20, 1);
    PutLittle16(header + 22, channels);
    PutLittle32(header + 24, rate);
    // Bytes per second, then bytes per sample frame below: 44100 Hz in stereo gives 176,400 and 4.
    PutLittle32(header + 28, rate * channels * 2);
    PutLittle16(header + 32, channels * 2);
    PutLittle16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    PutLittle32(header + 40, total);
}

OggDecodeResult DecodeOggToWav(const void* bytes, std::size_t count, Util::Buffer<0, uint8_t>& output)
{
    // vorbisfile keeps a pointer to this cursor, so it must live until ov_clear.
    OggMemorySource source;
    source.bytes = static_cast<const uint8_t*>(bytes);
    source.m_size = count;
    const ov_callbacks callbacks{OggSourceRead, OggSourceSeek, OggSourceClose, OggSourceTell};
    OggVorbis_File file;
    const int opened = ov_open_callbacks(&source, &file, nullptr, 0, callbacks);
    if (opened != 0) return Failure(OggFailure::kOpen, opened);

    PcmChunks chunks(count);
    OggPcmFormat format;
    {
        VorbisFileReader reader(file);
        const OggDecodeResult gathered = GatherPcm(reader, chunks, format);
        // Comes before the check so that success and failure both release the decoder. The PCM is
        // already in chunks and needs the file no more.
        ov_clear(&file);
        if (!gathered.ok) return gathered;
    }

    // The total is at most kMaxPcmBytes, so every size below fits 32 bits.
    const uint32_t total = static_cast<uint32_t>(format.total);
    // From here on output is changed, even if a mismatch below makes the call fail. A stream
    // without samples gives the bare header.
    output.Allocate(std::size_t{total} + kWavHeaderSize);
    WriteWavHeader(output.data, static_cast<uint32_t>(format.rate), static_cast<uint32_t>(format.channels), total);
    uint8_t* at = output.data + kWavHeaderSize;
    for (const PcmChunks::Chunk& chunk : chunks.List()) {
        // The header has the largest rate, so any mix shows up here: runs of 44100 and 48000 fail
        // on the first with value 44100 and other 48000.
        if (chunk.rate != format.rate) return Failure(OggFailure::kRateNotConstant, chunk.rate, format.rate);
        if (chunk.channels != format.channels) {
            return Failure(OggFailure::kChannelsNotConstant, chunk.channels, format.channels);
        }
        std::memcpy(at, chunks.Bytes() + chunk.offset, chunk.length);
        at += chunk.length;
    }
    return OggDecodeResult{};
}

// False does not mean output is untouched: a rate or channel mismatch is found after it was
// allocated.
bool ConvertOggToWav(const void* bytes, std::size_t count, Util::Buffer<0, uint8_t>& output)
{
    return DecodeOggToWav(bytes, count, output).ok;
}

}  // namespace Corvalde::Ogg
