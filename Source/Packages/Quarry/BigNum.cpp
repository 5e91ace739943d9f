// Big-number arithmetic for the signature check. Schoolbook multiply and
// Knuth's long division (algorithm D) over 32-bit words with 64-bit
// intermediates; exponentiation by a 4-bit window from the top bit down.
#include "Quarry/BigNum.h"

#include <algorithm>

namespace Corvalde::Quarry {

// Keeps the form the other methods depend on: words run from least to most significant, the last
// one is nonzero, and zero is an empty vector. Compare trusts the word count, and BitLength and
// Divide count the leading zeros of the last word, which is undefined for 0.
void BigNum::Trim()
{
    while (!words.empty() && words.back() == 0)
        words.pop_back();
}

void BigNum::LoadLE(const uint8_t* bytes, std::size_t length)
{
    // Rounds up to whole words, so 5 bytes take 2 words and the fifth byte lands in the low bits
    // of the second.
    words.assign((length + 3) / 4, 0);
    for (std::size_t i = 0; i < length; ++i)
        words[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    Trim();
}

// Fails before touching the buffer when the value needs more than length bytes; a shorter value is
// padded with zeros at the high end.
bool BigNum::StoreLE(uint8_t* bytes, std::size_t length) const
{
    if ((BitLength() + 7) / 8 > length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t word = i / 4;
        bytes[i] = word < words.size() ? uint8_t(words[word] >> (8 * (i % 4))) : 0;
    }
    return true;
}

uint32_t BigNum::BitLength() const
{
    if (words.empty())
        return 0;
    // With words {0, 1} this gives 32 + (32 - 31) = 33.
    return uint32_t(words.size() - 1) * 32 + (32 - uint32_t(__builtin_clz(words.back())));
}

bool BigNum::Bit(uint32_t index) const
{
    const std::size_t word = index / 32;
    return word < words.size() && ((words[word] >> (index % 32)) & 1);
}

int BigNum::Compare(const BigNum& a, const BigNum& b)
{
    // Without high zero words, the number with more words is the larger one.
    if (a.words.size() != b.words.size())
        return a.words.size() < b.words.size() ? -1 : 1;
    for (std::size_t i = a.words.size(); i-- > 0;)
        if (a.words[i] != b.words[i])
            return a.words[i] < b.words[i] ? -1 : 1;
    return 0;
}

void BigNum::Add(BigNum& out, const BigNum& a, const BigNum& b)
{
    const BigNum& longer = a.words.size() >= b.words.size() ? a : b;
    const BigNum& shorter = a.words.size() >= b.words.size() ? b : a;
    // The sum is built apart from out, so out may be the same object as a or b.
    std::vector<uint32_t> sum(longer.words.size() + 1);
    uint64_t carry = 0;
    for (std::size_t i = 0; i < longer.words.size(); ++i) {
        carry += uint64_t(longer.words[i]) + (i < shorter.words.size() ? shorter.words[i] : 0);
        sum[i] = uint32_t(carry);
        carry >>= 32;
    }
    sum.back() = uint32_t(carry);
    out.words = std::move(sum);
    out.Trim();
}

bool BigNum::Subtract(BigNum& out, const BigNum& a, const BigNum& b)
{
    // Negative values have no representation, so a smaller a is refused and out stays as it was.
    if (Compare(a, b) < 0)
        return false;
    std::vector<uint32_t> difference(a.words.size());
    int64_t borrow = 0;
    for (std::size_t i = 0; i < a.words.size(); ++i) {
        int64_t d = int64_t(a.words[i]) - (i < b.words.size() ? b.words[i] : 0) - borrow;
        borrow = d < 0;
        // A negative difference wraps by 2^32 and borrows from the next word: 0 - 1 stores
        // 0xFFFFFFFF and sets borrow to 1.
        difference[i] = uint32_t(d + (borrow << 32));
    }
    out.words = std::move(difference);
    out.Trim();
    return true;
}

void BigNum::ShiftLeft(uint32_t bits)
{
    if (words.empty())
        return;
    const uint32_t wordShift = bits / 32;
    const uint32_t bitShift = bits % 32;
    std::vector<uint32_t> shifted(words.size() + wordShift + 1, 0);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Widening to 64 bits puts the bits pushed out in the upper half, which is simply 0 when
        // bitShift is 0.
        const uint64_t v = uint64_t(words[i]) << bitShift;
        shifted[i + wordShift] |= uint32_t(v);
        shifted[i + wordShift + 1] |= uint32_t(v >> 32);
    }
    words = std::move(shifted);
    Trim();
}

void BigNum::ShiftRight(uint32_t bits)
{
    const std::size_t wordShift = bits / 32;
    const uint32_t bitShift = bits % 32;
    if (wordShift >= words.size()) {
        words.clear();
        return;
    }
    std::vector<uint32_t> shifted(words.size() - wordShift);
    for (std::size_t i = 0; i < shifted.size(); ++i) {
        // Pairs each word with its upper neighbour, so the neighbour's low bits move in from
        // above; a bitShift of 0 needs no special case.
        uint64_t v = words[i + wordShift];
        if (i + wordShift + 1 < words.size())
            v |= uint64_t(words[i + wordShift + 1]) << 32;
        shifted[i] = uint32_t(v >> bitShift);
    }
    words = std::move(shifted);
    Trim();
}

void BigNum::Multiply(BigNum& out, const BigNum& a, const BigNum& b)
{
    // Clears out before the operands are read, so out must be neither a nor b.
    out.words.assign(a.words.size() + b.words.size(), 0);
    for (std::size_t i = 0; i < a.words.size(); ++i) {
        uint64_t carry = 0;
        const uint64_t ai = a.words[i];
        for (std::size_t j = 0; j < b.words.size(); ++j) {
            // Cannot overflow: (2^32 - 1)^2 plus two values of at most 2^32 - 1 is at most 2^64 -
            // 1.
            carry += ai * b.words[j] + out.words[i + j];
            out.words[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        // A plain store is enough, because earlier rows reached only the word below this one.
        out.words[i + b.words.size()] = uint32_t(carry);
    }
    out.Trim();
}

// Either result pointer may be null. Results are stored only after the operands have been used, so
// the remainder may overwrite a, as ModExp does with its running value. A zero divisor fails.
bool BigNum::Divide(BigNum* quotient, BigNum* remainder, const BigNum& a, const BigNum& b)
{
    if (b.IsZero())
        return false;
    if (Compare(a, b) < 0) {
        if (remainder != nullptr)
            *remainder = a;
        if (quotient != nullptr)
            quotient->words.clear();
        return true;
    }
    const std::size_t n = b.words.size();
    const std::size_t m = a.words.size() - n;
    std::vector<uint32_t> q(m + 1, 0);
    if (n == 1) {
        // The rest stays below the divisor, so each partial quotient fits in 32 bits.
        uint64_t rest = 0;
        for (std::size_t i = a.words.size(); i-- > 0;) {
            const uint64_t cur = (rest << 32) | a.words[i];
            q[i] = uint32_t(cur / b.words[0]);
            rest = cur % b.words[0];
        }
        if (remainder != nullptr)
            remainder->words.assign(1, uint32_t(rest));
        if (remainder != nullptr)
            remainder->Trim();
    } else {
        // Normalise so that the divisor's top bit is set.
        const uint32_t shift = uint32_t(__builtin_clz(b.words.back()));
        // Shifting both numbers equally leaves the quotient unchanged and scales the remainder by
        // 2^shift, which is undone at the end.
        BigNum u = a;
        BigNum v = b;
        u.ShiftLeft(shift);
        v.ShiftLeft(shift);
        // ShiftLeft trims, so the extra top word is put back here; the first round, with j = m,
        // reads u.words[m + n].
        u.words.resize(a.words.size() + 1, 0);
        const uint64_t vTop = v.words[n - 1];
        const uint64_t vNext = v.words[n - 2];
        for (std::size_t j = m + 1; j-- > 0;) {
            // Estimates the quotient word from the top two words of the current remainder, then
            // lowers it using the next word of each number. With top = 0x80000000 << 32 and vTop =
            // 0x80000000, qhat starts at 2^32 and drops to 0xFFFFFFFF. After the loop it is at
            // most one too large.
            const uint64_t top = (uint64_t(u.words[j + n]) << 32) | u.words[j + n - 1];
            uint64_t qhat = top / vTop;
            uint64_t rhat = top % vTop;
            while (qhat > 0xFFFFFFFFu || qhat * vNext > ((rhat << 32) | u.words[j + n - 2])) {
                --qhat;
                rhat += vTop;
                // Once rhat exceeds 32 bits the test can no longer hold, and rhat << 32 would
                // overflow.
                if (rhat > 0xFFFFFFFFu)
                    break;
            }
            // u[j..j+n] -= qhat * v
            int64_t borrow = 0;
            // carry holds the high half of the running product, while borrow belongs to the
            // subtraction; both feed into the next word.
            uint64_t carry = 0;
            for (std::size_t i = 0; i < n; ++i) {
                carry += qhat * v.words[i];
                const int64_t d = int64_t(u.words[i + j]) - int64_t(uint32_t(carry)) - borrow;
                carry >>= 32;
                borrow = d < 0;
                u.words[i + j] = uint32_t(d + (borrow << 32));
            }
            const int64_t d = int64_t(u.words[j + n]) - int64_t(carry) - borrow;
            u.words[j + n] = uint32_t(d);
            if (d < 0) {
                // qhat was one too large: add v back.
                --qhat;
                uint64_t c = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    c += uint64_t(u.words[i + j]) + v.words[i];
                    u.words[i + j] = uint32_t(c);
                    c >>= 32;
                }
                // The carry out of this top word is dropped on purpose, as it cancels the borrow
                // that made d negative.
                u.words[j + n] = uint32_t(u.words[j + n] + c);
            }
            q[j] = uint32_t(qhat);
        }
        if (remainder != nullptr) {
            // The remainder is smaller than the divisor, so it lies in the low n words, still
            // scaled by the normalising shift.
            u.words.resize(n);
            u.Trim();
            u.ShiftRight(shift);
            *remainder = std::move(u);
        }
    }
    if (quotient != nullptr) {
        quotient->words = std::move(q);
        quotient->Trim();
    }
    return true;
}

// Fails only for a zero modulus. out may be the same object as base, which is reduced into the
// table first, but not exponent or modulus, which are still read after out is written.
bool ModExp(BigNum& out, const BigNum& base, const BigNum& exponent, const BigNum& modulus, ModExpScratch& scratch)
{
    if (modulus.IsZero())
        return false;
    BigNum* powers = scratch.numbers;  // base^0 .. base^15 mod modulus
    BigNum& product = scratch.numbers[16];
    BigNum one;
    one.words.assign(1, 1);
    // Reducing 1 as well makes the result 0 for a modulus of 1, even when the exponent is zero and
    // the window loop never runs.
    BigNum::Divide(nullptr, &powers[0], one, modulus);
    BigNum::Divide(nullptr, &powers[1], base, modulus);
    for (int i = 2; i < 16; ++i) {
        BigNum::Multiply(product, powers[i - 1], powers[1]);
        BigNum::Divide(nullptr, &powers[i], product, modulus);
    }
    out = powers[0];
    const uint32_t bits = exponent.BitLength();
    // Rounds up, so the 17-bit exponent 65537 takes 5 windows, with digits 1, 0, 0, 0, 1.
    const uint32_t windows = (bits + 3) / 4;
    for (uint32_t w = windows; w-- > 0;) {
        // Four squarings raise the result to the 16th power, making room for the next hex digit of
        // the exponent. Each product goes through scratch, because Multiply cannot write over its
        // operands, and is reduced at once to keep the numbers small.
        for (int s = 0; s < 4; ++s) {
            BigNum::Multiply(product, out, out);
            BigNum::Divide(nullptr, &out, product, modulus);
        }
        uint32_t digit = 0;
        for (int b = 3; b >= 0; --b)
            digit = digit << 1 | (exponent.Bit(w * 4 + uint32_t(b)) ? 1 : 0);
        // A zero digit would only multiply by base^0, so the step is skipped.
        if (digit != 0) {
            BigNum::Multiply(product, out, powers[digit]);
            BigNum::Divide(nullptr, &out, product, modulus);
        }
    }
    return true;
}

}  // namespace Corvalde::Quarry
