// The archive cipher table, the table keys, the name hashes and the table
// cipher.
//
// The values are our own, made by one generator:
// - The generator is splitmix64 with the seed 0x436F7276616C6465. Output k
//   (k counted from 0) is computed as follows, with all arithmetic modulo
//   2^64:
//     state += 0x9E3779B97F4A7C15; z = state;
//     z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
//     z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
//     output z ^ (z >> 31).
// - Word i of the cipher table (i = 0..1279; group i / 256) is the high 32
//   bits of output i.
// - The hash-table key, the block-table key, the cipher's starting seed S and
//   the addend A are the high 32 bits of outputs 1280, 1281, 1282 and 1283.
//
// These are format constants, not secrets: a file's key derives from its
// name, and every archive this program reads or writes uses the same values.
#include <cstring>

#include "Corvalde/Sys/Hash.h"
#include "Quarry/QpkFormat.h"

namespace Corvalde::Quarry {
namespace {

constexpr uint32_t kCipherWords = 1280;

struct CipherValues {
    uint32_t table[kCipherWords];
    uint32_t hashKey;
    uint32_t blockKey;
    uint32_t seed;
    uint32_t addend;
};

constexpr CipherValues MakeCipherValues()
{
    CipherValues values{};
    uint64_t state = 0x436F7276616C6465ull;
    auto next = [&state]() {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return uint32_t((z ^ (z >> 31)) >> 32);
    };
    for (uint32_t i = 0; i < kCipherWords; ++i) values.table[i] = next();
    values.hashKey = next();
    values.blockKey = next();
    values.seed = next();
    values.addend = next();
    return values;
}

constinit const CipherValues kCipher = MakeCipherValues();

// 'a'-'z' to 'A'-'Z' and '/' to '\'.
constexpr uint8_t HashMap(uint8_t c)
{
    if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 'A');
    if (c == '/') return '\\';
    return c;
}

}  // namespace

const uint32_t* CipherTable() { return kCipher.table; }
uint32_t HashTableKey() { return kCipher.hashKey; }
uint32_t BlockTableKey() { return kCipher.blockKey; }

uint32_t HashName(const char* name, std::size_t length, NameHash type)
{
    const uint32_t* group = kCipher.table + 256 * uint32_t(type);
    uint32_t p = 0x7FED7FED;
    uint32_t q = 0xEEEEEEEE;
    for (std::size_t i = 0; i < length; ++i) {
        uint32_t c = HashMap(uint8_t(name[i]));
        p = group[c] ^ (p + q);
        q = c + p + q + (q << 5) + 3;
    }
    return p;
}

uint32_t HashName(const char* name, NameHash type) { return HashName(name, std::strlen(name), type); }

uint64_t HashNameCheckPair(const char* name, std::size_t length)
{
    return HashName(name, length, NameHash::CheckA) |
           (uint64_t(HashName(name, length, NameHash::CheckB)) << 32);
}

uint32_t FileKeyOfName(const char* name)
{
    const char* last = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\') last = p + 1;
    return HashName(last, NameHash::FileKey);
}

namespace {

template <bool kDecipher>
void RunCipher(void* data, std::size_t size, uint32_t key)
{
    const uint32_t* group4 = kCipher.table + 1024;
    uint8_t* bytes = static_cast<uint8_t*>(data);
    uint32_t k = key;
    uint32_t s = kCipher.seed;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t w = ReadLE32(bytes + i);
        s += group4[k & 0xFF];
        uint32_t other = w ^ (k + s);
        uint32_t plain = kDecipher ? other : w;
        WriteLE32(bytes + i, other);
        k = ((~k << 21) + kCipher.addend) | (k >> 11);
        s = plain + s + (s << 5) + 3;
    }
}

}  // namespace

void DecipherBytes(void* data, std::size_t size, uint32_t key) { RunCipher<true>(data, size, key); }
void EncipherBytes(void* data, std::size_t size, uint32_t key) { RunCipher<false>(data, size, key); }

uint64_t CompactNameKey(const char* name, std::size_t length)
{
    char folded[1024];
    if (length > 1023) length = 1023;
    for (std::size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c == '/') c = '\\';
        folded[i] = c;
    }
    uint32_t primary = 2;
    uint32_t secondary = 1;
    Hash::HashLittle2(folded, length, primary, secondary);
    return primary | (uint64_t(secondary) << 32);
}

}  // namespace Corvalde::Quarry
