// The implode decoder: hand-made streams for each rule and result, and the
// independent test encoder's streams.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImplodeStreamWriter.h"
#include "Quarry/SComp.h"
#include "Support/TestFiles.h"

// Tests the implode decoder through its two callbacks, one that hands it input and one that takes
// its output, and through the in-memory calls in System_SComp. Decode joins the callbacks to a
// byte vector and returns the result code, the collected output and the number of output calls.
// Streams come from ImplodeStreamWriter, or from a Python script that a fixture runs into a
// temporary directory. The expected output is built next to each stream by repeating its literals
// and matches.
extern char** environ;

namespace {

namespace Q = Corvalde::Quarry;
using Bytes = std::vector<uint8_t>;
using Corvalde::Test::ImplodeStreamWriter;

// outputCalls includes a refused call, so a test can tell a refusal from output that was never
// offered.
struct Decoded {
    int result;
    Bytes out;
    int outputCalls;
};

struct ChunkedInput {
    const Bytes* data;
    std::size_t at;
    std::size_t chunk;
};

// Hands out up to chunk bytes from the current position without copying. Once the data is used up
// it returns 0, which is how the decoder learns that the input has ended.
uint32_t NextChunk(void* context, const uint8_t** data)
{
    auto* in = static_cast<ChunkedInput*>(context);
    const std::size_t n = std::min(in->chunk, in->data->size() - in->at);
    *data = in->data->data() + in->at;
    in->at += n;
    return uint32_t(n);
}

struct Sink {
    Bytes out;
    int calls = 0;
    int refuseAtCall = -1;  // 0-based call that is refused
};

int Collect(void* context, const uint8_t* bytes, uint32_t count)
{
    auto* sink = static_cast<Sink*>(context);
    // The call is counted before it is compared, and a refused one returns 1 without keeping its
    // bytes, so out holds only what was accepted earlier.
    if (sink->calls++ == sink->refuseAtCall) return 1;
    sink->out.insert(sink->out.end(), bytes, bytes + count);
    return 0;
}

// By default the whole stream is one chunk and nothing is refused, since the call count starts at
// 0 and cannot equal -1.
Decoded Decode(const Bytes& stream, std::size_t chunk = SIZE_MAX, int refuseAtCall = -1)
{
    ChunkedInput in{&stream, 0, chunk};
    Sink sink;
    sink.refuseAtCall = refuseAtCall;
    const int result = Q::ImplodeDecode(NextChunk, &in, Collect, &sink);
    return {result, sink.out, sink.calls};
}

Bytes Text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

TEST(QuarryImplode, HeaderChecks)
{
    // The first byte may be 0 or 1 and the second 4, 5 or 6. A bad header must stop the decoder
    // before any output call, even an empty one.
    EXPECT_EQ(Decode(Bytes{2, 4, 0xFF}).result, Q::kImplodeBadLiteralFlag);
    EXPECT_TRUE(Decode(Bytes{2, 4, 0xFF}).out.empty());
    EXPECT_EQ(Decode(Bytes{2, 4, 0xFF}).outputCalls, 0);
    for (uint8_t window : {0, 3, 7, 255}) EXPECT_EQ(Decode(Bytes{0, window, 0}).result, Q::kImplodeBadWindowCode);
    // A missing byte in the two-byte header is reported as ended input and not as a bad value.
    EXPECT_EQ(Decode(Bytes{}).result, Q::kImplodeInputEnded);
    EXPECT_EQ(Decode(Bytes{1}).result, Q::kImplodeInputEnded);
}

TEST(QuarryImplode, LiteralsInBothModes)
{
    for (uint32_t mode : {0u, 1u}) {
        ImplodeStreamWriter w(mode, 6);
        Bytes expected;
        // All 256 values are written because mode 1 uses a separate code for each literal, so a
        // wrong entry would show only for its own byte.
        for (int b = 0; b < 256; ++b) {
            w.Literal(uint8_t(b));
            expected.push_back(uint8_t(b));
        }
        w.End();
        const Decoded d = Decode(w.bytes());
        EXPECT_EQ(d.result, Q::kImplodeOk) << mode;
        EXPECT_EQ(d.out, expected) << mode;
    }
}

// The same match under each window code; a length-2 match always takes 2
// low distance bits.
TEST(QuarryImplode, MatchesAndWindowCodes)
{
    for (uint32_t window : {4u, 5u, 6u}) {
        SCOPED_TRACE(window);
        ImplodeStreamWriter w(0, window);
        std::string expected = "abcdefgh";
        for (char c : expected) w.Literal(uint8_t(c));
        auto match = [&](uint32_t length, uint32_t distance) {
            w.Match(length, distance);
            // Copies byte by byte and reads from the growing end, so a match may overlap its own
            // output, as it must in the decoder.
            for (uint32_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - distance]);
        };
        // The eight letters and this match make ten bytes, "abcdefghfg". The following match at
        // distance 10 therefore reaches exactly the first byte.
        match(2, 3);
        match(2, 10);    // length 2 with a distance that needs more than 2 high bits
        match(5, 9);
        match(12, 1);    // overlapping: twelve copies of one byte
        match(518, 20);  // the longest match
        w.End();
        const Decoded d = Decode(w.bytes());
        EXPECT_EQ(d.result, Q::kImplodeOk);
        EXPECT_EQ(std::string(d.out.begin(), d.out.end()), expected);
    }
}

TEST(QuarryImplode, DistanceBeforeTheStart)
{
    ImplodeStreamWriter w(0, 4);
    w.Literal('x');
    w.Literal('y');
    // Only two bytes exist, so distance 3 points one byte before the start.
    w.Match(3, 3);
    const Decoded d = Decode(w.bytes());
    EXPECT_EQ(d.result, Q::kImplodeDistanceTooFar);
    EXPECT_EQ(d.out, Text("xy"));  // what was decoded is still handed out
}

// After the first window flush the same distances reach into the window's
// other end.
TEST(QuarryImplode, DistanceAcrossTheWindowFlush)
{
    ImplodeStreamWriter w(0, 6);
    Bytes expected;
    for (int i = 0; i < 4096; ++i) {
        w.Literal(uint8_t(i * 7));
        expected.push_back(uint8_t(i * 7));
    }
    // With 4096 bytes written, distance 4096 is the very first byte, the farthest the window can
    // reach.
    w.Match(100, 4096);
    w.Match(2, 256);
    w.Match(40, 4000);
    w.End();
    for (uint32_t length : {100u, 2u, 40u}) {
        const std::size_t distance = length == 100 ? 4096 : length == 2 ? 256 : 4000;
        // The start is taken before the copy, while the size still marks the end of the earlier
        // data. The branches above repeat the distances given to the writer.
        const std::size_t start = expected.size() - distance;
        for (uint32_t i = 0; i < length; ++i) expected.push_back(expected[start + i]);
    }
    // The way the input is split must not change the output. Single bytes force a refill at nearly
    // every code; the three matches add 142 bytes after the full window.
    for (std::size_t chunk : {std::size_t(1), std::size_t(7), SIZE_MAX}) {
        const Decoded d = Decode(w.bytes(), chunk);
        EXPECT_EQ(d.result, Q::kImplodeOk) << chunk;
        EXPECT_EQ(d.out, expected) << chunk;
        EXPECT_EQ(d.outputCalls, 2) << chunk;  // one full window, then the rest
    }
}

TEST(QuarryImplode, StreamWithoutTheEndCode)
{
    ImplodeStreamWriter w(1, 5);
    Bytes expected;
    // More than one window of literals, so the decoder has flushed once and still holds 904 bytes
    // when the input ends. Those must be delivered along with the error.
    for (int i = 0; i < 5000; ++i) {
        w.Literal(uint8_t('a' + i % 26));
        expected.push_back(uint8_t('a' + i % 26));
    }
    const Decoded d = Decode(w.bytes());
    EXPECT_EQ(d.result, Q::kImplodeInputEnded);
    EXPECT_EQ(d.out, expected);
}

TEST(QuarryImplode, RefusedOutput)
{
    ImplodeStreamWriter w(0, 4);
    for (int i = 0; i < 5000; ++i) w.Literal(uint8_t(i));
    w.End();
    const Decoded atFlush = Decode(w.bytes(), SIZE_MAX, 0);
    EXPECT_EQ(atFlush.result, Q::kImplodeOutputRefused);
    EXPECT_EQ(atFlush.outputCalls, 1);  // no final hand-over after a refusal
    // Call 0 takes the full window of 4096 bytes, and call 1 offers the last 904 and is refused,
    // so only the first part is kept.
    const Decoded atEnd = Decode(w.bytes(), SIZE_MAX, 1);
    EXPECT_EQ(atEnd.result, Q::kImplodeOutputRefused);
    EXPECT_EQ(atEnd.out.size(), 4096u);
}

// Method 0x08 through the dispatch, which refuses to grow past the expected
// size.
TEST(QuarryImplode, DecompressMethodByte)
{
    ImplodeStreamWriter w(1, 6);
    Bytes expected;
    for (int i = 0; i < 11; ++i) {
        w.Literal(uint8_t(' ' + i));
        expected.push_back(uint8_t(' ' + i));
    }
    for (int m = 0; m < 8; ++m) {
        // Distance 11 repeats the eleven literals, and eight matches of 500 bring the output to
        // 4011 bytes from a short stream.
        w.Match(500, 11);
        for (int i = 0; i < 500; ++i) expected.push_back(expected[expected.size() - 11]);
    }
    w.End();
    Bytes block = {System_SComp::kMethodImplode};
    block.insert(block.end(), w.bytes().begin(), w.bytes().end());
    // A block as long as the expected output would be taken as stored, and the implode decoder
    // would not run.
    ASSERT_LT(block.size(), expected.size());
    Bytes out(expected.size());
    uint32_t length = uint32_t(out.size());
    ASSERT_TRUE(System_SComp::Decompress(out.data(), length, block.data(), uint32_t(block.size())));
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(out, expected);
    // One byte too small: the dispatch must fail and not return a shortened result.
    Bytes small(expected.size() - 1);
    length = uint32_t(small.size());
    EXPECT_FALSE(System_SComp::Decompress(small.data(), length, block.data(), uint32_t(block.size())));
}

// ---------------------------------------------------------------------------
// The independent encoder's streams (python3 from PATH).

int RunProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which stay alive until the child has been waited
    // for. The list must end with a null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // Returns the exit code, or -1 if the child did not exit normally; -1 is also the answer when
    // it could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes ReadBytes(const std::filesystem::path& path)
{
    const std::string text = Corvalde::Test::ReadAll(path);
    return Bytes(text.begin(), text.end());
}

class QuarryImplodeEncoder : public testing::Test {
protected:
    void SetUp() override
    {
        script_ = std::filesystem::path(__FILE__).parent_path() / "implode_encode.py";
        ASSERT_TRUE(std::filesystem::exists(script_)) << script_;
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/quarry-implode-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // dir_ is set only after mkdtemp succeeds, so a SetUp that stopped early leaves nothing to
        // remove.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    void Encode(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {"python3", script_.string()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--out", dir_.string()});
        const int rc = RunProgram(args);
        // Skipping returns from this function alone, so each test asks IsSkipped() before it reads
        // any files.
        if (rc == -1) GTEST_SKIP() << "python3 is not on PATH";
        ASSERT_EQ(rc, 0);
    }

    std::filesystem::path script_;
    std::filesystem::path dir_;
};

TEST_F(QuarryImplodeEncoder, PairsDecode)
{
    Encode({"--seed", "7", "--count", "200"});
    if (IsSkipped()) return;
    for (int n = 0; n < 200; ++n) {
        SCOPED_TRACE(n);
        const Bytes raw = ReadBytes(dir_ / (std::to_string(n) + ".raw"));
        const Bytes stream = ReadBytes(dir_ / (std::to_string(n) + ".imp"));
        ASSERT_FALSE(stream.empty());
        // Every third stream is fed five bytes at a time, which puts refills in the middle of
        // codes.
        const Decoded d = Decode(stream, n % 3 == 0 ? 5 : SIZE_MAX);
        EXPECT_EQ(d.result, Q::kImplodeOk);
        EXPECT_EQ(d.out, raw);
        // The memory form with an exact capacity.
        Bytes out(raw.size());
        // The capacity is the exact raw size, so a decoder that needs even one spare byte would
        // fail here.
        uint32_t length = uint32_t(out.size());
        EXPECT_TRUE(System_SComp::ImplodeDecompress(out.data(), length, stream.data(), uint32_t(stream.size())));
        EXPECT_EQ(length, raw.size());
    }
}

TEST_F(QuarryImplodeEncoder, BrokenStreams)
{
    Encode({"--malformed"});
    if (IsSkipped()) return;
    struct Case {
        const char* name;
        int result;
    };
    for (const Case& c : {Case{"bad-m1", Q::kImplodeBadLiteralFlag}, Case{"bad-m2", Q::kImplodeBadWindowCode},
                          Case{"bad-m3", Q::kImplodeDistanceTooFar}, Case{"bad-2", Q::kImplodeInputEnded}}) {
        SCOPED_TRACE(c.name);
        const Decoded d = Decode(ReadBytes(dir_ / (std::string(c.name) + ".imp")));
        EXPECT_EQ(d.result, c.result);
        if (c.result == Q::kImplodeInputEnded) {
            // Ended input is the one error here with checked output: what was decoded before the
            // cut must still be delivered.
            EXPECT_EQ(d.out, ReadBytes(dir_ / "bad-2.expected"));
        }
    }
}

}  // namespace
