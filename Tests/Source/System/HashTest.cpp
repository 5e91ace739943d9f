// SHA-1, MD5, the zlib checksums, lookup3 and the digest text form.
#include "Corvalde/Sys/Hash.h"

#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace Corvalde::Hash {
namespace {

// Upper-case hex, two characters per byte, to match the digest strings the tests compare against.
std::string Hex(const uint8_t* bytes, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // The high digit comes first: 0xA9 gives 'A' from 0x0A, then '9' from the whole byte.
        s += String::HexDigit(uint8_t(bytes[i] >> 4));
        // The byte goes in unmasked, because HexDigit looks at the low four bits only;
        // HexDigitAndValue below checks that with 0xF3.
        s += String::HexDigit(bytes[i]);
    }
    return s;
}

// One-shot digest as text. Besides the fixed vectors it serves as the reference for the copied
// context and for the tail tests.
std::string Sha1Hex(const std::string& text)
{
    uint8_t d[SHA1::kDigestSize];
    SHA1::Compute(d, text.data(), text.size());
    return Hex(d, sizeof d);
}

std::string Md5Hex(const std::string& text)
{
    uint8_t d[MD5::kDigestSize];
    MD5::Compute(d, text.data(), text.size());
    return Hex(d, sizeof d);
}

// The same seed gives the same bytes on every run, since the standard fixes the output of
// std::mt19937, so a failure can be repeated. Only the low eight bits of each draw are kept.
std::vector<uint8_t> RandomBytes(std::size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// The text is a std::string so that it can hold the million-character input and carry its own
// length. Both digests must be in upper case, because they are compared with the output of Hex.
struct Vector {
    std::string text;
    const char* sha1;
    const char* md5;
};

// FIPS 180-1 and RFC 1321 test vectors; the others are their digests as
// sha1sum and md5sum print them.
const Vector kVectors[] = {
    {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "C12252CEDA8BE8994D5FA0290A47231C1D16AAE3", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983E441C3BD26EBAAE4AA1F95129E5E54670F1", "8215EF0796A20BCAAAE116D3876C664A"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "50ABF5706A150990A08B2C5EA40FA0E585554732", "57EDF4A22BE3C955AC49DA2E2107B67A"},
    {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F", "7707D6AE4E027C70EEA2A935C2296F21"},
};

TEST(HashDigest, PublishedVectors)
{
    for (const Vector& v : kVectors) {
        // Cut to 20 characters, as the last vector would otherwise print a million of them on
        // failure.
        SCOPED_TRACE(v.text.substr(0, 20));
        EXPECT_EQ(Sha1Hex(v.text), v.sha1);
        EXPECT_EQ(Md5Hex(v.text), v.md5);
    }
}

// Every split of the data into updates must give the one-shot digest; the
// lengths straddle the padding boundaries at 55/56 and 63/64/65.
TEST(HashDigest, ChunkedUpdatesMatchOneShot)
{
    // Padding takes at least 9 bytes, a marker and a 64-bit length. So 55 bytes still fit one
    // 64-byte block and 56 need a second; 119 and 120 are the same step one block later, as 119 +
    // 9 = 128.
    for (std::size_t n : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        const std::vector<uint8_t> data = RandomBytes(n, uint32_t(n));
        uint8_t sha1Whole[20], md5Whole[16];
        SHA1::Compute(sha1Whole, data.data(), n);
        MD5::Compute(md5Whole, data.data(), n);
        // Chunks of 64 end on a block boundary each time, 63 and 65 drift by one byte per update,
        // and 100 completes a block in the middle of an update.
        for (std::size_t chunk : {1u, 3u, 63u, 64u, 65u, 100u}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " chunk=" << chunk);
            SHA1::Context s;
            SHA1::Init(s);
            // There is no Init call here, unlike for SHA-1: a newly declared MD5 context must
            // already be in its start state.
            MD5::Context m;
            // With n = 0 the loop never runs and Final directly follows the initial state.
            // Otherwise min shortens the last piece: n = 65 with chunk = 64 gives updates of 64
            // and 1.
            for (std::size_t at = 0; at < n; at += chunk) {
                SHA1::Update(s, data.data() + at, std::min(chunk, n - at));
                MD5::Update(m, data.data() + at, std::min(chunk, n - at));
            }
            uint8_t sha1[20], md5[16];
            SHA1::Final(s, sha1);
            MD5::Final(m, md5);
            EXPECT_EQ(Hex(sha1, 20), Hex(sha1Whole, 20));
            EXPECT_EQ(Hex(md5, 16), Hex(md5Whole, 16));
        }
    }
}

TEST(HashDigest, ContextCopiesFinishTwoDigestsFromOnePrefix)
{
    // Copying a context has to be a plain copy of its bytes. A member that owned or pointed to
    // outside storage could tie the copy to the original.
    static_assert(std::is_trivially_copyable_v<SHA1::Context>);
    static_assert(std::is_trivially_copyable_v<MD5::Context>);
    SHA1::Context prefix;
    SHA1::Init(prefix);
    // 32 bytes fill only half a block, so the copy must carry the bytes waiting in the buffer as
    // well as the hash state.
    SHA1::Update(prefix, "abcdbcdecdefdefgefghfghighijhijk", 32);
    SHA1::Context copy = prefix;
    // 32 + 24 bytes make up the 56-byte published vector. Feeding them after the copy was taken
    // also shows that the two contexts do not affect each other.
    SHA1::Update(prefix, "ijkljklmklmnlmnomnopnopq", 24);
    SHA1::Update(copy, "X", 1);
    uint8_t a[20], b[20];
    SHA1::Final(prefix, a);
    SHA1::Final(copy, b);
    EXPECT_EQ(Hex(a, 20), "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
    EXPECT_EQ(Hex(b, 20), Sha1Hex("abcdbcdecdefdefgefghfghighijhijkX"));
}

TEST(HashDigest, Md5ValueInitialisedContextStartsFresh)
{
    // The braces value-initialise the context. If that left the chaining values at zero instead of
    // the MD5 start values, the published digest of "abc" would not come out.
    MD5::Context context{};
    MD5::Update(context, "abc", 3);
    uint8_t d[16];
    MD5::Final(context, d);
    EXPECT_EQ(Hex(d, 16), "900150983CD24FB0D6963F7D28E17F72");
}

// Owns the buffer in which the tail is held back and a context set up by hand to point at it.
// Because context.buffer points into the vector, a copied fixture would still write to the buffer
// of the original, and the vector must not be resized.
struct TailFixture {
    explicit TailFixture(uint32_t tail) : buffer(tail)
    {
        context.held = 0;
        context.tail = tail;
        context.owner = 0;
        // With a tail of 0 the vector is empty and this pointer may be null, so the update must
        // not need a buffer in that case.
        context.buffer = buffer.data();
        SHA1::Init(context.context);
    }
    // Finishes a copy, so the running context stays as it was and could take more updates.
    std::string Digest()
    {
        SHA1::Context copy = context.context;
        uint8_t d[20];
        SHA1::Final(copy, d);
        return Hex(d, 20);
    }
    std::vector<uint8_t> buffer;
    SHA1::TailContext context;
};

// After 100 and 200 bytes everything still fits the 256-byte tail. The third update brings the
// total to 300, which pushes the oldest 300 - 256 = 44 bytes into the hash.
TEST(HashSha1Tail, HundredBytesThreeTimesHashesFirst44)
{
    const std::vector<uint8_t> data = RandomBytes(300, 7);
    TailFixture f(256);
    for (int i = 0; i < 3; ++i) SHA1::UpdateExcludingTail(f.context, data.data() + 100 * i, 100);
    // The context counts bits, not bytes: 44 bytes are 352.
    EXPECT_EQ(f.context.context.bits, 44u * 8);
    EXPECT_EQ(f.context.held, 256u);
    // The held bytes lie in stream order from the start of the buffer, beginning with byte 44, and
    // not rotated as in a ring.
    EXPECT_EQ(std::memcmp(f.buffer.data(), data.data() + 44, 256), 0);
    EXPECT_EQ(f.Digest(), Sha1Hex(std::string(data.begin(), data.begin() + 44)));
}

// Random update sizes, some shorter and some longer than the tail.
TEST(HashSha1Tail, AnySplitHashesAllButTheTail)
{
    // One generator with a fixed seed runs through all the cases, so each case gets different
    // splits but every run repeats them.
    std::mt19937 rng(11);
    for (uint32_t tail : {0u, 1u, 20u, 256u}) {
        for (std::size_t n : {0u, 5u, 255u, 256u, 257u, 3000u}) {
            SCOPED_TRACE(testing::Message() << "tail=" << tail << " n=" << n);
            const std::vector<uint8_t> data = RandomBytes(n, uint32_t(n + tail));
            TailFixture f(tail);
            for (std::size_t at = 0; at < n;) {
                // A draw of 0 makes an empty update and leaves the position alone, so that case is
                // covered too. Draws go up to 599, more than twice the longest tail.
                std::size_t step = std::min<std::size_t>(rng() % 600, n - at);
                SHA1::UpdateExcludingTail(f.context, data.data() + at, step);
                at += step;
            }
            // The comparison comes first because the subtraction is unsigned and would wrap. With
            // tail = 256, n = 5 hashes 0 bytes and holds 5, while n = 257 hashes 1 and holds 256.
            const std::size_t hashed = n > tail ? n - tail : 0;
            EXPECT_EQ(f.context.held, n - hashed);
            EXPECT_EQ(f.Digest(), Sha1Hex(std::string(data.begin(), data.begin() + long(hashed))));
            // Nothing is held when n or the tail is 0. The pointers may then be null, which memcmp
            // does not allow even for a length of 0.
            if (n > hashed) {
                EXPECT_EQ(std::memcmp(f.buffer.data(), data.data() + hashed, n - hashed), 0);
            }
        }
    }
}

TEST(HashChecksum, KnownValuesAndStartValues)
{
    // 0xCBF43926 is the usual check value of CRC-32 for these nine digits.
    EXPECT_EQ(CRC32("123456789", 9, 0), 0xCBF43926u);
    EXPECT_EQ(CRC32("", 0, 0), 0u);
    EXPECT_EQ(Adler32("Wikipedia", 9, 1), 0x11E60398u);
    EXPECT_EQ(Adler32("", 0, 1), 1u);
    // Sector checksums start from 0: the low sum then lacks the initial 1.
    EXPECT_EQ(Adler32("Wikipedia", 9, 0), uint32_t(adler32(0, reinterpret_cast<const Bytef*>("Wikipedia"), 9)));
    // The start value adds to the low sum once and to the high sum once per byte. From 1 the sums
    // are 0x398 and 0x11E6; from 0 they are 0x397 and 0x11E6 - 9 = 0x11DD.
    EXPECT_NE(Adler32("Wikipedia", 9, 0), 0x11E60398u);
}

TEST(HashChecksum, ContinuesFromPreviousValue)
{
    const std::vector<uint8_t> data = RandomBytes(5000, 3);
    for (std::size_t split : {0u, 1u, 2500u, 4999u}) {
        // The inner call's result is the start value of the outer one. A split at 0 makes the
        // first part empty, and one at 4999 leaves a single byte for the second.
        EXPECT_EQ(CRC32(data.data() + split, data.size() - split, CRC32(data.data(), split, 0)),
                  CRC32(data.data(), data.size(), 0));
        EXPECT_EQ(Adler32(data.data() + split, data.size() - split, Adler32(data.data(), split, 1)),
                  Adler32(data.data(), data.size(), 1));
    }
    // No bytes keep the value, even with no buffer at all (an empty vector's
    // data()): zlib would answer its start value for a null buffer instead.
    const std::vector<uint8_t> none;
    // 0x12345678 is neither 0 nor 1, zlib's start values, so returning a start value in place of
    // the previous one would show.
    for (uint32_t previous : {0u, 0x12345678u}) {
        EXPECT_EQ(CRC32(none.data(), 0, previous), previous);
        EXPECT_EQ(Adler32(none.data(), 0, previous), previous);
    }
}

// 4 GiB + 1 zero bytes in a mapping that takes no memory: a 32-bit length
// would hash only the last byte.
TEST(HashChecksum, LengthsBeyondFourGiBAreNotCut)
{
    // The cast comes before the shift because shifting a 32-bit 1 by 32 is undefined. The length
    // needs a 64-bit size_t.
    const std::size_t kLength = (std::size_t(1) << 32) + 1;
    // Private anonymous pages that are only read are served from the kernel's zero page, and
    // MAP_NORESERVE asks for no swap to be set aside.
    void* map = mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);

    // The checksums of n zero bytes, doubled up by the combine functions.
    const std::size_t kPiece = 1 << 20;
    const std::vector<uint8_t> zeros(kPiece, 0);
    // The start values are 0 for CRC-32 and 1 for Adler-32, the same as in the calls under test
    // further down.
    uLong crc = crc32_z(0, zeros.data(), kPiece), adler = adler32_z(1, zeros.data(), kPiece);
    // Each round joins the checksum of n zeros with itself to get that of 2n. Twelve rounds lead
    // from 1 << 20 to 1 << 32.
    for (std::size_t n = kPiece; n < (std::size_t(1) << 32); n *= 2) {
        // The length is that of the second half. The largest one passed is 1 << 31, which needs a
        // z_off_t wider than 32 bits.
        crc = crc32_combine(crc, crc, z_off_t(n));
        adler = adler32_combine(adler, adler, z_off_t(n));
    }
    // Appends the one remaining zero byte, which brings the length to kLength.
    crc = crc32_combine(crc, crc32_z(0, zeros.data(), 1), 1);
    adler = adler32_combine(adler, adler32_z(1, zeros.data(), 1), 1);

    EXPECT_EQ(CRC32(map, kLength, 0), uint32_t(crc));
    EXPECT_EQ(Adler32(map, kLength, 1), uint32_t(adler));
    // Guards the test itself: if the expected value equalled the CRC of one zero byte, a length
    // cut to 32 bits would pass unnoticed.
    EXPECT_NE(uint32_t(crc), uint32_t(crc32_z(0, zeros.data(), 1)));
    munmap(map, kLength);
}

// One call of HashLittle2: the two seeds going in and the two hashes that replace them.
struct Lookup3Case {
    std::size_t length;
    uint32_t primarySeed, secondarySeed, primary, secondary;
};

// Written by Fixtures/lookup3_model.py, a byte-at-a-time model of the
// algorithm, over the bytes (i * 7 + 3) & 0xFF.
const Lookup3Case kLookup3Model[] = {
    {0, 0x00000002u, 0x00000001u, 0xDEADBEF2u, 0xDEADBEF1u},
    {0, 0xDEADBEEFu, 0x12345678u, 0xCF8FD456u, 0xBD5B7DDEu},
    {1, 0x00000002u, 0x00000001u, 0x16D35A74u, 0xDA213F32u},
    {1, 0xDEADBEEFu, 0x12345678u, 0xFBD7EE1Du, 0xE83CE4D4u},
    {2, 0x00000002u, 0x00000001u, 0x86B6C137u, 0xAAD7F2CFu},
    {2, 0xDEADBEEFu, 0x12345678u, 0xDFE86E0Au, 0x2F469CDFu},
    {3, 0x00000002u, 0x00000001u, 0xE3F0DB29u, 0xF864E06Bu},
    {3, 0xDEADBEEFu, 0x12345678u, 0x3B87211Cu, 0x827FABB7u},
    {4, 0x00000002u, 0x00000001u, 0x15DDCEFAu, 0xC69E1533u},
    {4, 0xDEADBEEFu, 0x12345678u, 0xEC54E2BDu, 0x920D45E8u},
    {5, 0x00000002u, 0x00000001u, 0xD1B4F807u, 0x282E8B93u},
    {5, 0xDEADBEEFu, 0x12345678u, 0xB1B5BA1Bu, 0x8608F395u},
    {6, 0x00000002u, 0x00000001u, 0x23E08E40u, 0x0456FCA5u},
    {6, 0xDEADBEEFu, 0x12345678u, 0xB6B8F999u, 0x44749D8Au},
    {7, 0x00000002u, 0x00000001u, 0xBA7E43FFu, 0x9C88BF38u},
    {7, 0xDEADBEEFu, 0x12345678u, 0x2C2688A7u, 0xF040B060u},
    {8, 0x00000002u, 0x00000001u, 0x6F79FC4Du, 0xFFCD68F3u},
    {8, 0xDEADBEEFu, 0x12345678u, 0x8FD1008Cu, 0xC396693Au},
    {9, 0x00000002u, 0x00000001u, 0x2FA809DFu, 0x2123E8ECu},
    {9, 0xDEADBEEFu, 0x12345678u, 0x746242E0u, 0x6005323Au},
    {10, 0x00000002u, 0x00000001u, 0xB09B2FF4u, 0xEC9E0005u},
    {10, 0xDEADBEEFu, 0x12345678u, 0x432D8682u, 0xEFCD8D24u},
    {11, 0x00000002u, 0x00000001u, 0x0DEF434Eu, 0x2CDB101Fu},
    {11, 0xDEADBEEFu, 0x12345678u, 0xAA8E219Fu, 0x92E54E3Au},
    {12, 0x00000002u, 0x00000001u, 0x9E021E7Du, 0x5D833BCCu},
    {12, 0xDEADBEEFu, 0x12345678u, 0x2D9F796Eu, 0x20434C50u},
    {13, 0x00000002u, 0x00000001u, 0xEB81737Au, 0x2EC45B55u},
    {13, 0xDEADBEEFu, 0x12345678u, 0x80678AE4u, 0xF803EFB9u},
    {14, 0x00000002u, 0x00000001u, 0x429A3CAAu, 0x6D67D5D3u},
    {14, 0xDEADBEEFu, 0x12345678u, 0xC9E63D97u, 0x43BE56FBu},
    {15, 0x00000002u, 0x00000001u, 0xA7ABBCDEu, 0xB4F4C52Au},
    {15, 0xDEADBEEFu, 0x12345678u, 0x407B39ABu, 0x8A288D82u},
    {16, 0x00000002u, 0x00000001u, 0xA35760ADu, 0x58FCE485u},
    {16, 0xDEADBEEFu, 0x12345678u, 0x838A32B8u, 0x67ADF4A7u},
    {17, 0x00000002u, 0x00000001u, 0x63714A68u, 0x0193B11Fu},
    {17, 0xDEADBEEFu, 0x12345678u, 0xBC3A601Au, 0xCCA5264Fu},
    {18, 0x00000002u, 0x00000001u, 0x18E6F04Eu, 0x1D5A501Du},
    {18, 0xDEADBEEFu, 0x12345678u, 0x091C148Au, 0x352F662Fu},
    {19, 0x00000002u, 0x00000001u, 0xC3D936A1u, 0xAB31A491u},
    {19, 0xDEADBEEFu, 0x12345678u, 0xE6D7EA89u, 0xDC0A37CFu},
    {20, 0x00000002u, 0x00000001u, 0x425C30EAu, 0x9235A597u},
    {20, 0xDEADBEEFu, 0x12345678u, 0x864D6519u, 0x4D906FFAu},
    {21, 0x00000002u, 0x00000001u, 0xC7ACFD5Bu, 0x382C6D92u},
    {21, 0xDEADBEEFu, 0x12345678u, 0x9909EDFCu, 0xC6044085u},
    {22, 0x00000002u, 0x00000001u, 0x9AB41CDFu, 0x5EE2B04Du},
    {22, 0xDEADBEEFu, 0x12345678u, 0x3F6D1036u, 0x09FA5EA9u},
    {23, 0x00000002u, 0x00000001u, 0x8D5024F7u, 0x62985AC5u},
    {23, 0xDEADBEEFu, 0x12345678u, 0x7A576836u, 0x6F55669Au},
    {24, 0x00000002u, 0x00000001u, 0x70C1DC58u, 0x74855FE6u},
    {24, 0xDEADBEEFu, 0x12345678u, 0x39ED6D7Au, 0xE0A9B1FEu},
    {25, 0x00000002u, 0x00000001u, 0xB26ED2EDu, 0xD7609122u},
    {25, 0xDEADBEEFu, 0x12345678u, 0x2A27D5EFu, 0x4D5CE9D2u},
    {36, 0x00000002u, 0x00000001u, 0xAA987E47u, 0xF51AE88Bu},
    {36, 0xDEADBEEFu, 0x12345678u, 0x7797378Cu, 0x7F8AC3D3u},
    {37, 0x00000002u, 0x00000001u, 0xCFB821C8u, 0x7E055822u},
    {37, 0xDEADBEEFu, 0x12345678u, 0xA8F4BE88u, 0xE7AB4355u},
    {100, 0x00000002u, 0x00000001u, 0xECA53EAAu, 0x54D08727u},
    {100, 0xDEADBEEFu, 0x12345678u, 0x5DCD1527u, 0x735EFF23u},
    {255, 0x00000002u, 0x00000001u, 0xEF943419u, 0x606953C2u},
    {255, 0xDEADBEEFu, 0x12345678u, 0xF4B6D04Au, 0x607F2A46u},
};

// lookup3 works on 12-byte blocks, so the lengths 0 to 25 go through every tail size, with and
// without a full block before it. Seeds 2 and 1 are also those that HashTableTest.cpp expects of
// MakeKey.
TEST(HashLookup3, MatchesModel)
{
    for (const Lookup3Case& c : kLookup3Model) {
        // For length 0 the pointer may be null, which the hash must accept without reading.
        std::vector<uint8_t> data(c.length);
        for (std::size_t i = 0; i < c.length; ++i) data[i] = uint8_t((i * 7 + 3) & 0xFF);
        // Copied, because HashLittle2 takes both by reference and writes its results over the
        // seeds.
        uint32_t p = c.primarySeed, s = c.secondarySeed;
        HashLittle2(data.data(), data.size(), p, s);
        EXPECT_EQ(p, c.primary) << "length " << c.length;
        EXPECT_EQ(s, c.secondary) << "length " << c.length;
    }
}

TEST(HashLookup3, PublishedSelfTestValues)
{
    // Empty input skips the mixing and shows the seed arithmetic. The secondary result is
    // 0xDEADBEEF plus the primary seed, and the primary result adds the secondary seed to that. In
    // the second case they are 0xDEADBEEF + 0 and 0xDEADBEEF + 0xDEADBEEF, cut to 0xBD5B7DDE.
    struct {
        const char* text;
        uint32_t primarySeed, secondarySeed, primary, secondary;
    } const cases[] = {
        {"", 0, 0, 0xDEADBEEFu, 0xDEADBEEFu},
        {"", 0, 0xDEADBEEFu, 0xBD5B7DDEu, 0xDEADBEEFu},
        {"", 0xDEADBEEFu, 0xDEADBEEFu, 0x9C093CCDu, 0xBD5B7DDEu},
    };
    for (const auto& c : cases) {
        uint32_t p = c.primarySeed, s = c.secondarySeed;
        HashLittle2(c.text, std::strlen(c.text), p, s);
        EXPECT_EQ(p, c.primary);
        EXPECT_EQ(s, c.secondary);
    }
    const char* text = "Four score and seven years ago";
    for (auto [seed, want] : {std::pair{0u, 0x17770551u}, std::pair{1u, 0xCD628161u}}) {
        uint32_t p = seed, s = 0;
        // The text has 30 characters, two full blocks and a tail of 6. With a secondary seed of 0,
        // the primary result equals that of the one-seed form of lookup3.
        HashLittle2(text, 30, p, s);
        EXPECT_EQ(p, want);
    }
}

// Data that ends right before an unreadable page: whole-word reads of the
// tail would fault.
TEST(HashLookup3, ReadsNothingPastTheData)
{
    // Asked for at run time, since mprotect changes whole pages and their size depends on the
    // system.
    const long page = sysconf(_SC_PAGESIZE);
    auto* map = static_cast<uint8_t*>(
        mmap(nullptr, std::size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + page, std::size_t(page), PROT_NONE), 0);
    for (const Lookup3Case& c : kLookup3Model) {
        // A longer case would start before the mapping.
        if (c.length > std::size_t(page)) continue;
        // The end is fixed and the start moves: 5 bytes begin at page - 5 and end at page - 1.
        // This also varies the alignment of the start. With length 0 the pointer is already on the
        // unreadable page, so even one read would fault.
        uint8_t* data = map + page - c.length;
        for (std::size_t i = 0; i < c.length; ++i) data[i] = uint8_t((i * 7 + 3) & 0xFF);
        uint32_t p = c.primarySeed, s = c.secondarySeed;
        HashLittle2(data, c.length, p, s);
        EXPECT_EQ(p, c.primary);
        EXPECT_EQ(s, c.secondary);
    }
    munmap(map, std::size_t(page) * 2);
}

TEST(HashDigestText, HexDigitAndValue)
{
    EXPECT_EQ(String::HexDigit(0x0A), 'A');
    EXPECT_EQ(String::HexDigit(0xF3), '3');
    for (int v = 0; v < 16; ++v) {
        const char digit = String::HexDigit(uint8_t(v));
        EXPECT_EQ(String::HexValue(digit), v);
        EXPECT_EQ(String::HexValue(char(std::tolower(digit))), v);
    }
    // Most of these are the direct neighbours of the valid ranges: '/' and ':' around the digits,
    // '@' and 'G' around the capitals, '`' and 'g' around the small letters. A range check that is
    // off by one would show here.
    for (char c : {'g', 'G', ' ', '\0', '/', ':', '@', '`'}) EXPECT_EQ(String::HexValue(c), 0) << c;
}

TEST(HashDigestText, FormatNeedsRoomForTheNul)
{
    const uint8_t digest[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    // 32 digits and the NUL. The call is told 32, one too few.
    char small[33];
    std::memset(small, '#', sizeof small);
    EXPECT_FALSE(FormatDigestHex(digest, small, 32));
    // A refusal must not write anything, not even some of the digits. The length is given because
    // the buffer holds no NUL.
    EXPECT_EQ(std::string(small, 33), std::string(33, '#'));

    char text[kDigestTextSize];
    ASSERT_TRUE(FormatDigestHex(digest, text, sizeof text));
    EXPECT_STREQ(text, "0123456789ABCDEFFEDCBA9876543210");
}

TEST(HashDigestText, ParseTakesExactly32Digits)
{
    uint8_t out[16];
    const char* upper = "0123456789ABCDEFFEDCBA9876543210";
    const char* lower = "0123456789abcdeffedcba9876543210";
    for (const char* text : {upper, lower}) {
        // Cleared each time, so the result of the upper-case text cannot stand in for that of the
        // lower-case one.
        std::memset(out, 0, sizeof out);
        EXPECT_EQ(ParseDigestHex(out, text), out);
        char back[kDigestTextSize];
        ASSERT_TRUE(FormatDigestHex(out, back, sizeof back));
        EXPECT_STREQ(back, upper);
    }

    const std::string full(upper);
    // One digit too few, one too many and none at all.
    for (const std::string& text : {full.substr(0, 31), full + "0", std::string()}) {
        std::memset(out, 0x5A, sizeof out);
        // The destination is returned on failure as well, so the return value does not tell a
        // caller whether the text was accepted.
        EXPECT_EQ(ParseDigestHex(out, text.c_str()), out);
        EXPECT_THAT(out, testing::Each(0x5A)) << text;
    }
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(ParseDigestHex(out, nullptr), out);
    EXPECT_THAT(out, testing::Each(0x5A));

    // A character that is not a digit counts as 0.
    ParseDigestHex(out, "zz1G0123456789ABCDEF0123456789AB");
    // The text has exactly 32 characters, so it is accepted in spite of its letters. "zz" gives 0
    // and 0, and "1G" gives 1 and 0, which makes 0x10.
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x10);
}

}  // namespace
}  // namespace Corvalde::Hash
