// The downloader's URL escape and Base64 encoder against plain lookup-table
// versions written here, on 1 MiB of random bytes. Both baselines give the
// same output (checked once at start-up). Target: each at least 0.5 x its
// baseline in bytes per second; the point is that neither allocates per
// byte.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "DownloaderUtil.h"

namespace {

namespace DL = Corvalde::Downloader;

// 2^20 is 3 x 349525 + 1, so the Base64 runs also take the one-byte tail, which ends in two '='
// signs.
constexpr std::size_t kSize = 1 << 20;

// A function-local static, filled on the first call, so kSameOutput can already use it while
// globals are still being initialised.
const std::vector<uint8_t>& Input()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out(kSize);
        // The fixed seed gives the same bytes in every run, so figures from different runs are for
        // the same input.
        std::mt19937 rng(45);
        for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
        return out;
    }();
    return bytes;
}

// One table lookup per byte, into a buffer sized once.
std::string TableEscape(const uint8_t* bytes, std::size_t n)
{
    // Indexed by the byte value, so no range test is needed. The kept characters must match those
    // of DL::UrlEscape, or the start-up check ends the program.
    static const auto kKeep = [] {
        std::array<bool, 256> keep{};
        for (int c = 0; c < 256; ++c)
            keep[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-' || c == '/';
        return keep;
    }();
    static const char kHex[] = "0123456789ABCDEF";
    // Three characters per byte is the worst case, so the loop writes without bounds checks; the
    // final resize cuts the string to what was used.
    std::string out(n * 3, '\0');
    char* p = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t c = bytes[i];
        if (kKeep[c]) {
            *p++ = static_cast<char>(c);
        } else {
            *p++ = '%';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

// Returns the length without the closing zero byte, so `out` needs 4 characters for every started
// group of 3 bytes, plus one.
std::size_t TableBase64(const uint8_t* bytes, std::size_t n, char* out)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char* p = out;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes. "Man" is 0x4D616E,
        // giving 19, 22, 5, 46 and so "TWFu". The top index needs no mask, as v stays below 2^24.
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[v >> 12 & 63];
        *p++ = kAlphabet[v >> 6 & 63];
        *p++ = kAlphabet[v & 63];
    }
    // One or two bytes are left, and missing ones count as zero bits: "M" alone gives 19 and 16,
    // then padding, so "TQ==".
    if (i < n) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | (i + 1 < n ? uint32_t(bytes[i + 1]) << 8 : 0);
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[v >> 12 & 63];
        *p++ = i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
        *p++ = '=';
    }
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

// The outputs agree before anything is measured.
const bool kSameOutput = [] {
    const auto& in = Input();
    // Both buffers start zeroed, so a == b also compares the bytes after the text. The && chain
    // reaches that comparison only after both encoders have run.
    std::vector<char> a(kSize / 3 * 4 + 16), b(a.size());
    const bool same = DL::UrlEscape(in.data(), in.size()) == TableEscape(in.data(), in.size()) &&
                      DL::Base64Encode(in.data(), in.size(), a.data(), a.size()) == TableBase64(in.data(), in.size(), b.data()) &&
                      a == b;
    // Runs before main, so a mismatch ends the program before any benchmark starts.
    if (!same) {
        std::fprintf(stderr, "the baselines disagree with the library\n");
        std::exit(1);
    }
    return same;
}();

void BM_UrlEscape(benchmark::State& state)
{
    const auto& in = Input();
    for (auto _ : state) benchmark::DoNotOptimize(DL::UrlEscape(in.data(), in.size()));
    // Counts input bytes, not the longer escaped output, as the other benchmarks here do, so the
    // rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_UrlEscape)->Unit(benchmark::kMillisecond);

void BM_UrlEscapeTable(benchmark::State& state)
{
    const auto& in = Input();
    // Each pass includes allocating, zero-filling and freeing the 3 MiB result string.
    for (auto _ : state) benchmark::DoNotOptimize(TableEscape(in.data(), in.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_UrlEscapeTable)->Unit(benchmark::kMillisecond);

void BM_Base64Encode(benchmark::State& state)
{
    const auto& in = Input();
    // Allocated outside the loop, so only the encoding is timed. 349525 x 4 + 16 = 1398116 bytes
    // hold the 1398104 characters and the closing zero.
    std::vector<char> out(kSize / 3 * 4 + 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(DL::Base64Encode(in.data(), in.size(), out.data(), out.size()));
        // DoNotOptimize covers only the returned length; this makes the compiler treat the text
        // written to `out` as used too.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

void BM_Base64EncodeTable(benchmark::State& state)
{
    const auto& in = Input();
    std::vector<char> out(kSize / 3 * 4 + 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(TableBase64(in.data(), in.size(), out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_Base64EncodeTable)->Unit(benchmark::kMillisecond);

}  // namespace
