// The streaming layer's downloads on nginx, which the harness starts; the
// stored form (C = 65536, no split) is written at start-up below the
// harness's temporary folder.
//
// Streamed read: sequential 1 MiB reads of a 256 MiB streamed file through
// a freshly started layer on an empty container (every block fetched by the
// background threads, digest-checked and stored), against one asynchronous
// bulk GET of the same stored bytes followed by MD5 over each chunk.
// Target: at least 0.6 x the baseline.
//
// Preload amplification: the bytes nginx sends for class-6 preloads of a
// 64 MiB file, divided by 64 MiB (counter "amplification"). Reported only:
// one request per 16 KiB block, each fetching a whole 64 KiB chunk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Hash.h"
#include "Streaming/Manifests.h"
#include "Streaming/StreamingLayer.h"
#include "Support/HttpServers.h"
#include "URL/DownloadURL.h"

namespace {

namespace Streaming = Corvalde::Streaming;
namespace File = Corvalde::File;
namespace URL = Corvalde::URL;

// In the stored form 32 hex digits follow each chunk, so stored chunks lie 65,568 bytes apart. The
// 256 MiB file has 4,096 of them and is 128 KiB longer when stored.
constexpr uint64_t kChunk = 65536;
constexpr uint64_t kStreamSize = uint64_t(256) << 20;
constexpr uint64_t kPreloadSize = uint64_t(64) << 20;
// Divides kStreamSize evenly, so the file is read in 256 full pieces and a shorter count can be
// treated as a failure.
constexpr uint32_t kRead = 1u << 20;

// Writes the content chunk by chunk, each followed by the MD5 of that chunk as text. The last
// chunk may be shorter: a size of 100,000 gives pieces of 65,536 and 34,464 bytes, each with its
// own digest. The seed fixes the content, so every run serves the same bytes.
void WriteStored(const std::string& path, uint64_t size, uint32_t seed)
{
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> chunk(kChunk);
    uint32_t x = seed;
    for (uint64_t done = 0; done < size; done += kChunk) {
        const uint64_t n = std::min(kChunk, size - done);
        // Takes bits 16 to 23 of the generator's state, because the lowest bits of such a
        // generator repeat after very few steps.
        for (uint64_t i = 0; i < n; ++i) chunk[i] = uint8_t((x = x * 1103515245 + 12345) >> 16);
        uint8_t digest[16];
        Corvalde::Hash::MD5::Compute(digest, chunk.data(), n);
        // Room for 32 digits and the terminator; only the digits go into the file.
        char hex[33];
        Corvalde::FormatDigestHex(digest, hex, sizeof hex);
        // The digest text is stored in upper case. The cast matters because toupper is undefined
        // for negative char values.
        for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
        out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
        out.write(hex, 32);
    }
}

struct Servers {
    StreamingTest::HttpHarness harness;
    std::string folder;

    Servers()
    {
        std::string error;
        // Without the server there is nothing to measure, so the whole program ends here instead
        // of reporting errors per benchmark.
        if (!harness.Start(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        // Has to come before the writes, since an ofstream does not create missing folders.
        std::filesystem::create_directories(harness.Root() + "/Data");
        WriteStored(harness.Root() + "/Data/s.bin", kStreamSize, 1);
        WriteStored(harness.Root() + "/Data/p.bin", kPreloadSize, 2);
        // Beside the served root, not below it, so the layer's local files stay apart from those
        // nginx hands out.
        folder = harness.Root() + "/../bench";
    }

    // A fresh base folder with the manifests, no container yet.
    std::string Base(const char* sleep)
    {
        // The path is the same on every call, so the previous layer must be gone before this runs.
        // Removing the folder also discards its container; otherwise the next round would find
        // blocks already present and fetch less.
        const std::string base = folder + "/base";
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base + "/Data");
        // The three manifests form a chain: this one gives the server's address and names
        // files.mfil, which lists the sizes without digests and names t.mfil, which holds the
        // chunk size of each file. Each temporary stream is closed at the end of its statement, so
        // the files are complete before a layer reads them.
        std::ofstream(base + "/Installer.mfil") << "manifest=files.mfil\nversion=2\nserver=main\nlocation="
                                                << harness.Nginx("/") << "\nmaxretry=3\n"
                                                << "serverpath=old-version1-base\npath=\n";
        std::ofstream(base + "/files.mfil") << "version=1\ntransportmanifest=t.mfil\nbgpreloadsleep=" << sleep
                                            << "\nData/s.bin;" << kStreamSize << ";1.0;0;\nData/p.bin;"
                                            << kPreloadSize << ";1.0;0;\n";
        std::ofstream(base + "/t.mfil") << "version=1\nData/s.bin;65536;0;\nData/p.bin;65536;0;\n";
        return base;
    }
};

// Starts nginx and writes both files on the first call only; later benchmarks and repetitions
// share them.
Servers& TheServers()
{
    static Servers servers;
    return servers;
}

// Sends the open through the stack's dispatch, so the layers on it get to handle it. Returns null
// when the dispatch fails, which callers must check.
File::Handle OpenOn(File::Stack& stack, const std::string& path)
{
    File::OperationBlock block{};
    block.code = File::kOpOpen;
    block.path = path.c_str();
    block.mode = File::kModeReadExisting;
    return stack.Dispatch(&block) ? block.handle : nullptr;
}

void CloseOn(File::Stack& stack, File::Handle handle)
{
    File::OperationBlock block{};
    block.code = File::kOpClose;
    block.handle = handle;
    stack.Dispatch(&block);
}

void StreamedRead(benchmark::State& state)
{
    Servers& servers = TheServers();
    std::vector<uint8_t> buffer(kRead);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string base = servers.Base("0");
        // The layer holds on to this stack, so the stack is created first and destroyed last. Heap
        // objects let both be torn down while the timer is paused, not at the end of the scope.
        auto stack = std::make_unique<File::Stack>();
        auto layer = std::make_unique<Streaming::StreamingLayer>(*stack);
        if (!layer->Initialize((base + "/Installer.mfil").c_str(), nullptr, nullptr, base.c_str(), false)) {
            state.SkipWithError("no start-up");
            break;
        }
        File::Handle handle = OpenOn(*stack, base + "/Data/s.bin");
        state.ResumeTiming();
        bool ok = handle != nullptr;
        for (uint64_t at = 0; ok && at < kStreamSize; at += kRead) {
            uint32_t count = kRead;
            ok = File::StackLayer::ReadAt(stack->Top(), handle, buffer.data(), int64_t(at), count) && count == kRead;
        }
        state.PauseTiming();
        if (!ok) state.SkipWithError("read failed");
        // The order matters: the handle is closed while the layers still work, the stack is shut
        // down, and only then do the layer and the stack it was built on go away.
        if (handle != nullptr) CloseOn(*stack, handle);
        stack->Shutdown();
        layer.reset();
        stack.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStreamSize));
}
// One iteration already moves 256 MiB, so the count is fixed and the spread comes from three
// repetitions.
BENCHMARK(StreamedRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// Appends the pieces to a vector it only borrows, so that vector must outlive the download. The
// vector and the result are to be read only after the event has been signalled.
class Collecting : public URL::DownloadCallback {
public:
    explicit Collecting(std::vector<uint8_t>& body) : body_(body) {}
    bool OnData(const void* bytes, uint32_t length) override
    {
        const auto* from = static_cast<const uint8_t*>(bytes);
        body_.insert(body_.end(), from, from + length);
        return true;
    }
    void OnComplete(int32_t code) override
    {
        // Set before the signal, so that the thread woken by it sees the final code.
        result = code;
        event.Signal();
    }
    int32_t result = -1;
    Corvalde::Thread::Event event;

private:
    std::vector<uint8_t>& body_;
};

void BulkGetWithDigests(benchmark::State& state)
{
    const std::string url = TheServers().harness.Nginx("/Data/s.bin");
    std::vector<uint8_t> body;
    // Room for the content and its 4,096 digests, 268,566,528 bytes in all, so that no
    // reallocation is timed.
    body.reserve(kStreamSize + kStreamSize / kChunk * 32);
    for (auto _ : state) {
        body.clear();
        Collecting callback(body);
        if (!URL::DownloadURL(url.c_str(), &callback)) state.SkipWithError("not started");
        callback.event.Wait();
        uint64_t good = 0;
        // Steps over the digest text: chunks start at 0, 65,568, 131,136 and so on. The content is
        // a whole number of chunks, so a full length can be hashed each time.
        for (uint64_t at = 0; at + 32 < body.size(); at += kChunk + 32) {
            uint8_t digest[16];
            Corvalde::Hash::MD5::Compute(digest, body.data() + at, kChunk);
            // Only keeps the hashing from being optimized away; the digests are not compared with
            // the stored ones.
            good += digest[0];
        }
        benchmark::DoNotOptimize(good);
        if (callback.result != 0) state.SkipWithError("failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStreamSize));
}
BENCHMARK(BulkGetWithDigests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// Adds up the fifth field of the log's GET lines whose second field is exactly this path. The log
// covers the whole run, so a caller has to subtract an earlier sum.
uint64_t SentFor(const std::string& log, const std::string& path)
{
    std::istringstream lines(log);
    std::string line;
    uint64_t sent = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string method, uri, range, status, bytes;
        fields >> method >> uri >> range >> status >> bytes;
        if (method == "GET" && uri == path) sent += std::strtoull(bytes.c_str(), nullptr, 10);
    }
    return sent;
}

void PreloadAmplification(benchmark::State& state)
{
    Servers& servers = TheServers();
    double amplification = 0;
    for (auto _ : state) {
        const std::string base = servers.Base("0");
        const uint64_t before = SentFor(servers.harness.RequestsLog(), "/Data/p.bin");
        File::Stack stack;
        Streaming::StreamingLayer layer(stack);
        if (!layer.Initialize((base + "/Installer.mfil").c_str(), nullptr, nullptr, base.c_str(), false)) {
            state.SkipWithError("no start-up");
            break;
        }
        File::Handle handle = OpenOn(stack, base + "/Data/p.bin");
        if (handle == nullptr || !layer.PreloadRange(handle, "p", 0, kPreloadSize, 6, false)) {
            state.SkipWithError("no preload");
            break;
        }
        // The preload runs in the background: this wakes the workers, and the loop below polls
        // until the layer has nothing left to do.
        layer.SignalWork();
        while (!layer.Idle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        CloseOn(stack, handle);
        stack.Shutdown();
        // If each 16 KiB block fetched its stored chunk once, this would be 4 x 65,568 / 65,536,
        // about 4.002, apart from any response headers.
        amplification = double(SentFor(servers.harness.RequestsLog(), "/Data/p.bin") - before) / double(kPreloadSize);
    }
    state.counters["amplification"] = amplification;
}
BENCHMARK(PreloadAmplification)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
