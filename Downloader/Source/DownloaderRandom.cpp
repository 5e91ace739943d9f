/*
 * Draws 64-bit numbers from one locked engine and reduces each to the range its caller wants.
 * Because the functions share that engine, a repeatable run needs the same seed and the same order
 * of calls. Calls with an empty range or list return early and do not advance it.
 */
#include "DownloaderRandom.h"

#include <sys/random.h>

#include <mutex>
#include <random>

namespace Corvalde::Downloader {
namespace {

struct Source {
    std::mutex mutex;
    std::mt19937_64 engine{Seed()};

    static uint64_t Seed()
    {
        uint64_t seed = 0;
        // A failed or short read falls back to random_device, which yields 32 bits.
        if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
            seed = std::random_device{}();
        return seed;
    }
};

// Built on first use, so that static initialisers elsewhere may draw.
Source& TheSource()
{
    static Source source;
    return source;
}

uint64_t Draw()
{
    Source& source = TheSource();
    std::lock_guard<std::mutex> lock(source.mutex);
    return source.engine();
}

}  // namespace

uint32_t RandomBelow(uint32_t n)
{
    if (n == 0) return 0;
    // 64 random bits reduced mod a 32-bit n: the bias is below 2^-32.
    return static_cast<uint32_t>(Draw() % n);
}

int32_t RandomInRange(int32_t lo, int32_t hi)
{
    if (hi <= lo) return lo;
    // Widened before subtracting, as the span can exceed int32_t. For lo -2 and hi 3 it is 5,
    // giving -2 to 2; hi itself is never returned.
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo);
    return static_cast<int32_t>(lo + static_cast<int64_t>(Draw() % span));
}

uint32_t RandomElement(const std::vector<uint32_t>& list)
{
    if (list.empty()) return 0;
    return list[static_cast<std::size_t>(Draw() % list.size())];
}

std::vector<uint32_t> MakeIndexList(uint32_t n)
{
    std::vector<uint32_t> list(n);
    for (uint32_t i = 0; i < n; ++i) list[i] = i;
    return list;
}

void Shuffle(std::vector<uint32_t>& list)
{
    // Fisher-Yates from the end: j may equal i - 1, so an element can stay in place.
    for (std::size_t i = list.size(); i > 1; --i) {
        const std::size_t j = static_cast<std::size_t>(Draw() % i);
        std::swap(list[i - 1], list[j]);
    }
}

void RandomBytes(uint8_t* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(RandomBelow(256));
}

void SeedRandomForTesting(uint64_t seed)
{
    Source& source = TheSource();
    std::lock_guard<std::mutex> lock(source.mutex);
    source.engine.seed(seed);
}

}  // namespace Corvalde::Downloader
