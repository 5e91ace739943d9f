// The hashed key table: keys, probing and clearing.
#include "Corvalde/Sys/HashTable.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Hash.h"

namespace Corvalde::Util {
namespace {

TEST(HashTableKey, IsLookup3WithSeedsTwoAndOne)
{
    for (const char* text : {"", "a", "Data\\Sound\\Music.mp3", "0123456789abcdef0123456789"}) {
        uint32_t p = 2, s = 1;
        Hash::HashLittle2(text, std::strlen(text), p, s);
        uint64_t key = 0;
        HashTable::MakeKey(key, text);
        EXPECT_EQ(uint32_t(key), p | 0x3Fu) << text;
        EXPECT_EQ(uint32_t(key >> 32), s) << text;
        EXPECT_NE(uint32_t(key), 0u);
    }
    uint64_t empty = 0, null = 1;
    HashTable::MakeKey(empty, "");
    HashTable::MakeKey(null, nullptr);
    EXPECT_EQ(null, empty);
}

// A table built by hand, as its owner would fill it.
class HashTableProbe : public testing::Test {
protected:
    void SetUp() override
    {
        table.capacity = 8;
        table.entries = static_cast<HashTable::Entry*>(std::calloc(8, sizeof(HashTable::Entry)));
        ASSERT_NE(table.entries, nullptr);
    }
    void TearDown() override { table.Clear(); }

    // Places the key at the first free slot from its home, as an insert would.
    void Put(uint64_t key, uint8_t fill)
    {
        uint32_t i = uint32_t(key) & (table.capacity - 1);
        while (table.entries[i].key != 0) i = (i + 1) & (table.capacity - 1);
        table.entries[i].key = key;
        std::memset(table.entries[i].value, fill, 16);
        ++table.used;
    }

    HashTable table;
};

TEST_F(HashTableProbe, FindsAlongCollisionsAndWraps)
{
    // All three keys want slot 7; the later two wrap to 0 and 1.
    const uint64_t a = 0x100000007ull, b = 0x200000007ull, c = 0x30000000Full;
    Put(a, 0xA1);
    Put(b, 0xB2);
    Put(c, 0xC3);
    uint32_t index = 99;
    ASSERT_TRUE(table.Find(c, index));
    EXPECT_EQ(index, 1u);
    uint8_t value[16];
    ASSERT_TRUE(table.Get(b, value));
    EXPECT_EQ(value[0], 0xB2);
    EXPECT_EQ(value[15], 0xB2);
    // Same low word as a, different high word: probing stops at slot 2.
    EXPECT_FALSE(table.Find(0x400000007ull, index));
}

TEST_F(HashTableProbe, FullTableWithoutTheKeyEnds)
{
    for (uint64_t k = 1; k <= 8; ++k) Put(k << 32 | k, uint8_t(k));
    uint32_t index;
    EXPECT_FALSE(table.Find(0x900000003ull, index));
    uint8_t value[16];
    EXPECT_FALSE(table.Get(0x900000003ull, value));
    EXPECT_TRUE(table.Find(8ull << 32 | 8, index));
}

TEST_F(HashTableProbe, ClearEmptiesAndFrees)
{
    Put(0x100000001ull, 1);
    table.Clear();
    EXPECT_EQ(table.entries, nullptr);
    EXPECT_EQ(table.used, 0u);
    EXPECT_EQ(table.capacity, 0u);
    uint8_t value[16];
    EXPECT_FALSE(table.Get(0x100000001ull, value));
}

TEST(HashTableEmpty, GetOnNoArrayIsFalse)
{
    HashTable table;
    uint64_t key;
    HashTable::MakeKey(key, "anything");
    uint8_t value[16];
    EXPECT_FALSE(table.Get(key, value));
    table.Clear();
}

}  // namespace
}  // namespace Corvalde::Util
