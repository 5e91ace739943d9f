#include "OggConverter/OggConverter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "OggConverter/OggDecoder.h"

namespace Ogg = Corvalde::Ogg;
using Ogg::OggFailure;
using Bytes = std::vector<uint8_t>;
using WavBuffer = Corvalde::Util::Buffer<0, uint8_t>;

namespace {

// The Ogg set, written before these tests by repack_fixtures.py ogg.
Bytes Fixture(const std::string& name)
{
    std::ifstream in(std::string(OGG_FIXTURE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Little32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
uint16_t Little16(const uint8_t* at)
{
    return uint16_t(at[0] | at[1] << 8);
}

// The header Python's wave module writes for 16-bit PCM.
Bytes PythonWaveHeader(uint32_t rate, uint16_t channels, uint32_t total)
{
    Bytes h(44);
    auto put32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(v >> (8 * i));
    };
    auto put16 = [&](std::size_t at, uint16_t v) {
        h[at] = uint8_t(v);
        h[at + 1] = uint8_t(v >> 8);
    };
    std::memcpy(&h[0], "RIFF", 4);
    put32(4, 36 + total);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, rate);
    put32(28, rate * channels * 2);
    put16(32, uint16_t(channels * 2));
    put16(34, 16);
    std::memcpy(&h[36], "data", 4);
    put32(40, total);
    return h;
}

struct GoodCase {
    const char* name;
    uint16_t channels;
    uint32_t rate;
};

// Each stream decodes to exactly what Debian's oggdec makes of it, behind
// the header Python writes for that format.
TEST(OggWavConvert, StreamsMatchTheReferenceDecoder)
{
    const GoodCase cases[] = {
        {"mono22050", 1, 22050}, {"stereo44100", 2, 44100}, {"chained", 2, 44100}, {"silent", 2, 44100}};
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ogg = Fixture(std::string(c.name) + ".ogg");
        const Bytes raw = Fixture(std::string(c.name) + ".raw");
        WavBuffer wav;
        ASSERT_TRUE(Ogg::ConvertOggToWav(ogg.data(), ogg.size(), wav));
        ASSERT_EQ(wav.size, raw.size() + 44);
        EXPECT_EQ(Bytes(wav.data, wav.data + 44), PythonWaveHeader(c.rate, c.channels, uint32_t(raw.size())));
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), wav.data + 44));
    }
}

TEST(OggWavConvert, MonoHeaderHasTwoBytesPerFrame)
{
    const Bytes ogg = Fixture("mono22050.ogg");
    WavBuffer wav;
    ASSERT_TRUE(Ogg::ConvertOggToWav(ogg.data(), ogg.size(), wav));
    EXPECT_EQ(Little16(wav.data + 22), 1);
    EXPECT_EQ(Little32(wav.data + 24), 22050u);
    EXPECT_EQ(Little32(wav.data + 28), 44100u);
    EXPECT_EQ(Little16(wav.data + 32), 2);
    EXPECT_EQ(Little16(wav.data + 34), 16);
}

struct BadCase {
    const char* name;
    Bytes bytes;
    OggFailure failure;
    int64_t value;
    int64_t other;
};

// Every failure leaves the output as it was and names the numbers its text
// needs.
TEST(OggWavConvert, BadStreamsFailWithTheirNumbers)
{
    Bytes text(4096);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("not an ogg stream\n"[i % 18]);
    Bytes truncatedHeaders = Fixture("stereo44100.ogg");
    truncatedHeaders.resize(100);
    const BadCase cases[] = {
        {"six", Fixture("six.ogg"), OggFailure::kChannels, 6, 0},
        {"mixed", Fixture("mixed.ogg"), OggFailure::kRateNotConstant, 22050, 44100},
        {"empty", Bytes{}, OggFailure::kOpen, -132, 0},  // OV_ENOTVORBIS
        {"text", text, OggFailure::kOpen, -132, 0},
        {"cut in its headers", truncatedHeaders, OggFailure::kOpen, 0, 0},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        WavBuffer wav;
        wav.Allocate(3);
        std::memcpy(wav.data, "old", 3);
        const Ogg::OggDecodeResult result = Ogg::DecodeOggToWav(c.bytes.data(), c.bytes.size(), wav);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failure, c.failure);
        if (c.value != 0) {
            EXPECT_EQ(result.value, c.value);
        }
        EXPECT_EQ(result.other, c.other);
        ASSERT_EQ(wav.size, 3u);
        EXPECT_EQ(std::memcmp(wav.data, "old", 3), 0);
        EXPECT_FALSE(Ogg::ConvertOggToWav(c.bytes.data(), c.bytes.size(), wav));
    }
}

// Debian's libvorbisfile 1.3.7 loses a few bytes of its serial number list
// when it opens some cut chained files (a bare C program over the library
// does the same); allocations made while this lives are left out of the
// leak check of the sanitizer build.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));
struct LeakCheckPaused {
    LeakCheckPaused()
    {
        if (__lsan_disable != nullptr) __lsan_disable();
    }
    ~LeakCheckPaused()
    {
        if (__lsan_enable != nullptr) __lsan_enable();
    }
};

// Any prefix of a good stream either decodes or fails cleanly, never reads
// past its end (the sanitizer build sees that).
TEST(OggWavConvert, PrefixesOfAStreamNeverReadPastTheirEnd)
{
    const Bytes ogg = Fixture("chained.ogg");
    const LeakCheckPaused paused;
    for (std::size_t cut = 0; cut < ogg.size(); cut += 997) {
        Bytes prefix(ogg.begin(), ogg.begin() + std::ptrdiff_t(cut));
        prefix.shrink_to_fit();
        WavBuffer wav;
        const Ogg::OggDecodeResult result = Ogg::DecodeOggToWav(prefix.data(), prefix.size(), wav);
        if (result.ok) {
            ASSERT_GE(wav.size, 44u);
            EXPECT_EQ(Little32(wav.data + 40), wav.size - 44);
        }
    }
}

struct SeekCase {
    uint64_t size;
    uint64_t cursor;
    int64_t offset;
    int origin;
    int expected;
    uint64_t cursorAfter;
};

TEST(OggWavSource, SeekLandsInsideTheInputOrIsRefused)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const SeekCase cases[] = {
        {100, 10, 40, SEEK_SET, 0, 40},
        {100, 10, 100, SEEK_SET, 0, 100},  // the end itself
        {100, 10, 101, SEEK_SET, -1, 10},
        {100, 10, -1, SEEK_SET, -1, 10},
        {100, 10, 5, SEEK_CUR, 0, 15},
        {100, 10, -10, SEEK_CUR, 0, 0},
        {100, 10, -11, SEEK_CUR, -1, 10},
        {100, 10, 0, SEEK_END, 0, 100},
        {100, 10, -100, SEEK_END, 0, 0},
        {100, 10, 1, SEEK_END, -1, 10},
        // High bits count: no wrap-around to a small position.
        {100, 10, (int64_t(1) << 32) + 5, SEEK_SET, -1, 10},
        {100, 10, -(int64_t(1) << 32) + 5, SEEK_CUR, -1, 10},
        {100, 10, kMax, SEEK_END, -1, 10},
        {100, 10, kMin, SEEK_CUR, -1, 10},
        {0, 0, 0, SEEK_END, 0, 0},
        {100, 10, 50, 7, 0, 10},  // an unknown origin stays put
    };
    for (const SeekCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.cursor << " " << c.offset << "@" << c.origin);
        Ogg::OggMemorySource source;
        source.m_size = c.size;
        source.m_cursor = c.cursor;
        EXPECT_EQ(Ogg::OggSourceSeek(&source, c.offset, c.origin), c.expected);
        EXPECT_EQ(source.m_cursor, c.cursorAfter);
        EXPECT_EQ(Ogg::OggSourceTell(&source), long(c.cursorAfter));
    }
}

struct ReadCase {
    uint64_t cursor;
    std::size_t elementSize;
    std::size_t count;
    std::size_t elements;  // returned
    uint64_t cursorAfter;
};

TEST(OggWavSource, ReadCopiesWholeElementsOfWhatIsLeft)
{
    const Bytes input = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const ReadCase cases[] = {
        {0, 1, 4, 4, 4},
        {8, 1, 4, 2, 10},
        {10, 1, 4, 0, 10},
        {5, 2, 10, 2, 9},  // five bytes left: two whole pairs
        {0, 0, 4, 0, 0},
        {0, 1, 0, 0, 0},
        {0, 4, std::numeric_limits<std::size_t>::max(), 2, 8},  // no overflow in size x count
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cursor << " " << c.elementSize << "x" << c.count);
        Ogg::OggMemorySource source;
        source.bytes = input.data();
        source.m_size = input.size();
        source.m_cursor = c.cursor;
        Bytes out(16, 0xEE);
        EXPECT_EQ(Ogg::OggSourceRead(out.data(), c.elementSize, c.count, &source), c.elements);
        EXPECT_EQ(source.m_cursor, c.cursorAfter);
        const std::size_t copied = c.elements * c.elementSize;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::ptrdiff_t(copied),
                               input.begin() + std::ptrdiff_t(c.cursor)));
        EXPECT_EQ(out[copied], 0xEE);
    }
    EXPECT_EQ(Ogg::OggSourceClose(nullptr), 0);
}

// Stands in for vorbisfile: a list of streams, each {rate, channels,
// reads}, where a read of n delivers n bytes (or fails with n < 0). Reads
// past the list end the data.
class FakeReader : public Ogg::OggPcmReader {
public:
    struct Stream {
        int64_t rate;
        int32_t channels;
        std::vector<long> reads;
    };
    explicit FakeReader(std::vector<Stream> streams) : streams(std::move(streams)) {}

    bool Info(int64_t& rate, int32_t& channels) override
    {
        ++infos;
        if (noInfo) return false;
        const Stream& s = streams[stream < streams.size() ? stream : streams.size() - 1];
        rate = s.rate;
        channels = s.channels;
        return true;
    }
    long Read(uint8_t* buffer, int length) override
    {
        ++reads;
        while (stream < streams.size() && next >= streams[stream].reads.size()) {
            ++stream;
            next = 0;
        }
        if (stream >= streams.size()) return 0;
        const long n = streams[stream].reads[next++];
        if (n > 0) std::memset(buffer, int(reads), std::size_t(n < length ? n : length));
        return n;
    }

    std::vector<Stream> streams;
    std::size_t stream = 0;
    std::size_t next = 0;
    bool noInfo = false;
    int infos = 0;
    int reads = 0;
};

// Keeps only a count, so that totals near 4 GiB cost no memory.
class CountingSink : public Ogg::OggPcmSink {
public:
    uint8_t* Room(std::size_t length) override
    {
        EXPECT_LE(length, sizeof room);
        return room;
    }
    void Keep(int64_t, int32_t, std::size_t count) override
    {
        kept += count;
        ++pieces;
    }
    uint8_t room[Ogg::kReadLength];
    uint64_t kept = 0;
    uint64_t pieces = 0;
};

// A reader that delivers full reads up to exactly limit bytes, then a last
// read of extra bytes.
class LongReader : public Ogg::OggPcmReader {
public:
    LongReader(uint64_t limit, long extra) : left(limit), extra(extra) {}
    bool Info(int64_t& rate, int32_t& channels) override
    {
        rate = 44100;
        channels = 2;
        return true;
    }
    long Read(uint8_t*, int length) override
    {
        if (left == 0) {
            const long last = extra;
            extra = 0;
            return last;
        }
        const long n = left < uint64_t(length) ? long(left) : length;
        left -= uint64_t(n);
        return n;
    }
    uint64_t left;
    long extra;
};

// The total is kept in 64 bits: exactly the WAV limit still decodes, one
// byte more fails before that byte is kept.
TEST(OggWavGather, TotalStopsAtTheWavLimit)
{
    {
        LongReader reader(Ogg::kMaxPcmBytes, 0);
        CountingSink sink;
        Ogg::OggPcmFormat format;
        const Ogg::OggDecodeResult result = Ogg::GatherPcm(reader, sink, format);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(format.total, Ogg::kMaxPcmBytes);
        EXPECT_EQ(sink.kept, Ogg::kMaxPcmBytes);
    }
    {
        LongReader reader(Ogg::kMaxPcmBytes, 1);
        CountingSink sink;
        Ogg::OggPcmFormat format;
        const Ogg::OggDecodeResult result = Ogg::GatherPcm(reader, sink, format);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failure, OggFailure::kTooMuchData);
        EXPECT_EQ(sink.kept, Ogg::kMaxPcmBytes);
    }
    // 4 GiB - 44 is where "total + 44" would wrap in 32 bits.
    EXPECT_EQ(Ogg::kMaxPcmBytes + Ogg::kWavHeaderSize, 0xFFFFFFFFull);
}

TEST(OggWavGather, EachStreamIsCheckedBeforeItsRead)
{
    struct Case {
        const char* name;
        std::vector<FakeReader::Stream> streams;
        bool noInfo;
        OggFailure failure;
        int64_t value;
        int reads;  // reads made before the outcome
        int64_t rate;
        int32_t channels;
        uint64_t total;
    };
    const Case cases[] = {
        {"two streams", {{22050, 1, {100, 8192}}, {44100, 2, {7}}}, false, OggFailure::kNone, 0, 4, 44100, 2, 8299},
        {"nothing", {{8000, 1, {}}}, false, OggFailure::kNone, 0, 1, 8000, 1, 0},
        {"six channels first", {{44100, 6, {100}}}, false, OggFailure::kChannels, 6, 0, 0, 0, 0},
        // The first read of a new stream still goes out under the old one's
        // numbers, as with vorbisfile; its own are checked before the next.
        {"no channels later", {{44100, 2, {100}}, {44100, 0, {100}}}, false, OggFailure::kChannels, 0, 2, 44100, 2,
         200},
        {"read fails", {{44100, 2, {100, -3, 100}}}, false, OggFailure::kRead, -3, 2, 44100, 2, 100},
        {"no info", {{44100, 2, {100}}}, true, OggFailure::kNoInfo, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader(c.streams);
        reader.noInfo = c.noInfo;
        CountingSink sink;
        Ogg::OggPcmFormat format;
        const Ogg::OggDecodeResult result = Ogg::GatherPcm(reader, sink, format);
        EXPECT_EQ(result.ok, c.failure == OggFailure::kNone);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.value, c.value);
        EXPECT_EQ(reader.reads, c.reads);
        EXPECT_EQ(format.rate, c.rate);
        EXPECT_EQ(format.channels, c.channels);
        EXPECT_EQ(format.total, c.total);
        EXPECT_EQ(sink.kept, c.total);
    }
}

}  // namespace
