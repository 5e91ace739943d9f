/*
 * Looks up values by 64-bit key in an open-addressed table with linear probing, where key 0 marks
 * an empty entry. Text is hashed to a key first and never compared itself.
 */
#include "Corvalde/Sys/HashTable.h"

#include <cstdlib>
#include <cstring>

#include "Corvalde/Sys/Hash.h"

namespace Corvalde::Util {

void HashTable::MakeKey(uint64_t& key, const char* text)
{
    uint32_t primary = 2, secondary = 1;
    Hash::HashLittle2(text, text == nullptr ? 0 : std::strlen(text), primary, secondary);
    // Setting the low bits keeps a text's key from being 0.
    key = uint64_t(secondary) << 32 | (primary | 0x3Fu);
}

// The probe stops after one full round: a full table without the key has no
// empty entry to end it.
bool HashTable::Find(uint64_t key, uint32_t& index) const
{
    if (capacity == 0 || entries == nullptr) return false;
    // Capacity must be a power of two: with 8 entries the probe runs 7, 0, 1.
    const uint32_t mask = capacity - 1;
    uint32_t i = uint32_t(key) & mask;
    for (uint32_t probed = 0; probed < capacity; ++probed, i = (i + 1) & mask) {
        const uint64_t k = entries[i].key;
        if (k == 0) return false;
        if (k == key) {
            index = i;
            return true;
        }
    }
    return false;
}

bool HashTable::Get(uint64_t key, uint8_t* value) const
{
    uint32_t index;
    // On a miss value stays untouched.
    if (!Find(key, index)) return false;
    std::memcpy(value, entries[index].value, sizeof entries[index].value);
    return true;
}

void HashTable::Clear()
{
    for (uint32_t i = 0; i < capacity && entries != nullptr; ++i) entries[i].key = 0;
    used = 0;
    std::free(entries);
    entries = nullptr;
    // Zero capacity makes later lookups miss at once.
    capacity = 0;
}

}  // namespace Corvalde::Util
