/*
 * Checks the allocation functions: zero filling, sizes of zero, null pointers, and what happens
 * when memory runs out. The checked allocators never return null; on overflow or exhaustion they
 * write a message to stderr and end the process, so those cases run as death tests in a child
 * process.
 */
#include "Corvalde/Sys/Memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "Corvalde/Sys/Debug.h"

namespace Memory = Corvalde::Memory;

TEST(Memory, FreeOfNullDoesNothing)
{
    Memory::Free(nullptr);
    Memory::ContribFree(nullptr);
}

TEST(Memory, OnlyFlagBitZeroZeroFills)
{
    // Dirty the heap first so that a non-zeroed block would likely show it.
    void* dirty = Memory::Allocate(4096, 0, __FILE__, __LINE__, nullptr);
    Memory::Fill(dirty, 4096, 0xAB);
    Memory::Free(dirty);

    // Both values have bit 0 set, so the whole block must be zero. For flag 2 further down the
    // contents are unspecified, and just the pointer is tested.
    for (uint32_t flags : {1u, 3u}) {
        auto* p = static_cast<unsigned char*>(Memory::Allocate(4096, flags, __FILE__, __LINE__, nullptr));
        for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << "flags " << flags << " byte " << i;
        Memory::Free(p);
    }
    void* p = Memory::Allocate(16, 2, __FILE__, __LINE__, nullptr);
    EXPECT_NE(p, nullptr);
    Memory::Free(p);
}

TEST(Memory, FillTakesCountBeforeValue)
{
    char buffer[5] = {0, 0, 0, 0, 0};
    // The order differs from memset. Read the other way round, this call would write 65 bytes into
    // a buffer of 5.
    EXPECT_EQ(Memory::Fill(buffer, 3, 0x41), buffer);
    EXPECT_STREQ(buffer, "AAA");
}

TEST(Memory, ReallocToZeroSizeGivesValidBlock)
{
    void* a = Memory::Allocate(0, 0, __FILE__, __LINE__, nullptr);
    ASSERT_NE(a, nullptr);
    // The C library's realloc may free the block and return null for size 0; here the result must
    // be a real block that the caller frees.
    void* b = Memory::Realloc(Memory::Malloc(64, __FILE__, __LINE__), 0, __FILE__, __LINE__);
    ASSERT_NE(b, nullptr);
    Memory::Free(a);
    Memory::Free(b);
}

TEST(Memory, ReallocKeepsContentsAndAcceptsNull)
{
    auto* p = static_cast<char*>(Memory::Realloc(nullptr, 4, __FILE__, __LINE__));
    std::memcpy(p, "abc", 4);
    // Growing from 4 bytes to 1 MiB will probably move the block, so the contents have to be
    // copied along.
    p = static_cast<char*>(Memory::Reallocate(p, 1 << 20, 0, __FILE__, __LINE__, "t"));
    EXPECT_STREQ(p, "abc");
    Memory::Free(p);
}

TEST(Memory, CallocZeroFillsTheFullProduct)
{
    auto* p = static_cast<unsigned char*>(Memory::Calloc(1000, 1000, __FILE__, __LINE__));
    // Steps of 997 sample 1004 of the million bytes and end at 999991, so the last byte gets a
    // check of its own.
    for (std::size_t i = 0; i < 1000000; i += 997) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(p[999999], 0);
    Memory::Free(p);
}

using MemoryDeathTest = testing::Test;

TEST(MemoryDeathTest, CallocOverflowStopsWithOutOfMemory)
{
    // The product is 2^64 + 2^32, which wraps to 2^32 in 64 bits. Without an overflow check this
    // could return a block far smaller than asked for.
    EXPECT_DEATH(Memory::Calloc(std::size_t{1} << 32, (std::size_t{1} << 32) + 1, __FILE__, __LINE__),
                 "^Out of memory$");
    EXPECT_DEATH(Memory::Calloc(std::numeric_limits<std::size_t>::max(), 2, __FILE__, __LINE__),
                 "Out of memory");
}

TEST(MemoryDeathTest, ExhaustionStopsWithOutOfMemory)
{
    // Far beyond any address space: malloc refuses at once.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
    // No anchor at the start: a sanitizer may warn on the line before.
    EXPECT_DEATH(Memory::Allocate(huge, 0, __FILE__, __LINE__, nullptr), "Out of memory$");
    EXPECT_DEATH(Memory::Reallocate(nullptr, huge, 0, __FILE__, __LINE__, nullptr), "Out of memory$");
    // The unchecked variant reports the same failure by returning null and leaves the decision to
    // the caller.
    EXPECT_EQ(Memory::AllocateUnchecked(huge), nullptr);
}

// The handler is called directly first, then reached through operator new. It is installed inside
// the death statement, so only the child process is affected.
TEST(MemoryDeathTest, NewHandlerStopsWithOutOfMemory)
{
    EXPECT_DEATH(Memory::OutOfMemoryHandler(), "^Out of memory$");
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's operator new never calls the new-handler.
    EXPECT_DEATH(
        {
            std::set_new_handler(Memory::OutOfMemoryHandler);
            volatile std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
            char* p = new char[huge];
            p[0] = 1;
        },
        "^Out of memory$");
#endif
}

TEST(MemoryDeathTest, HaltWithNullWritesNothingAndAborts)
{
    EXPECT_EXIT(Corvalde::Debug::Halt(nullptr), testing::KilledBySignal(SIGABRT), "^$");
    // The message must come out exactly as given, without an added newline.
    EXPECT_EXIT(Corvalde::Debug::Halt("no newline"), testing::KilledBySignal(SIGABRT), "^no newline$");
}
