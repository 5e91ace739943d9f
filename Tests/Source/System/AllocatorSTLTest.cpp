/*
 * Exercises the allocator through real containers instead of calling it directly. The compile-time
 * checks cover rebinding and equality across element types, then a map, a vector and a string grow
 * large enough that a wrong byte count would damage stored values. The last test asks the
 * allocator for an impossible count and expects the process to end.
 */
#include "Corvalde/Sys/Allocator_STL.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "Corvalde/Sys/String.h"

namespace Memory = Corvalde::Memory;
namespace STL = Corvalde::STL;

static_assert(std::is_same_v<std::allocator_traits<Memory::AllocSTL<char>>::rebind_alloc<int>, Memory::AllocSTL<int>>);
static_assert(Memory::AllocSTL<char>() == Memory::AllocSTL<double>());
static_assert(std::is_same_v<STL::String::allocator_type, Memory::AllocSTL<char>>);

// Map nodes are far larger than one byte per element: an allocator that took
// the element count for the byte count would overflow every node.
TEST(AllocSTL, CaseInsensitiveMapOfManyKeysStaysInItsBlocks)
{
    using Map = std::map<STL::String, int, STL::CaseInsensitive, Memory::AllocSTL<std::pair<const STL::String, int>>>;
    Map map;
    char key[64];
    for (int i = 0; i < 10000; ++i) {
        // Long enough to leave the string's inline storage.
        std::snprintf(key, sizeof key, "Data/Archive-%05d/long-enough-for-the-heap.qpk", i);
        map.emplace(key, i);
    }
    ASSERT_EQ(map.size(), 10000u);
    // A stride of 37 samples the keys, and the changed letter case means a hit needs the
    // case-insensitive comparison.
    for (int i = 0; i < 10000; i += 37) {
        std::snprintf(key, sizeof key, "DATA/archive-%05d/LONG-ENOUGH-FOR-THE-HEAP.QPK", i);
        auto it = map.find(key);
        ASSERT_NE(it, map.end()) << key;
        EXPECT_EQ(it->second, i);
    }
    int expected = 0;
    // Zero padding to five digits makes text order equal numeric order, so iteration must yield 0,
    // 1, 2 and so on.
    for (const auto& [name, value] : map) ASSERT_EQ(value, expected++) << name;
}

TEST(AllocSTL, AllocatesWholeElements)
{
    std::vector<uint64_t, Memory::AllocSTL<uint64_t>> values;
    for (uint64_t i = 0; i < 100000; ++i) values.push_back(i * 3);
    uint64_t sum = 0;
    for (uint64_t v : values) sum += v;
    EXPECT_EQ(sum, 3 * (99999ull * 100000ull / 2));

    STL::String text(5000, 'x');
    text += "end";
    EXPECT_EQ(text.size(), 5003u);
}

using AllocSTLDeathTest = testing::Test;

TEST(AllocSTLDeathTest, ByteSizeOverflowStopsWithOutOfMemory)
{
    Memory::AllocSTL<uint64_t> allocator;
    // A quarter of the largest size_t times eight bytes per element exceeds size_t, so the
    // multiplication must be checked before memory is requested.
    EXPECT_DEATH(allocator.allocate(std::numeric_limits<std::size_t>::max() / 4), "^Out of memory$");
}
