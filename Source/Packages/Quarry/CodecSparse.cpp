// The zero-run (sparse) coder.
//
// Format: a 4-byte big-endian length, then records until the input ends.
// A byte with the top bit set carries (byte & 0x7F) + 1 literal bytes; a
// byte with the top bit clear stands for (byte & 0x7F) + 3 zeros.
//
// Encoder:
// 1. A literal run (the bytes before the next run of 3 or more zeros) goes
//    out as 128-byte records while more than 129 remain; 129 as a 1-byte
//    and a 128-byte record; anything else as one record.
// 2. A zero run goes out as 130-zero records while more than 133 remain;
//    131 to 133 as a 3-zero record and the rest; 3 to 130 as one record.
// 3. Scanning stops with fewer than 4 bytes unscanned. A tail of zeros is
//    one 130-zero record, any other tail one 128-byte literal record with
//    the tail bytes behind it: the decoder's stop at the declared length
//    makes both exact.
// 4. A record that does not fit the capacity ends the attempt with the
//    length left at the capacity (no gain).
//
// Decoder: refuses a declared length above the capacity and records that
// end before the declared length; a record that reaches past the declared
// length is cut, and a cut literal record consumes only the bytes copied.
#include <cstring>

#include "Quarry/SComp.h"

namespace System_SComp {
namespace {

constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kMaxLiteral = 128;
constexpr uint32_t kMaxZeros = 130;
constexpr uint32_t kMinZeros = 3;

class SparseWriter {
public:
    SparseWriter(uint8_t* out, uint32_t capacity) : out_(out), capacity_(capacity) {}

    bool Literal(const uint8_t* bytes, uint32_t count, uint32_t recordCount)
    {
        if (capacity_ - used_ < 1 + count) return false;
        out_[used_++] = uint8_t(0x80 | (recordCount - 1));
        std::memcpy(out_ + used_, bytes, count);
        used_ += count;
        return true;
    }
    bool Literal(const uint8_t* bytes, uint32_t count) { return Literal(bytes, count, count); }

    bool Zeros(uint32_t count)
    {
        if (capacity_ - used_ < 1) return false;
        out_[used_++] = uint8_t(count - kMinZeros);
        return true;
    }

    bool LiteralRun(const uint8_t* bytes, uint32_t count)
    {
        while (count > kMaxLiteral + 1) {
            if (!Literal(bytes, kMaxLiteral)) return false;
            bytes += kMaxLiteral;
            count -= kMaxLiteral;
        }
        if (count == kMaxLiteral + 1) {
            if (!Literal(bytes, 1)) return false;
            ++bytes;
            --count;
        }
        return count == 0 || Literal(bytes, count);
    }

    bool ZeroRun(uint32_t count)
    {
        while (count > kMaxZeros + kMinZeros) {
            if (!Zeros(kMaxZeros)) return false;
            count -= kMaxZeros;
        }
        if (count > kMaxZeros) {
            if (!Zeros(kMinZeros)) return false;
            count -= kMinZeros;
        }
        return Zeros(count);
    }

    uint32_t used() const { return used_; }

private:
    uint8_t* out_;
    uint32_t capacity_;
    uint32_t used_ = kHeaderSize;
};

bool Encode(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t inLength, uint32_t& produced)
{
    if (capacity < kHeaderSize) return false;
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(inLength >> (24 - 8 * i));
    SparseWriter writer(out, capacity);
    uint32_t at = 0;
    uint32_t literalStart = 0;
    while (inLength - at >= 4) {
        if (in[at] != 0 || in[at + 1] != 0 || in[at + 2] != 0) {
            ++at;
            continue;
        }
        if (!writer.LiteralRun(in + literalStart, at - literalStart)) return false;
        uint32_t end = at + kMinZeros;
        while (end < inLength && in[end] == 0) ++end;
        if (!writer.ZeroRun(end - at)) return false;
        at = literalStart = end;
    }
    if (!writer.LiteralRun(in + literalStart, at - literalStart)) return false;
    const uint32_t tail = inLength - at;
    if (tail != 0) {
        bool zeros = true;
        for (uint32_t i = at; i < inLength; ++i) zeros = zeros && in[i] == 0;
        if (!(zeros ? writer.Zeros(kMaxZeros) : writer.Literal(in + at, tail, kMaxLiteral))) return false;
    }
    produced = writer.used();
    return true;
}

}  // namespace

bool SparseCompress(void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    uint32_t produced = 0;
    if (!Encode(static_cast<uint8_t*>(out), length, static_cast<const uint8_t*>(in), inLength, produced))
        return false;  // the length stays at the capacity
    length = produced;
    return true;
}

bool SparseDecompress(void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    const auto* source = static_cast<const uint8_t*>(in);
    auto* target = static_cast<uint8_t*>(out);
    if (inLength < kHeaderSize + 1) return false;
    const uint32_t declared =
        uint32_t(source[0]) << 24 | uint32_t(source[1]) << 16 | uint32_t(source[2]) << 8 | source[3];
    if (declared > length) return false;
    uint32_t at = kHeaderSize;
    uint32_t done = 0;
    while (done < declared && at < inLength) {
        const uint8_t record = source[at++];
        uint32_t count = (record & 0x7F) + ((record & 0x80) != 0 ? 1 : kMinZeros);
        if (count > declared - done) count = declared - done;
        if ((record & 0x80) != 0) {
            if (count > inLength - at) count = inLength - at;
            std::memcpy(target + done, source + at, count);
            at += count;
        } else {
            std::memset(target + done, 0, count);
        }
        done += count;
    }
    if (done != declared) return false;  // the records end short of the declared length
    length = declared;
    return true;
}

}  // namespace System_SComp
