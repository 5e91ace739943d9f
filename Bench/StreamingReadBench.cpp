// Reads of a streamed file through the streaming layer, against pread of
// the container's own bytes on the same descriptor, warm cache.
//
// At start-up a 256 MiB item is made fully present in its container by
// fill-in writes from a reference file, through a layer on a private stack
// over the POSIX layer.
//
// - 1 MiB sequential reads, one thread: target at least 0.85 x pread.
// - 16 KiB random reads, 1 and 4 threads: target at least 0.7 x pread.
// - GetPathType of a path no manifest names, through the layer, against
//   the same call on a stack without it: target at least 0.8 x.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Streaming/Manifests.h"
#include "Streaming/StreamingLayer.h"
#include "Support/StackCalls.h"

namespace {

namespace File = Corvalde::File;
namespace Streaming = Corvalde::Streaming;
namespace Manifests = Corvalde::Streaming::Manifests;
namespace Calls = StreamingTest::StackCalls;

// A multiple of kSequential, so the sequential loops wrap to 0 exactly at the end and no read
// crosses it.
constexpr uint64_t kSize = uint64_t(256) << 20;
constexpr uint32_t kSequential = 1u << 20;
constexpr uint32_t kRandom = 16u << 10;

// The state all benchmarks here share: one stack with the streaming layer, one without it, and a
// single handle that stays open for the whole run and is used by every thread.
struct Setup {
    std::filesystem::path folder;
    std::unique_ptr<File::Stack> stack;
    std::unique_ptr<Streaming::StreamingLayer> layer;
    std::unique_ptr<File::Stack> plain;
    File::Handle handle = nullptr;
    std::string item;
    std::string unnamed;
    std::vector<uint64_t> offsets;  // of the blocks in the container, in file order

    Setup()
    {
        // mkdtemp replaces the X characters in place, so the string has to be writable and holds
        // the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalde-streambench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
        folder = pattern;
        std::filesystem::create_directories(folder / "Data");
        const std::filesystem::path manifest = folder / "Installer.mfil";
        std::ofstream(manifest) << "version=1\nData/big.bin;" << kSize << ";1.0;0;\n";
        // The manifests are global state: they are read and linked before the layer starts, and
        // destroyed after it. This one names no server, so the reads depend on the blocks written
        // below.
        if (!Manifests::ReadTopLevel(manifest.c_str(), folder.c_str())) std::exit(1);
        Manifests::Get().LinkItems();
        stack = std::make_unique<File::Stack>();
        layer = std::make_unique<Streaming::StreamingLayer>(*stack);
        if (!layer->StartStorage() || !layer->Push()) std::exit(1);
        plain = std::make_unique<File::Stack>();
        item = (folder / "Data/big.bin").string();
        unnamed = (folder / "Data/other.bin").string();
        // Exists on disk but is missing from the manifest, so both path type benchmarks ask about
        // a real file.
        std::ofstream(unnamed) << "x";
        if (!Calls::Open(*stack, item, File::kModeReadExisting, handle)) std::exit(1);
        std::vector<uint8_t> block(Streaming::kStreamingBlockSize);
        std::mt19937_64 random(5);
        // Relies on kSize being a multiple of the block size; otherwise the last write would run
        // past the item's end. The fixed seed gives the same content on every run.
        for (uint64_t at = 0; at < kSize; at += block.size()) {
            for (uint8_t& b : block) b = uint8_t(random());
            if (!Calls::WriteAt(*stack, handle, block.data(), at, uint32_t(block.size()), 0x80)) std::exit(1);
        }
        // Done after the fill, once every block has its place in the container. Pread indexes this
        // list without a check, so it needs an entry for each block and a layout that no longer
        // changes.
        Streaming::StreamRecord* record = layer->StateOf(handle)->record;
        Streaming::BlockEntry entry{};
        for (std::size_t i = 0; layer->GetBlock(record, i, entry); ++i) offsets.push_back(entry.containerOffset);
    }
    // Undoes the constructor from the top down: the handle, the stack, the layer, then the
    // manifests the layer was started with. The folder goes last, when its files are no longer in
    // use.
    ~Setup()
    {
        Calls::Close(*stack, handle);
        stack->Shutdown();
        layer.reset();
        plain->Shutdown();
        Manifests::Destroy();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // pread of the container's bytes of a file range, block by block.
    bool Pread(uint8_t* out, uint64_t offset, uint32_t length) const
    {
        // Neighbouring blocks of the file need not be neighbours in the container, so each round
        // stops at a block's end. With 16 KiB blocks, 16,384 bytes from offset 20,000 become
        // 12,768 bytes from position 3,616 of block 1 and 3,616 bytes from the start of block 2.
        while (length > 0) {
            const uint64_t index = offset / Streaming::kStreamingBlockSize;
            const uint32_t inside = uint32_t(offset % Streaming::kStreamingBlockSize);
            const uint32_t piece = std::min<uint32_t>(length, Streaming::kStreamingBlockSize - inside);
            // pread takes its own offset and leaves the file position alone, so several threads
            // can share the layer's descriptor. A short read counts as a failure.
            if (::pread(handle->descriptor, out, piece, off_t(offsets[index] + inside)) != ssize_t(piece)) return false;
            out += piece;
            offset += piece;
            length -= piece;
        }
        return true;
    }
};

// The first caller builds everything, ahead of its timing loop; the language makes other threads
// arriving meanwhile wait until it is finished.
Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

void BM_LayerSequential(benchmark::State& state)
{
    Setup& s = TheSetup();
    std::vector<uint8_t> buffer(kSequential);
    uint64_t at = 0;
    for (auto _ : state) {
        // Set again every round, because the call reports the bytes it read through the same
        // variable.
        uint32_t count = kSequential;
        if (!Calls::ReadAt(*s.stack, s.handle, buffer.data(), at, count, 0) || count != kSequential)
            state.SkipWithError("read failed");
        at = (at + kSequential) % kSize;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSequential);
}
BENCHMARK(BM_LayerSequential)->UseRealTime();

void BM_PreadSequential(benchmark::State& state)
{
    Setup& s = TheSetup();
    std::vector<uint8_t> buffer(kSequential);
    uint64_t at = 0;
    // Same offsets and piece size as the layer's loop, so the two rates differ only in how the
    // bytes are reached.
    for (auto _ : state) {
        if (!s.Pread(buffer.data(), at, kSequential)) state.SkipWithError("pread failed");
        at = (at + kSequential) % kSize;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSequential);
}
BENCHMARK(BM_PreadSequential)->UseRealTime();

void BM_LayerRandom(benchmark::State& state)
{
    Setup& s = TheSetup();
    std::vector<uint8_t> buffer(kRandom);
    // Each thread gets its own sequence of offsets. BM_PreadRandom uses the same seeds, so both
    // benchmarks start from the same positions.
    std::mt19937_64 random(uint64_t(state.thread_index()) + 1);
    for (auto _ : state) {
        // Keeps the whole read inside the file. Offsets are not aligned, so most reads touch more
        // than one block when blocks are 16 KiB.
        const uint64_t at = random() % (kSize - kRandom);
        uint32_t count = kRandom;
        if (!Calls::ReadAt(*s.stack, s.handle, buffer.data(), at, count, 0) || count != kRandom)
            state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRandom);
}
// With four threads the rate has to come from elapsed time, as CPU time adds up over the threads.
BENCHMARK(BM_LayerRandom)->Threads(1)->Threads(4)->UseRealTime();

void BM_PreadRandom(benchmark::State& state)
{
    Setup& s = TheSetup();
    std::vector<uint8_t> buffer(kRandom);
    std::mt19937_64 random(uint64_t(state.thread_index()) + 1);
    for (auto _ : state) {
        const uint64_t at = random() % (kSize - kRandom);
        if (!s.Pread(buffer.data(), at, kRandom)) state.SkipWithError("pread failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRandom);
}
BENCHMARK(BM_PreadRandom)->Threads(1)->Threads(4)->UseRealTime();

void BM_PathTypeThroughLayer(benchmark::State& state)
{
    Setup& s = TheSetup();
    for (auto _ : state) benchmark::DoNotOptimize(Calls::PathType(*s.stack, s.unnamed));
}
BENCHMARK(BM_PathTypeThroughLayer)->UseRealTime();

// Asks for the same path as the benchmark above, so the difference between them is what the layer
// adds to a lookup it has no entry for.
void BM_PathTypeWithoutLayer(benchmark::State& state)
{
    Setup& s = TheSetup();
    for (auto _ : state) benchmark::DoNotOptimize(Calls::PathType(*s.plain, s.unnamed));
}
BENCHMARK(BM_PathTypeWithoutLayer)->UseRealTime();

}  // namespace
