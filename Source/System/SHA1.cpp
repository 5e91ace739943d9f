// SHA-1 (FIPS 180-1) and the form that keeps a tail of the input back.
//
// The message schedule is expanded in full for each block, and each word is
// cleared as soon as its step has used it, so no message text outlives the
// transform on the stack.
#include "Corvalde/Sys/Hash.h"

#include <cstring>

namespace Corvalde::Hash::SHA1 {
namespace {

// n must lie between 1 and 31, since with 0 the right shift would be by 32, which is undefined.
// The steps use 1, 5 and 30.
inline uint32_t Rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Reading single bytes needs no alignment and gives the same word on any machine: 1, 2, 3, 4
// become 0x01020304.
inline uint32_t LoadBigEndian(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void StoreBigEndian(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Bit by bit, b selects c where it is 1 and d where it is 0.
inline uint32_t Choose(uint32_t b, uint32_t c, uint32_t d)
{
    return d ^ (b & (c ^ d));
}
inline uint32_t Parity(uint32_t b, uint32_t c, uint32_t d)
{
    return b ^ c ^ d;
}
// Each bit takes the value that at least two of the three inputs have.
inline uint32_t Majority(uint32_t b, uint32_t c, uint32_t d)
{
    return (b & c) | (d & (b | c));
}

// One step: uses word t, then clears it.
#define SHA1_STEP(f, k, a, b, c, d, e, t)          \
    do {                                           \
        e += Rotl(a, 5) + f(b, c, d) + (k) + w[t]; \
        w[t] = 0;                                  \
        b = Rotl(b, 30);                           \
    } while (0)

// The variable names rotate instead of the values being moved. After five steps each name is back
// in its place, so the next group can start with a again.
#define SHA1_FIVE(f, k, t)                      \
    do {                                        \
        SHA1_STEP(f, k, a, b, c, d, e, (t));     \
        SHA1_STEP(f, k, e, a, b, c, d, (t) + 1); \
        SHA1_STEP(f, k, d, e, a, b, c, (t) + 2); \
        SHA1_STEP(f, k, c, d, e, a, b, (t) + 3); \
        SHA1_STEP(f, k, b, c, d, e, a, (t) + 4); \
    } while (0)

void Transform(uint32_t state[5], const uint8_t* block)
{
    // All 80 words must exist before the first step runs: a word depends on others up to 16 places
    // back, and the steps clear what they use.
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(block + 4 * t);
    // Unrolled, the expansion stays scalar: the vectorised loop carries its
    // dependency through memory and runs at half the speed.
#pragma GCC unroll 64
    for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    SHA1_FIVE(Choose, 0x5A827999u, 0);
    SHA1_FIVE(Choose, 0x5A827999u, 5);
    SHA1_FIVE(Choose, 0x5A827999u, 10);
    SHA1_FIVE(Choose, 0x5A827999u, 15);
    SHA1_FIVE(Parity, 0x6ED9EBA1u, 20);
    SHA1_FIVE(Parity, 0x6ED9EBA1u, 25);
    SHA1_FIVE(Parity, 0x6ED9EBA1u, 30);
    SHA1_FIVE(Parity, 0x6ED9EBA1u, 35);
    SHA1_FIVE(Majority, 0x8F1BBCDCu, 40);
    SHA1_FIVE(Majority, 0x8F1BBCDCu, 45);
    SHA1_FIVE(Majority, 0x8F1BBCDCu, 50);
    SHA1_FIVE(Majority, 0x8F1BBCDCu, 55);
    SHA1_FIVE(Parity, 0xCA62C1D6u, 60);
    SHA1_FIVE(Parity, 0xCA62C1D6u, 65);
    SHA1_FIVE(Parity, 0xCA62C1D6u, 70);
    SHA1_FIVE(Parity, 0xCA62C1D6u, 75);
    // The schedule escapes here, so its clearing is not dropped as dead stores.
    asm volatile("" : : "r"(w) : "memory");

    // Adding to the old state, not replacing it, chains each block to those before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#undef SHA1_FIVE
#undef SHA1_STEP

}  // namespace

void Init(Context& context)
{
    context.bits = 0;
    context.state[0] = 0x67452301u;
    context.state[1] = 0xEFCDAB89u;
    context.state[2] = 0x98BADCFEu;
    context.state[3] = 0x10325476u;
    context.state[4] = 0xC3D2E1F0u;
    std::memset(context.block, 0, sizeof context.block);
}

// The fill of the block is not stored but derived from the bit count: after 70 bytes, 560 / 8 % 64
// gives 6. It must therefore be read before the count grows. An empty input returns before data is
// touched.
void Update(Context& context, const void* data, std::size_t length)
{
    if (length == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::size_t used = std::size_t(context.bits / 8 % kBlockSize);
    context.bits += uint64_t(length) * 8;

    if (used != 0) {
        std::size_t take = kBlockSize - used;
        if (length < take) {
            std::memcpy(context.block + used, p, length);
            return;
        }
        std::memcpy(context.block + used, p, take);
        Transform(context.state, context.block);
        p += take;
        length -= take;
    }
    for (; length >= kBlockSize; p += kBlockSize, length -= kBlockSize) Transform(context.state, p);
    // The buffered part is gone by now, so the rest, at most 63 bytes, starts at the front of the
    // block.
    if (length != 0) std::memcpy(context.block, p, length);
}

// Writes 20 bytes. The context is used up by the padding and needs Init before another message.
void Final(Context& context, uint8_t* digest)
{
    const uint64_t bits = context.bits;
    std::size_t used = std::size_t(bits / 8 % kBlockSize);
    context.block[used++] = 0x80;
    // The last 8 bytes are kept for the length. With 55 message bytes in the block the mark brings
    // used to 56 and it all fits; with 56 it reaches 57, and an extra block is needed.
    if (used > kBlockSize - 8) {
        std::memset(context.block + used, 0, kBlockSize - used);
        Transform(context.state, context.block);
        used = 0;
    }
    std::memset(context.block + used, 0, kBlockSize - 8 - used);
    StoreBigEndian(context.block + 56, uint32_t(bits >> 32));
    StoreBigEndian(context.block + 60, uint32_t(bits));
    Transform(context.state, context.block);
    for (int i = 0; i < 5; ++i) StoreBigEndian(digest + 4 * i, context.state[i]);
}

void Compute(uint8_t* digest, const void* data, std::size_t length)
{
    Context context;
    Init(context);
    Update(context, data, length);
    Final(context, digest);
}

// Between calls, the buffer holds the newest bytes, up to tail of them, in input order, and
// everything older has been hashed. The caller decides what to do with the held bytes at the end.
void UpdateExcludingTail(TailContext& context, const void* data, std::size_t length)
{
    if (length == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const std::size_t tail = context.tail;
    if (length < tail) {
        // Only the oldest held bytes that the new ones push out get hashed.
        std::size_t total = std::size_t(context.held) + length;
        // With a tail of 20, 20 held and 5 new, the total is 25: the 5 oldest are hashed, 15 move
        // to the front and the 5 new ones follow. As length is below tail, excess stays below
        // held.
        if (total > tail) {
            std::size_t excess = total - tail;
            Update(context.context, context.buffer, excess);
            std::memmove(context.buffer, context.buffer + excess, context.held - excess);
            context.held -= uint32_t(excess);
        }
        std::memcpy(context.buffer + context.held, p, length);
        context.held += uint32_t(length);
        return;
    }
    // The new data can fill the tail alone, so all held bytes are older and go first. With a tail
    // of 20 and 50 new bytes, 30 are hashed and 20 kept.
    if (context.held > 0) Update(context.context, context.buffer, context.held);
    Update(context.context, p, length - tail);
    if (tail != 0) std::memcpy(context.buffer, p + length - tail, tail);
    context.held = uint32_t(tail);
}

}  // namespace Corvalde::Hash::SHA1
