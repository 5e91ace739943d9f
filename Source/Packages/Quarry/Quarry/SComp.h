// Block compression: the method byte, the dispatch and the codecs.
//
// A compressed block is one method byte followed by that method's output.
// A block that no method made smaller is stored as it is, without a method
// byte; a reader tells it apart by its length alone (stored length equal to
// the expected length).
//
// Codec functions share one form: (destination, length, source, source
// length[, level]). On entry length is the destination's capacity, on
// return the bytes produced. A compressor that gains nothing leaves a
// length that is not smaller than its input; no decoder ever writes past
// the capacity.
#pragma once

#include <cstdint>

namespace System_SComp {

// Method bytes.
constexpr uint8_t kMethodZlib = 0x02;
constexpr uint8_t kMethodImplode = 0x08;  // decoding only
constexpr uint8_t kMethodBzip2 = 0x10;
constexpr uint8_t kMethodLzma = 0x12;
constexpr uint8_t kMethodSparse = 0x20;
constexpr uint8_t kMethodSparseZlib = 0x22;
constexpr uint8_t kMethodSparseBzip2 = 0x30;

// One entry of a compression list. The level is read by zlib only:
// 1 = deflate level 9, 2 = level 1, anything else the library's default.
struct CompressionPair {
    uint8_t method;
    uint8_t level;
};

// Tries every pair of the list on the input and keeps the smallest result
// behind its method byte (a later pair wins a tie), or the input itself when
// nothing gains. On entry length is out's capacity; the input length always
// fits. out may be the input or overlap it. noIntegrity is set when the
// chosen form carries no check of its own (stored, sparse, the sparse
// pairs); with no pairs the input is copied and noIntegrity is false.
// An unknown method byte pushes "System_SComp::Compress - Unrecognized
// Compression Type" (code = the byte, module 4) and fails.
bool Compress(void* out, uint32_t& length, bool& noIntegrity, const void* in, uint32_t inLength,
              uint32_t pairCount, const CompressionPair* pairs);

// Undoes Compress. On entry length is the expected size (and out's
// capacity), on return the size produced. An input as long as the expected
// size is a stored block and is copied; an empty or longer input fails.
// out may be the input (blocks are decompressed in place). An unknown
// method byte pushes "System_SComp::Decompress - Unrecognized Compression
// Type" (code = the byte, module 4) and fails; every other failure (a
// damaged block) just returns false.
bool Decompress(void* out, uint32_t& length, const void* in, uint32_t inLength);

// Sizing checks, made before a buffer of a claimed size is taken.
// The most bytes that method can decode from a stream of streamLength bytes
// (the method byte not counted): 0 for an unknown method, UINT64_MAX for a
// method whose bound is too loose to use (bzip2, LZMA and the bzip2 pair),
// which DecodesTo answers instead.
uint64_t DecodedLengthBound(uint8_t method, uint64_t streamLength);
// Whether the block (method byte first) decodes to at least expected bytes
// for LZMA, exactly expected for bzip2, or to no less than expected / 130
// bytes in its bzip2 step for the bzip2 pair. It decodes with memory that
// follows the data: a window of its own for bzip2, a buffer grown from
// 1 MiB by doubling for LZMA (which needs its output as its dictionary).
bool DecodesTo(const void* in, uint32_t inLength, uint32_t expected);

// ---------------------------------------------------------------------------
// The codecs (no method byte in their data).

// zlib stream (deflate with the zlib wrapper); window bits follow the input
// length, memory level 8.
bool ZlibCompress(void* out, uint32_t& length, const void* in, uint32_t inLength, uint8_t level);
bool ZlibDecompress(void* out, uint32_t& length, const void* in, uint32_t inLength);

// bzip2 stream, block size 9. A compressor failure (also a full output)
// sets length to the input length.
bool Bzip2Compress(void* out, uint32_t& length, const void* in, uint32_t inLength);
bool Bzip2Decompress(void* out, uint32_t& length, const void* in, uint32_t inLength);
// The length the stream decodes to, if it ends well within limit bytes.
bool Bzip2DecodedLength(const void* in, uint32_t inLength, uint32_t limit, uint32_t& length);

// The 14-byte header (filter byte 0, properties byte, dictionary size,
// 8-byte uncompressed size) and the LZMA stream. The decoder refuses a
// filter byte other than 0 and a properties byte above 224.
constexpr uint32_t kLzmaHeaderSize = 14;
constexpr uint8_t kLzmaMaxProperties = 224;
bool LzmaCompress(void* out, uint32_t& length, const void* in, uint32_t inLength);
bool LzmaDecompress(void* out, uint32_t& length, const void* in, uint32_t inLength);
// Whether LzmaDecompress with a capacity of expected would fill it.
bool LzmaFills(const void* in, uint32_t inLength, uint32_t expected);

// The zero-run coder: a 4-byte big-endian length, then records. A byte with
// the top bit set is followed by (byte & 0x7F) + 1 literal bytes; any other
// byte stands for (byte & 0x7F) + 3 zeros. The decoder stops at the declared
// length and refuses a declared length above its capacity or records that
// end before it.
bool SparseCompress(void* out, uint32_t& length, const void* in, uint32_t inLength);
bool SparseDecompress(void* out, uint32_t& length, const void* in, uint32_t inLength);

// The implode decoder over one block in memory; fails unless the decoder
// returns 0 (an output beyond the capacity stops it).
bool ImplodeDecompress(void* out, uint32_t& length, const void* in, uint32_t inLength);

}  // namespace System_SComp

namespace Corvalde::Quarry {

// ---------------------------------------------------------------------------
// The implode decoder (PKWare DCL implode streams, fixed Huffman codes,
// window of at most 4096 bytes).

// Makes the next input chunk available: returns its length and points data
// at it; 0 means there is no more input.
using ImplodeInput = uint32_t (*)(void* context, const uint8_t** data);
// Takes count decoded bytes; returns 0 to go on, nonzero to stop.
using ImplodeOutput = int (*)(void* context, const uint8_t* bytes, uint32_t count);

// Results of ImplodeDecode.
constexpr int kImplodeOk = 0;
constexpr int kImplodeOutputRefused = 1;
constexpr int kImplodeInputEnded = 2;        // the input ran out before the end code
constexpr int kImplodeBadLiteralFlag = -1;   // the literal flag is neither 0 nor 1
constexpr int kImplodeBadWindowCode = -2;    // the window size code is not 4, 5 or 6
constexpr int kImplodeDistanceTooFar = -3;   // a distance reaches before the output's start
constexpr int kImplodeCodeNotFound = -9;     // no code matched within 13 bits

// Decodes one stream. The bytes decoded before any result other than 1 have
// all been handed to the output function.
int ImplodeDecode(ImplodeInput input, void* inputContext, ImplodeOutput output, void* outputContext);

}  // namespace Corvalde::Quarry
