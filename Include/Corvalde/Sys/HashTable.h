// An open-addressing table of {64-bit key, 16-byte value} entries, found by
// linear probing from the key's low word.
//
// A key of 0 marks an empty entry; MakeKey never makes one. The entry array
// comes from the C allocator. There is no insert: the one table the system
// keeps stays empty, and an insert must keep this layout and probing order.
#pragma once

#include <cstdint>

namespace Corvalde::Util {

struct HashTable {
    struct Entry {
        uint64_t key;
        uint8_t value[16];
    };

    Entry* entries = nullptr;
    uint32_t used = 0;
    uint32_t capacity = 0;  // a power of two; 0 when there is no array

    // The key of a text (null counts as empty): lookup3 with seeds 2 and 1,
    // the primary hash with its low six bits set as the low word, the
    // secondary hash as the high word.
    static void MakeKey(uint64_t& key, const char* text);

    // True and the entry's index when the key is present.
    bool Find(uint64_t key, uint32_t& index) const;
    // Copies the value of the key's entry into the 16-byte output; false
    // when absent.
    bool Get(uint64_t key, uint8_t* value) const;
    // Empties the table and frees its array.
    void Clear();
};

}  // namespace Corvalde::Util
