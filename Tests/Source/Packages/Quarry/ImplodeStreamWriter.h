// Writes implode streams bit by bit for the decoder's tests: the fixed
// codes are rebuilt here from their code lengths, codes go out most
// significant bit first and inverted, everything else least significant
// bit first.
#pragma once

#include <cstdint>
#include <vector>

namespace Corvalde::Test {

// Collects a stream in memory. The constructor writes the two header bytes, then Literal and Match
// append items in the order of the call and End appends the end mark. Bits is public so that a
// test can add any raw bits, and produced() tells how many bytes a decoder should give for the
// items so far.
class ImplodeStreamWriter {
public:
    // Writes the literal flag and the window code (any values, so that bad
    // headers can be made too).
    ImplodeStreamWriter(uint32_t literalFlag, uint32_t windowCode) : literalFlag_(literalFlag), window_(windowCode)
    {
        Bits(literalFlag, 8);
        Bits(windowCode, 8);
    }

    void Bits(uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i) {
            // A new zero byte is added when the last one is full, so back() exists before the
            // first bit is set. Bits fill each byte from the lowest position up, and the unused
            // bits of the last byte stay 0.
            if (bitCount_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= uint8_t(1u << (bitCount_ % 8));
            ++bitCount_;
        }
    }

    void Literal(uint8_t byte)
    {
        // A 0 bit announces a literal, a 1 bit a match or the end. The byte itself is coded just
        // when the header's literal flag is 1; with other values it goes out as 8 plain bits.
        Bits(0, 1);
        if (literalFlag_ == 1)
            PutCode(LiteralCode(), byte);
        else
            Bits(byte, 8);
        ++produced_;
    }

    // length 2 to 518, distance 1 to 4096 (256 for length 2).
    void Match(uint32_t length, uint32_t distance)
    {
        Bits(1, 1);
        LengthSymbol(length);
        // The distance is split into a coded upper part and low plain bits, 2 of them for length 2
        // and otherwise as many as the window code says. With window code 6, distance 100 gives 99
        // = 1 * 64 + 35: symbol 1, then 35 in 6 bits. At length 2, distance 256 gives 255 >> 2 =
        // 63, the last of the 64 symbols, hence that limit.
        const int low = length == 2 ? 2 : int(window_);
        PutCode(DistanceCode(), (distance - 1) >> low);
        Bits((distance - 1) & ((1u << low) - 1), low);
        produced_ += length;
    }

    void End()
    {
        Bits(1, 1);
        // 519 is one more than the longest match: symbol 15 with base 264 and all 8 extra bits set
        // (255). Nothing is added to produced_, as the mark yields no data.
        LengthSymbol(519);
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::size_t produced() const { return produced_; }

private:
    struct HuffCode {
        std::vector<uint32_t> value;
        std::vector<int> length;
    };

    // Each compact byte holds a run: the high four bits plus one are the number of symbols, the
    // low four their code length. 35 is 0x23, so three symbols of length 3. The runs must add up
    // to exactly symbols, since n is not checked.
    static HuffCode Build(std::initializer_list<uint8_t> compact, int symbols)
    {
        HuffCode c{std::vector<uint32_t>(symbols), std::vector<int>(symbols)};
        int n = 0;
        for (uint8_t b : compact)
            for (int r = 0; r <= b >> 4; ++r) c.length[n++] = b & 15;
        uint32_t code = 0;
        // Codes are handed out by rising length and, within a length, by rising symbol; the shift
        // carries the next free code over to the next length. For the length code, symbol 0 gets
        // 00, then symbols 1 to 3 get 010, 011 and 100. 13 is the longest length in the three
        // tables.
        for (int len = 1; len <= 13; ++len) {
            for (int s = 0; s < symbols; ++s)
                if (c.length[s] == len) c.value[s] = code++;
            code <<= 1;
        }
        return c;
    }
    static const HuffCode& LiteralCode()
    {
        static const HuffCode c = Build(
            {11, 124, 8,  7,  28, 7,  188, 13,  76,  4,   10,  8,   12, 10, 12, 10, 8,  23, 8,  9,  7,  6,  7,  8,  7,
             6,  55,  8,  23, 24, 12, 11,  7,   9,   11,  12,  6,   7,  22, 5,  7,  24, 6,  11, 9,  6,  7,  22, 7,  11,
             38, 7,   9,  8,  25, 11, 8,   11,  9,   12,  8,   12,  5,  38, 5,  38, 5,  11, 7,  5,  6,  21, 6,  10, 53,
             8,  7,   24, 10, 27, 44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173},
            256);
        return c;
    }
    static const HuffCode& LengthCode()
    {
        static const HuffCode c = Build({2, 35, 36, 53, 38, 23}, 16);
        return c;
    }
    static const HuffCode& DistanceCode()
    {
        static const HuffCode c = Build({2, 20, 53, 230, 247, 151, 248}, 64);
        return c;
    }

    void PutCode(const HuffCode& code, uint32_t symbol)
    {
        // Top bit first, each bit flipped: length symbol 0 has the code 00 and goes out as 11.
        for (int i = code.length[symbol] - 1; i >= 0; --i) Bits(((code.value[symbol] >> i) & 1) ^ 1, 1);
    }

    void LengthSymbol(uint32_t length)
    {
        // Symbol 0 stands for length 3 and symbol 1 for length 2, so the bases do not rise from
        // the start and each one is tried.
        static const uint32_t base[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
        static const int extra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
        for (int s = 0; s < 16; ++s) {
            // The first test keeps the unsigned subtraction from wrapping. Length 20 fits symbol
            // 10, base 16 with 3 extra bits, and writes 4 as the extra. A length outside 2 to 519
            // matches no symbol and writes nothing.
            if (length >= base[s] && length - base[s] < (1u << extra[s])) {
                PutCode(LengthCode(), uint32_t(s));
                Bits(length - base[s], extra[s]);
                return;
            }
        }
    }

    uint32_t literalFlag_;
    uint32_t window_;
    std::vector<uint8_t> bytes_;
    int64_t bitCount_ = 0;
    std::size_t produced_ = 0;
};

}  // namespace Corvalde::Test
