// The downloader's one random source: a process-wide generator under a
// mutex, seeded from the kernel at first use. The callers' formulas stay
// those of rand(): RandomBelow(n) stands for rand() mod n. Tests seed it to
// make a run repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Corvalde::Downloader {

// A uniform value in [0, n); 0 when n is 0.
uint32_t RandomBelow(uint32_t n);
// lo + r mod (hi - lo); hi must be greater than lo (lo when it is not).
int32_t RandomInRange(int32_t lo, int32_t hi);
// The element at r mod size; the list must not be empty (0 when it is).
uint32_t RandomElement(const std::vector<uint32_t>& list);
// 0, 1, ..., n - 1.
std::vector<uint32_t> MakeIndexList(uint32_t n);
// A uniform permutation in place.
void Shuffle(std::vector<uint32_t>& list);
// Random bytes from the same source.
void RandomBytes(uint8_t* out, std::size_t count);

void SeedRandomForTesting(uint64_t seed);

}  // namespace Corvalde::Downloader
