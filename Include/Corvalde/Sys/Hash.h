// Digests and checksums: SHA-1, MD5, CRC-32, Adler-32, the lookup3 two-value
// hash, and the 32-character text form of a 16-byte digest.
//
// SHA-1 and MD5 are the published algorithms; their outputs equal the
// standard ones bit for bit. CRC-32 and Adler-32 are zlib's, over lengths of
// any size. Nothing here keeps state between calls or sets an error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalde::Hash {

namespace SHA1 {

constexpr std::size_t kDigestSize = 20;
constexpr std::size_t kBlockSize = 64;

// A plain value: copy it to finish two digests that share a prefix.
struct Context {
    uint64_t bits;       // bits hashed so far
    uint32_t state[5];
    uint8_t block[kBlockSize];  // the partial block
};

void Init(Context& context);
void Update(Context& context, const void* data, std::size_t length);
// Pads, writes the digest big-endian. The context is spent afterwards.
void Final(Context& context, uint8_t* digest);
void Compute(uint8_t* digest, const void* data, std::size_t length);

// SHA-1 of everything fed except the last `tail` bytes, which stay held back
// in `buffer` (at least `tail` bytes, owned by the caller). Used to hash an
// archive without the signature block at its end. Set held to 0, tail and
// buffer, Init the context; feed with UpdateExcludingTail; finish with Final
// on `context`. The held bytes are never hashed.
struct TailContext {
    uint32_t held;   // bytes currently held back
    uint32_t tail;   // how many trailing bytes to hold back
    uint32_t owner;  // free for the owner's own use
    uint8_t* buffer;
    Context context;
};

void UpdateExcludingTail(TailContext& context, const void* data, std::size_t length);

}  // namespace SHA1

namespace MD5 {

constexpr std::size_t kDigestSize = 16;
constexpr std::size_t kBlockSize = 64;

// Value-initialise (`MD5::Context context{};` or `MD5::Context context;`) to
// start: there is no separate initialisation step.
struct Context {
    uint32_t count[2] = {0, 0};  // bit count, low word then high word
    uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    uint8_t block[kBlockSize] = {};
};

void Update(Context& context, const void* data, std::size_t length);
// Pads, writes the digest little-endian. The context is spent afterwards.
void Final(Context& context, uint8_t* digest);
void Compute(uint8_t* digest, const void* data, std::size_t length);

}  // namespace MD5

// zlib's CRC-32 continuing from `previous` (0 to start).
uint32_t CRC32(const void* data, std::size_t length, uint32_t previous);
// zlib's Adler-32 continuing from `previous`. The standard start is 1; sector
// checksums start from 0.
uint32_t Adler32(const void* data, std::size_t length, uint32_t previous);

// lookup3's hashlittle2. The in values are the seeds, the out values the two
// hashes; the primary is the better mixed one. Reads no byte past the data.
void HashLittle2(const void* data, std::size_t length, uint32_t& primary, uint32_t& secondary);

}  // namespace Corvalde::Hash

namespace Corvalde::String {

// The upper-case hexadecimal digit of the low four bits of `value`.
char HexDigit(uint8_t value);
// 0-15 for "0"-"9", "A"-"F" and "a"-"f"; 0 for any other character.
uint8_t HexValue(char c);

}  // namespace Corvalde::String

namespace Corvalde {

// The text form of a digest: 32 upper-case hexadecimal digits and a NUL.
constexpr std::size_t kDigestTextSize = 33;

// Writes the text form of the 16-byte `digest`. False, writing nothing, when
// outputSize is below kDigestTextSize.
bool FormatDigestHex(const uint8_t* digest, char* output, std::size_t outputSize);

// Fills the 16-byte `output` from a text of exactly 32 hexadecimal digits
// (either case; any other character counts as 0). A text of any other length
// leaves the output unchanged: callers that must know test the length first.
// Returns output.
uint8_t* ParseDigestHex(uint8_t* output, const char* text);

}  // namespace Corvalde
