// Block codec speed against the zlib calls it wraps, measured in one run:
// Decompress of 4096-byte zlib sectors against uncompress of the same
// streams, and Compress with the list ((0x02, 0)) against deflate called
// directly with the same level, window bits and memory level.
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "Quarry/SComp.h"

namespace {

namespace SComp = System_SComp;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSector = 4096;
constexpr int kSectors = 64;

// Sectors of text, of sparse binary tables and of half-random data.
std::vector<Bytes> MixedSectors()
{
    // The standard fixes the output of mt19937 for a given seed, so each run codes the same
    // sectors.
    std::mt19937 random(12345);
    static const char* const words[] = {"Interface ", "archive ", "texture ", "0.75 ", "\n", "sound/", "model_", "={ "};
    std::vector<Bytes> sectors;
    for (int s = 0; s < kSectors; ++s) {
        Bytes b;
        b.reserve(kSector);
        while (b.size() < kSector) {
            // The sector number selects the kind of data, giving 22 sectors of text and 21 of each
            // other kind.
            switch (s % 3) {
            case 0: {
                const char* w = words[random() % 8];
                b.insert(b.end(), w, w + std::strlen(w));
                break;
            }
            case 1:
                // About one byte in four is random and the others are zero.
                b.push_back(uint8_t(random() % 4 == 0 ? random() : 0));
                break;
            default:
                // About half the bytes are random; the rest follow a ramp from 0 to 16 that
                // depends on the position.
                b.push_back(uint8_t(random() % 2 == 0 ? random() : b.size() % 17));
                break;
            }
        }
        // A word may run past the sector end, as words are added whole; this cuts the excess.
        b.resize(kSector);
        sectors.push_back(std::move(b));
    }
    return sectors;
}

const std::vector<Bytes>& Sectors()
{
    static const std::vector<Bytes> sectors = MixedSectors();
    return sectors;
}

// The sectors that zlib shrinks, as Compress stores them (method byte first).
const std::vector<Bytes>& ZlibBlocks()
{
    static const std::vector<Bytes> blocks = [] {
        std::vector<Bytes> out;
        const SComp::CompressionPair pair{SComp::kMethodZlib, 0};
        for (const Bytes& s : Sectors()) {
            Bytes block(kSector);
            // Passes the buffer size in and gets the stored size back, so it is set again for
            // every sector.
            uint32_t length = kSector;
            bool flag = false;
            // Only blocks that became smaller are kept, so each one starts with the method byte
            // and has a zlib stream after it. BM_UncompressBaseline relies on that when it skips
            // one byte.
            if (SComp::Compress(block.data(), length, flag, s.data(), kSector, 1, &pair) && length < kSector) {
                block.resize(length);
                out.push_back(std::move(block));
            }
        }
        return out;
    }();
    return blocks;
}

void BM_DecompressZlibSectors(benchmark::State& state)
{
    Bytes out(kSector);
    for (auto _ : state) {
        for (const Bytes& block : ZlibBlocks()) {
            uint32_t length = kSector;
            if (!SComp::Decompress(out.data(), length, block.data(), uint32_t(block.size())))
                state.SkipWithError("Decompress failed");
            benchmark::DoNotOptimize(out.data());
        }
    }
    // Counts the bytes produced, 4,096 per block, and uses the number of kept blocks, which may be
    // below kSectors.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ZlibBlocks().size()) * kSector);
}
BENCHMARK(BM_DecompressZlibSectors);

void BM_UncompressBaseline(benchmark::State& state)
{
    Bytes out(kSector);
    for (auto _ : state) {
        for (const Bytes& block : ZlibBlocks()) {
            uLongf length = kSector;
            // Steps over the method byte to reach the bare zlib stream, hence also the size less
            // one.
            if (uncompress(out.data(), &length, block.data() + 1, uLong(block.size() - 1)) != Z_OK)
                state.SkipWithError("uncompress failed");
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ZlibBlocks().size()) * kSector);
}
BENCHMARK(BM_UncompressBaseline);

void BM_CompressZlibSectors(benchmark::State& state)
{
    Bytes out(kSector);
    const SComp::CompressionPair pair{SComp::kMethodZlib, 0};
    for (auto _ : state) {
        for (const Bytes& s : Sectors()) {
            uint32_t length = kSector;
            bool flag = false;
            SComp::Compress(out.data(), length, flag, s.data(), kSector, 1, &pair);
            benchmark::DoNotOptimize(out.data());
        }
    }
    // Counts input bytes for all 64 sectors, 262,144 per iteration, including any that don't
    // shrink. The deflate baseline counts the same way.
    state.SetBytesProcessed(int64_t(state.iterations()) * kSectors * kSector);
}
BENCHMARK(BM_CompressZlibSectors);

// Level byte 0 is zlib's default level; 4096 bytes take 12 window bits.
void BM_DeflateBaseline(benchmark::State& state)
{
    Bytes out(kSector);
    for (auto _ : state) {
        for (const Bytes& s : Sectors()) {
            // Zeroing the structure leaves the allocator pointers null, which makes zlib use its
            // own default allocator.
            z_stream stream{};
            deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 12, 8, Z_DEFAULT_STRATEGY);
            // next_in isn't a pointer to const in zlib's default declaration; deflate only reads
            // from it.
            stream.next_in = const_cast<Bytef*>(s.data());
            stream.avail_in = kSector;
            stream.next_out = out.data();
            // One byte less than a sector, as Compress also has to fit its method byte. When a
            // stream doesn't fit, deflate stops without finishing and deflateEnd still frees its
            // state.
            stream.avail_out = kSector - 1;
            deflate(&stream, Z_FINISH);
            deflateEnd(&stream);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSectors * kSector);
}
BENCHMARK(BM_DeflateBaseline);

}  // namespace
