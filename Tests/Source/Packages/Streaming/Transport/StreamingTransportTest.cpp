// The range transport against nginx, the fault server and python's plain
// server, over stored forms written by make_stored_form.py.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Hash.h"
#include "Streaming/Manifests.h"
#include "Streaming/Transport.h"
#include "Layer/StreamingLayerFixture.h"
#include "Support/HttpServers.h"

namespace StreamingTest {
namespace {

namespace Transport = Corvalde::Streaming::Transport;
namespace Manifests = Corvalde::Streaming::Manifests;

// Checks how a range of a source file becomes requests on its stored form, and how the answers are
// verified and copied out. The fixture writes a source file, Store() has a script lay it out below
// the web root, and Fetch() asks a server for a range that Slice() cuts from memory for
// comparison. The sizes given to Store() and MakeTransport() must agree, since the client works
// out stored positions from them. Tests that compare an error text empty the error chain first,
// because NewestFetchError() reads whatever the chain holds.
Manifests::TransportItem MakeTransport(int32_t chunk, int32_t split)
{
    Manifests::TransportItem item("t");
    // md5Size counts the data bytes in front of each digest and splitSize the source bytes held by
    // one part file. A split of 0 means a single file without a part number.
    item.md5Size = chunk;
    item.splitSize = split;
    return item;
}

std::vector<uint8_t> Bytes(uint64_t size, uint32_t seed) { return Pattern(size, seed); }

std::string NewestFetchError()
{
    std::vector<const Corvalde::Error::Record*> found;
    // With no record of the range fetch the result is empty, so a comparison fails instead of
    // front() reading an empty vector.
    if (!Corvalde::Error::FindByModule(Corvalde::Error::GetChain(), Corvalde::Error::kModuleStreamingRangeFetch,
                                       found))
        return std::string();
    return found.front()->text;
}

TEST(StreamingTransportParts, PartListsAndStoredRanges)
{
    struct Case {
        const char* what;
        int32_t chunk, split;
        uint64_t fileSize, offset;
        uint32_t length;
        std::vector<Transport::PartRange> parts;
        uint64_t skip;
    };
    // Stored length of a full part: four chunks of 16384 bytes, each followed by 32 digest
    // characters, give 65664.
    const uint64_t r = 65536 + 32 * 4;  // a split of 65536 with C = 16384
    // A stored chunk takes 16384 + 32 = 16416 bytes, and requests are widened to whole chunks so
    // that the digests can be checked. For offset 20000 that means chunk 1, stored at 16416 to
    // 32831, with 20000 - 16384 = 3616 leading bytes to skip. The last chunk of a 20000-byte file
    // has 3616 data bytes, so it ends at 16416 + 3616 + 32 - 1 = 20063.
    const std::vector<Case> cases = {
        {"no transport item", 0, 0, 100000, 5000, 7000, {{"u", 5000, 11999}}, 0},
        {"one chunk and its digest", 16384, 0, 100000, 16384, 16384, {{"u", 16416, 32831}}, 0},
        {"the short last chunk", 16384, 0, 20000, 16384, 3616, {{"u", 16416, 20063}}, 0},
        {"inside a chunk", 16384, 0, 100000, 20000, 100, {{"u", 16416, 32831}}, 20000 - 16384},
        {"part 3 into part 4", 16384, 65536, 1 << 20, 3 * 65536 + 49152, 32768,
         {{"u.3", 3 * 16416, r - 1}, {"u.4", 0, 16415}}, 0},
        {"over three parts", 16384, 65536, 1 << 20, 65536 + 49152, 65536 + 32768,
         {{"u.1", 3 * 16416, r - 1}, {"u.2", 0, r - 1}, {"u.3", 0, 16415}}, 0},
        {"inside one part", 16384, 65536, 1 << 20, 2 * 65536 + 16384, 16384, {{"u.2", 16416, 32831}}, 0},
    };
    for (const Case& c : cases) {
        const Manifests::TransportItem item = MakeTransport(c.chunk, c.split);
        // Starts at a value no case expects, so a part list that leaves skip unset is noticed.
        uint64_t skip = 99;
        const auto parts = Transport::MakePartList("u", c.chunk > 0 ? &item : nullptr, c.fileSize, c.offset,
                                                   c.length, skip);
        // Must end the test on a mismatch, because the loop indexes the expected list by the size
        // of the actual one.
        ASSERT_EQ(parts.size(), c.parts.size()) << c.what;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].url, c.parts[i].url) << c.what;
            EXPECT_EQ(parts[i].first, c.parts[i].first) << c.what << " part " << i;
            EXPECT_EQ(parts[i].last, c.parts[i].last) << c.what << " part " << i;
        }
        EXPECT_EQ(skip, c.skip) << c.what;
    }
}

TEST(StreamingTransportParts, DigestTextMustBeHexadecimal)
{
    const std::vector<uint8_t> data = Bytes(100, 1);
    uint8_t digest[16];
    Corvalde::Hash::MD5::Compute(digest, data.data(), data.size());
    char hex[33];
    Corvalde::FormatDigestHex(digest, hex, sizeof hex);
    // The stored form of one short chunk: 100 data bytes and 32 hexadecimal characters, without
    // the terminator that takes the 33rd place in hex.
    std::vector<uint8_t> stored(data);
    stored.insert(stored.end(), hex, hex + 32);
    std::vector<uint8_t> out;
    EXPECT_TRUE(Transport::VerifyDigests(stored.data(), stored.size(), 16384, out));
    EXPECT_EQ(out, data);
    // A zero digest text read as zeros must not pass for one of zeros.
    std::vector<uint8_t> bad(data);
    const std::string zeros(32, 'z');
    bad.insert(bad.end(), zeros.begin(), zeros.end());
    out.clear();
    EXPECT_FALSE(Transport::VerifyDigests(bad.data(), bad.size(), 16384, out));
}

class StreamingTransportTest : public HttpServers {
protected:
    // Five whole chunks of 65536 and a last one of 777 bytes. With a split of 131072 this makes
    // three parts, the third holding one whole chunk and the short one.
    static constexpr uint64_t kSize = 5 * 65536 + 777;

    void SetUp() override
    {
        HttpServers::SetUp();
        // A fatal failure in the base SetUp() returns from that function alone, so it has to be
        // looked for before the servers are used.
        if (HasFatalFailure()) return;
        Corvalde::Error::SetChain(nullptr);
        source = Bytes(kSize, 7);
        sourcePath = servers.Root() + "/../src-f.bin";
        std::ofstream(sourcePath, std::ios::binary)
            .write(reinterpret_cast<const char*>(source.data()), std::streamsize(source.size()));
        Transport::SetRangeTimeoutForTesting(3000);
    }

    // The time-out is not part of the fixture and would otherwise stay at 3 seconds for later
    // tests.
    void TearDown() override { Transport::SetRangeTimeoutForTesting(10000); }

    // Writes the stored form of the source as Data/f.bin below the web root.
    void Store(int32_t chunk, int32_t split, const std::string& extra = "")
    {
        const std::string command = std::string(STREAMING_TEST_PYTHON3) + " " + STREAMING_MAKE_STORED_FORM +
                                    " --chunk " + std::to_string(chunk) + " --split " + std::to_string(split) +
                                    " --location http://unused/ " + extra + " --out-server " + servers.Root() +
                                    " --out-manifest " + servers.Root() + "/../manifests " + sourcePath;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // Either the single file or the numbered parts exist, depending on split, so renames of
        // absent names are expected to fail. A rename replaces the file of an earlier Store(),
        // which lets a test store several forms in turn.
        std::error_code ignored;
        std::filesystem::rename(servers.Root() + "/Data/src-f.bin", servers.Root() + "/Data/f.bin", ignored);
        for (int n = 0; n < 64; ++n)
            std::filesystem::rename(servers.Root() + "/Data/src-f.bin." + std::to_string(n),
                                    servers.Root() + "/Data/f.bin." + std::to_string(n), ignored);
    }

    bool Fetch(const std::string& url, const Manifests::TransportItem* item, uint64_t offset, uint32_t length,
               std::vector<uint8_t>& out, int32_t retries = 3)
    {
        // Zeroing the buffer keeps bytes of an earlier fetch from passing for the result of this
        // one.
        out.assign(length, 0);
        Transport::RangeFetch fetch;
        fetch.url = url;
        fetch.transport = item;
        fetch.retryCount = retries;
        fetch.buffer = out.data();
        fetch.fileSize = kSize;
        fetch.offset = offset;
        fetch.length = length;
        return Transport::FetchRange(fetch);
    }

    // The range must lie within the source; offset + length may equal its size, as for the last
    // 777 bytes.
    std::vector<uint8_t> Slice(uint64_t offset, uint32_t length) const
    {
        return std::vector<uint8_t>(source.begin() + long(offset), source.begin() + long(offset + length));
    }

    uint32_t CountLog(const std::string& needle) const
    {
        const std::string log = servers.RequestsLog();
        uint32_t n = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }

    std::vector<uint8_t> source;
    std::string sourcePath;
};

TEST_F(StreamingTransportTest, RangesOfTheStoredFormInEitherCase)
{
    for (const bool lower : {false, true}) {
        Store(65536, 131072, lower ? "--lower-hex" : "");
        const Manifests::TransportItem item = MakeTransport(65536, 131072);
        std::vector<uint8_t> out;
        // Within a chunk, across parts 0 and 1, the short last chunk, and
        // over three parts.
        const struct {
            uint64_t offset;
            uint32_t length;
        } ranges[] = {{100, 5000}, {131072 - 16384, 32768}, {5 * 65536, 777}, {65536, 4 * 65536}};
        // The second range starts at 114688 and takes 16384 bytes from each of parts 0 and 1. The
        // fourth covers 65536 to 327679: the second chunk of part 0, all of part 1 and the first
        // chunk of part 2.
        for (const auto& range : ranges) {
            ASSERT_TRUE(Fetch(servers.Nginx("/Data/f.bin"), &item, range.offset, range.length, out))
                << range.offset << " " << NewestFetchError();
            EXPECT_EQ(out, Slice(range.offset, range.length)) << range.offset;
        }
    }
    // A stored chunk is 65536 + 32 = 65568 bytes, so these are the second chunk of part 0 and the
    // first of part 1, both needed by the second range.
    EXPECT_GE(CountLog("GET /Data/f.bin.0 \"bytes=65568-131135\""), 1u);
    EXPECT_GE(CountLog("GET /Data/f.bin.1 \"bytes=0-65567\""), 1u);
    EXPECT_EQ(CountLog("GET /Data/f.bin \""), 0u);  // split files are only asked by part
}

TEST_F(StreamingTransportTest, BadDigestsFailAfterTheRetryCount)
{
    const Manifests::TransportItem item = MakeTransport(65536, 0);
    for (const char* corruption : {"--corrupt-digest 1", "--corrupt-data 1"}) {
        Store(65536, 0, corruption);
        // The log keeps growing over both rounds, so attempts are counted from here. The 16384
        // bytes asked for still cost the whole of chunk 1 with its digest.
        const uint32_t before = CountLog("GET /Data/f.bin \"bytes=65568-131135\"");
        std::vector<uint8_t> out;
        Corvalde::Error::SetChain(nullptr);
        EXPECT_FALSE(Fetch(servers.Nginx("/Data/f.bin"), &item, 65536, 16384, out, 3)) << corruption;
        EXPECT_EQ(NewestFetchError(), servers.Nginx("/Data/f.bin") + " - MD5 check failed") << corruption;
        // nginx logs a request after answering it: the last line may come
        // a moment after the fetch has returned.
        uint32_t attempts = 0;
        for (int i = 0; i < 100 && (attempts = CountLog("GET /Data/f.bin \"bytes=65568-131135\"") - before) < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The retry count is the total number of attempts, not the number that follow the first.
        EXPECT_EQ(attempts, 3u) << corruption;
        // Chunk 0 is sound.
        EXPECT_TRUE(Fetch(servers.Nginx("/Data/f.bin"), &item, 0, 65536, out)) << corruption;
        EXPECT_EQ(out, Slice(0, 65536));
    }
}

TEST_F(StreamingTransportTest, AnswersThatAreNotTheRangeFail)
{
    Store(65536, 0);
    const Manifests::TransportItem item = MakeTransport(65536, 0);
    std::vector<uint8_t> out;
    const struct {
        std::string url;
        const char* reason;
    } cases[] = {
        {servers.Nginx("/Data/missing.bin"), "DownloadURL failed - File not found"},
        {servers.Plain("/Data/f.bin"), "DownloadURL failed - range not honoured"},
        {servers.Fault("/wrong-range/Data/f.bin"), "DownloadURL failed - range not honoured"},
        {"ftp://127.0.0.1/Data/f.bin", nullptr},
    };
    for (const auto& c : cases) {
        Corvalde::Error::SetChain(nullptr);
        // The range is chunk 1 of a longer file, so a whole-file answer with status 200 is no
        // substitute for it.
        EXPECT_FALSE(Fetch(c.url, &item, 65536, 16384, out, 2)) << c.url;
        if (c.reason != nullptr) {
            EXPECT_EQ(NewestFetchError(), c.url + " - " + c.reason);
        }
    }
    // A server that ignores Range is good for a range that is the whole
    // resource.
    Store(65536 * 8, 0);
    // A chunk of 524288 bytes is larger than the source, so the stored form is one chunk with one
    // digest, 328457 + 32 bytes, and the widened range is the complete resource.
    const Manifests::TransportItem whole = MakeTransport(65536 * 8, 0);
    EXPECT_TRUE(Fetch(servers.Plain("/Data/f.bin"), &whole, 0, uint32_t(kSize), out)) << NewestFetchError();
    EXPECT_EQ(out, source);
}

TEST_F(StreamingTransportTest, AnOverlongAnswerIsCutToTheRange)
{
    Store(65536, 0);
    const Manifests::TransportItem item = MakeTransport(65536, 0);
    std::vector<uint8_t> out;
    // The 100 bytes past chunk 1 bring in chunk 2, so 2 * 65568 = 131136 stored bytes are due.
    // What the server sends beyond them must not disturb the result.
    ASSERT_TRUE(Fetch(servers.Fault("/overlong/Data/f.bin"), &item, 65536, 65536 + 100, out)) << NewestFetchError();
    EXPECT_EQ(out, Slice(65536, 65536 + 100));
}

TEST_F(StreamingTransportTest, ACancelledFetchStopsAStalledTransfer)
{
    std::atomic<bool> stop{false};
    std::vector<uint8_t> out(16384);
    Transport::RangeFetch fetch;
    fetch.url = servers.Fault("/stall-all/Data/f.bin");
    fetch.retryCount = 5;
    fetch.buffer = out.data();
    fetch.fileSize = kSize;
    fetch.length = 16384;
    fetch.stop = &stop;
    // The delay gives the transfer time to reach the stall, so that the flag is raised during it
    // and not before the start.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    // A non-fatal check, so that the join below is reached; destroying a thread that is still
    // joinable would terminate the program.
    EXPECT_FALSE(Transport::FetchRange(fetch));
    canceller.join();
    // Well below five attempts of the 3-s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(StreamingTransportLocal, InsideTheBaseDirectoryOnly)
{
    // mkdtemp replaces the X characters in place, so the string must be writable and is turned
    // into a path only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvalde-local-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    std::filesystem::create_directories(folder / "base" / "Data");
    const std::vector<uint8_t> bytes = Bytes(50000, 3);
    for (const char* name : {"base/Data/l.bin", "outside.bin"})
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    Corvalde::File::Stack stack;
    std::vector<uint8_t> out(1000);
    Transport::RangeFetch fetch;
    fetch.lower = stack.Top();
    fetch.baseDirectory = (folder / "base").string();
    fetch.buffer = out.data();
    fetch.fileSize = bytes.size();
    fetch.offset = 40000;
    fetch.length = 1000;
    // The upper-case scheme must be accepted like the lower-case one used below.
    fetch.url = "FILE://" + (folder / "base/Data/l.bin").string();
    EXPECT_TRUE(Transport::FetchRange(fetch));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 40000));
    // The second and third paths begin with the base directory as text but resolve to a file
    // outside it, so comparing prefixes would not be enough.
    for (const std::string& path : {(folder / "outside.bin").string(), (folder / "base/../outside.bin").string(),
                                    (folder / "base/Data/../../outside.bin").string()}) {
        fetch.url = "file://" + path;
        EXPECT_FALSE(Transport::FetchRange(fetch)) << path;
    }
    // 49500 + 1000 = 50500 exceeds the 50000 bytes of the file; the fetch must fail rather than
    // deliver the 500 bytes that exist.
    fetch.offset = 49500;  // past the end
    fetch.url = "file://" + (folder / "base/Data/l.bin").string();
    EXPECT_FALSE(Transport::FetchRange(fetch));
    stack.Shutdown();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace StreamingTest
