/*
 * Tests a buffer that keeps up to N elements in its own storage and moves to a heap block beyond
 * that. The tests cross that limit in both directions and use a known byte sequence to see that
 * leading elements survive each move. N of zero is covered separately, since it has no inline
 * storage and represents emptiness by a null pointer. Oversized counts must end the process, and
 * the last test covers the overlapping copy in the same library.
 */
#include "Corvalde/Sys/Buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

using Corvalde::Util::Buffer;

namespace {

// Writes i * 7 + 1 cut to a byte, for example 260 becomes 4 at index 37. Neighbouring elements
// differ, so a shifted copy is noticed.
template <std::size_t N>
void FillSequence(Buffer<N>& b)
{
    for (uint32_t i = 0; i < b.size; ++i) b.data[i] = static_cast<unsigned char>(i * 7 + 1);
}

// The count is separate from b.size because after growth only the old leading elements are
// defined.
template <std::size_t N>
bool HoldsSequence(const Buffer<N>& b, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (b.data[i] != static_cast<unsigned char>(i * 7 + 1)) return false;
    return true;
}

}  // namespace

TEST(Buffer, DefaultIsSizeOneInlineOrEmptyHeapArray)
{
    Buffer<16> small;
    EXPECT_EQ(small.size, 1u);
    EXPECT_EQ(small.data, small.storage);

    // No inline storage to point at: an empty heap array.
    Buffer<0> heap;
    EXPECT_EQ(heap.size, 0u);
    EXPECT_EQ(heap.data, nullptr);
    Buffer<0, uint16_t> wide;
    EXPECT_EQ(wide.data, nullptr);
}

TEST(Buffer, AllocateChoosesInlineUpToN)
{
    Buffer<4096> b;
    b.Allocate(4096);
    EXPECT_TRUE(b.IsInline());
    EXPECT_EQ(b.size, 4096u);
    // One element past N is the first count that needs the heap.
    b.Allocate(4097);
    EXPECT_FALSE(b.IsInline());
    EXPECT_EQ(b.size, 4097u);
    // A second allocation over a held heap block frees it (the leak checker
    // of the sanitizer build sees the difference).
    b.Allocate(9000);
    EXPECT_FALSE(b.IsInline());
    b.Allocate(10);
    EXPECT_TRUE(b.IsInline());
}

TEST(Buffer, ZeroInlineAllocateGivesNullForZero)
{
    Buffer<0> b;
    b.Allocate(0);
    EXPECT_EQ(b.data, nullptr);
    b.Allocate(100);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.size, 100u);
    b.Allocate(200);  // frees the first block
    EXPECT_EQ(b.size, 200u);
    b.Allocate(0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
}

TEST(Buffer, ResizeKeepsLeadingElementsAcrossInlineAndHeap)
{
    Buffer<4096> b;
    b.Allocate(5000);
    FillSequence(b);
    // Going from 5000 to 100 crosses back under the limit, so the elements must be copied inline
    // before the heap block is released.
    b.Resize(100);
    EXPECT_TRUE(b.IsInline());
    EXPECT_EQ(b.size, 100u);
    EXPECT_TRUE(HoldsSequence(b, 100));

    // Inline to inline changes only the size.
    b.Resize(4000);
    EXPECT_TRUE(b.IsInline());
    EXPECT_TRUE(HoldsSequence(b, 100));

    b.Resize(8000);
    EXPECT_FALSE(b.IsInline());
    EXPECT_TRUE(HoldsSequence(b, 100));
    // The whole 8000 elements are refilled because only the first 100 were known after growing.
    FillSequence(b);
    unsigned char* block = b.data;
    b.Resize(8000);  // same size over the heap: the block stays
    EXPECT_EQ(b.data, block);
    // 6000 is smaller but still above 4096, so the data must remain on the heap.
    b.Resize(6000);
    EXPECT_FALSE(b.IsInline());
    EXPECT_TRUE(HoldsSequence(b, 6000));
}

TEST(Buffer, ZeroInlineResize)
{
    Buffer<0> b;
    b.Resize(64);
    ASSERT_NE(b.data, nullptr);
    FillSequence(b);
    unsigned char* block = b.data;
    b.Resize(64);
    EXPECT_EQ(b.data, block);
    b.Resize(1000);
    EXPECT_EQ(b.size, 1000u);
    EXPECT_TRUE(HoldsSequence(b, 64));
    // SetSize lowers the count from 1000 to 10 and the leading elements stay readable.
    b.SetSize(10);
    EXPECT_EQ(b.size, 10u);
    EXPECT_TRUE(HoldsSequence(b, 10));
    b.Resize(0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
}

TEST(Buffer, WideElementsCountElementsNotBytes)
{
    Buffer<0, uint16_t> b;
    b.Allocate(3);
    b.data[0] = 0x1234;
    // Element 2 starts at byte 4, so a resize that copied three bytes instead of three elements
    // would lose it.
    b.data[2] = 0xBEEF;
    b.Resize(5);
    EXPECT_EQ(b.data[0], 0x1234);
    EXPECT_EQ(b.data[2], 0xBEEF);

    struct Pair {
        uint64_t a, b;
    };
    // One 16-byte element fits inline, so the limit counts elements here too. Field b sits in the
    // second half of the element and shows that the whole of it was copied.
    Buffer<1, Pair> pairs;
    pairs.Resize(1);
    EXPECT_TRUE(pairs.IsInline());
    pairs.data[0] = {1, 2};
    pairs.Resize(3);
    EXPECT_FALSE(pairs.IsInline());
    EXPECT_EQ(pairs.data[0].b, 2u);
}

TEST(Buffer, AssignStringInlineUpToItsNul)
{
    Buffer<300> b;
    // 299 characters plus the NUL fill the 300 inline bytes exactly; one more character below
    // gives size 301 and forces the heap.
    std::string fits(299, 'a');
    b.AssignString(fits.c_str());
    EXPECT_TRUE(b.IsInline());
    EXPECT_EQ(b.size, 300u);
    EXPECT_EQ(fits, reinterpret_cast<const char*>(b.data));

    std::string longer(300, 'b');
    b.AssignString(longer.c_str());
    EXPECT_FALSE(b.IsInline());
    EXPECT_EQ(b.size, 301u);
    EXPECT_EQ(longer, reinterpret_cast<const char*>(b.data));

    // A null string is stored as an empty one: a single zero byte, back in inline storage.
    b.AssignString(nullptr);
    EXPECT_TRUE(b.IsInline());
    EXPECT_EQ(b.size, 1u);
    EXPECT_EQ(b.data[0], 0);
}

TEST(BufferDeathTest, CountsBeyondThirtyTwoBitsStop)
{
    // This is 2^32, which would become 0 if it were narrowed to the 32-bit size unchecked. Both
    // Allocate and Resize must stop first.
    constexpr std::size_t tooMany = std::size_t{std::numeric_limits<uint32_t>::max()} + 1;
    EXPECT_DEATH(
        {
            Buffer<0> b;
            b.Allocate(tooMany);
        },
        "Out of memory");
    EXPECT_DEATH(
        {
            Buffer<16> b;
            b.Resize(tooMany);
        },
        "Out of memory");
}

TEST(MemoryCopy, OverlappingRangesInBothDirections)
{
    unsigned char bytes[16];
    std::iota(bytes, bytes + 16, 0);
    // The destination lies one byte above the source, so a plain front-to-back copy would spread
    // the first 0 over the range. Byte 11 is outside the copy and keeps its value.
    EXPECT_EQ(Corvalde::Memory::Copy(bytes + 1, bytes, 10), bytes + 1);
    const unsigned char up[] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11};
    EXPECT_EQ(0, std::memcmp(bytes, up, sizeof up));

    std::iota(bytes, bytes + 16, 0);
    // Here the destination lies below the source: bytes 0 to 9 become 3 to 12, and the untouched
    // tail still reads 10, 11, 12.
    Corvalde::Memory::Copy(bytes, bytes + 3, 10);
    const unsigned char down[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10, 11, 12};
    EXPECT_EQ(0, std::memcmp(bytes, down, sizeof down));

    unsigned char other[4] = {};
    Corvalde::Memory::Copy(other, bytes, 4);
    EXPECT_EQ(other[3], 6);
    EXPECT_EQ(Corvalde::Memory::Copy(nullptr, nullptr, 0), nullptr);
}
