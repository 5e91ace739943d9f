// The implode decoder (PKWare Data Compression Library streams).
//
// 1. A stream starts with the literal flag (0: literals are 8 raw bits,
//    1: literals are Huffman-coded) and the window size code (4, 5 or 6:
//    the low distance bits of matches longer than 2).
// 2. Then, until the end code (length 519): a 1 bit and a match (length
//    code, extra bits, distance code, low distance bits), or a 0 bit and a
//    literal. Bits are taken least significant first; code bits arrive
//    inverted.
// 3. Output goes through a 4096-byte window that is handed to the output
//    function whenever it fills. Before the first flush a match may not
//    reach before the first byte.
// 4. Whatever the result (except a refused output), the bytes still in the
//    window are handed over at the end, so a damaged or cut stream delivers
//    everything decoded before the fault.
#include <cstring>

#include "Quarry/SComp.h"

namespace Corvalde::Quarry {
namespace {

constexpr int kMaxCodeBits = 13;
constexpr uint32_t kWindowSize = 4096;
constexpr int kEndLength = 519;

// A canonical Huffman code: how many codes of each length, and the symbols
// in code order (by length, then by value).
template <int Symbols>
struct HuffmanCode {
    uint16_t count[kMaxCodeBits + 1];
    uint16_t symbol[Symbols];
};

// Compact code lengths: each byte covers (byte >> 4) + 1 consecutive symbols
// of code length byte & 15.
constexpr uint8_t kLiteralLengths[] = {
    11, 124, 8,  7,  28, 7,  188, 13,  76,  4,   10,  8,   12, 10, 12, 10, 8,  23, 8,  9,  7,  6,  7,  8,  7,
    6,  55,  8,  23, 24, 12, 11,  7,   9,   11,  12,  6,   7,  22, 5,  7,  24, 6,  11, 9,  6,  7,  22, 7,  11,
    38, 7,   9,  8,  25, 11, 8,   11,  9,   12,  8,   12,  5,  38, 5,  38, 5,  11, 7,  5,  6,  21, 6,  10, 53,
    8,  7,   24, 10, 27, 44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
constexpr uint8_t kLengthLengths[] = {2, 35, 36, 53, 38, 23};
constexpr uint8_t kDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};

constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

template <int Symbols, std::size_t N>
constexpr HuffmanCode<Symbols> BuildCode(const uint8_t (&compact)[N])
{
    uint8_t lengths[Symbols] = {};
    int n = 0;
    for (uint8_t byte : compact)
        for (int run = (byte >> 4) + 1; run > 0; --run) lengths[n++] = byte & 15;
    HuffmanCode<Symbols> code{};
    for (int s = 0; s < Symbols; ++s) ++code.count[lengths[s]];
    uint16_t offset[kMaxCodeBits + 2] = {};
    for (int len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = offset[len] + code.count[len];
    for (int s = 0; s < Symbols; ++s)
        if (lengths[s] != 0) code.symbol[offset[lengths[s]]++] = uint16_t(s);
    return code;
}

// The codes are fixed, so they are built at compile time.
constexpr HuffmanCode<256> kLiteralCode = BuildCode<256>(kLiteralLengths);
constexpr HuffmanCode<16> kLengthCode = BuildCode<16>(kLengthLengths);
constexpr HuffmanCode<64> kDistanceCode = BuildCode<64>(kDistanceLengths);

struct ImplodeDecoder {
    ImplodeInput input;
    void* inputContext;
    const uint8_t* chunk = nullptr;
    uint32_t chunkLeft = 0;
    uint32_t bitBuffer = 0;
    int bitCount = 0;
    bool inputEnded = false;  // stands in for the abort point: every caller checks it

    ImplodeOutput output;
    void* outputContext;
    uint8_t window[kWindowSize];
    uint32_t next = 0;
    bool firstWindow = true;

    // The low n bits (n <= 16) of the stream; false when the input ran out.
    bool Bits(int n, int& value)
    {
        while (bitCount < n) {
            if (chunkLeft == 0) {
                chunkLeft = input(inputContext, &chunk);
                if (chunkLeft == 0 || chunk == nullptr) {
                    chunkLeft = 0;
                    inputEnded = true;
                    return false;
                }
            }
            bitBuffer |= uint32_t(*chunk++) << bitCount;
            --chunkLeft;
            bitCount += 8;
        }
        value = int(bitBuffer & ((uint32_t(1) << n) - 1));
        bitBuffer >>= n;
        bitCount -= n;
        return true;
    }

    // A symbol of the code, or a negative value: kImplodeCodeNotFound, or
    // any other when the input ran out (inputEnded tells them apart).
    template <int Symbols>
    int Decode(const HuffmanCode<Symbols>& code)
    {
        int value = 0;
        int first = 0;
        int index = 0;
        for (int len = 1; len <= kMaxCodeBits; ++len) {
            int bit = 0;
            if (!Bits(1, bit)) return -1;
            value |= bit ^ 1;
            const int count = code.count[len];
            if (unsigned(value - first) < unsigned(count)) return code.symbol[index + (value - first)];
            index += count;
            first += count;
            first <<= 1;
            value <<= 1;
        }
        return kImplodeCodeNotFound;
    }

    // Stores one byte; false when a full window was refused.
    bool Put(uint8_t byte)
    {
        window[next++] = byte;
        if (next < kWindowSize) return true;
        if (output(outputContext, window, kWindowSize) != 0) return false;
        next = 0;
        firstWindow = false;
        return true;
    }

    int Run();
};

int ImplodeDecoder::Run()
{
    int lit = 0;
    int dict = 0;
    if (!Bits(8, lit)) return kImplodeInputEnded;
    if (lit > 1) return kImplodeBadLiteralFlag;
    if (!Bits(8, dict)) return kImplodeInputEnded;
    if (dict < 4 || dict > 6) return kImplodeBadWindowCode;
    for (;;) {
        int isMatch = 0;
        if (!Bits(1, isMatch)) return kImplodeInputEnded;
        if (isMatch != 0) {
            const int symbol = Decode(kLengthCode);
            if (symbol < 0) return inputEnded ? kImplodeInputEnded : kImplodeCodeNotFound;
            int extra = 0;
            if (!Bits(kLengthExtra[symbol], extra)) return kImplodeInputEnded;
            const int len = kLengthBase[symbol] + extra;
            if (len == kEndLength) return kImplodeOk;
            const int lowBits = len == 2 ? 2 : dict;
            const int high = Decode(kDistanceCode);
            if (high < 0) return inputEnded ? kImplodeInputEnded : kImplodeCodeNotFound;
            int low = 0;
            if (!Bits(lowBits, low)) return kImplodeInputEnded;
            const uint32_t dist = (uint32_t(high) << lowBits) + uint32_t(low) + 1;
            if (firstWindow && dist > next) return kImplodeDistanceTooFar;
            // dist is at most 4096, so the source byte is always in the window;
            // byte by byte, so that overlapping copies repeat their pattern.
            for (int i = 0; i < len; ++i)
                if (!Put(window[(next - dist) & (kWindowSize - 1)])) return kImplodeOutputRefused;
        } else {
            int byte = 0;
            if (lit != 0) {
                byte = Decode(kLiteralCode);
                if (byte < 0) return inputEnded ? kImplodeInputEnded : kImplodeCodeNotFound;
            } else if (!Bits(8, byte)) {
                return kImplodeInputEnded;
            }
            if (!Put(uint8_t(byte))) return kImplodeOutputRefused;
        }
    }
}

}  // namespace

int ImplodeDecode(ImplodeInput input, void* inputContext, ImplodeOutput output, void* outputContext)
{
    ImplodeDecoder decoder{};
    decoder.input = input;
    decoder.inputContext = inputContext;
    decoder.output = output;
    decoder.outputContext = outputContext;
    int result = decoder.Run();
    if (result != kImplodeOutputRefused && decoder.next != 0 &&
        output(outputContext, decoder.window, decoder.next) != 0 && result == kImplodeOk)
        result = kImplodeOutputRefused;
    return result;
}

}  // namespace Corvalde::Quarry

namespace System_SComp {
namespace {

struct MemoryInput {
    const uint8_t* data;
    uint32_t length;
};

uint32_t TakeWholeInput(void* context, const uint8_t** data)
{
    auto* in = static_cast<MemoryInput*>(context);
    *data = in->data;
    const uint32_t length = in->length;
    in->length = 0;
    return length;
}

struct MemoryOutput {
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t used;
};

int AppendOutput(void* context, const uint8_t* bytes, uint32_t count)
{
    auto* out = static_cast<MemoryOutput*>(context);
    if (count > out->capacity - out->used) return 1;
    std::memcpy(out->buffer + out->used, bytes, count);
    out->used += count;
    return 0;
}

}  // namespace

bool ImplodeDecompress(void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    MemoryInput source{static_cast<const uint8_t*>(in), inLength};
    MemoryOutput sink{static_cast<uint8_t*>(out), length, 0};
    if (Corvalde::Quarry::ImplodeDecode(TakeWholeInput, &source, AppendOutput, &sink) != Corvalde::Quarry::kImplodeOk)
        return false;
    length = sink.used;
    return true;
}

}  // namespace System_SComp
