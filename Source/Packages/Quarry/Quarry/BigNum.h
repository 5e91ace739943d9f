// Unsigned big numbers for the signature check: 32-bit words, least
// significant first, always trimmed (no zero word at the top; zero has no
// words). Only what the check needs: little-endian load and store, compare,
// add, subtract, shifts, multiply, divide with remainder and modular
// exponentiation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Corvalde::Quarry {

class BigNum {
public:
    std::vector<uint32_t> words;

    void LoadLE(const uint8_t* bytes, std::size_t length);
    // Writes exactly length bytes, zero-filled above the number; false (and
    // nothing written) when the number needs more.
    bool StoreLE(uint8_t* bytes, std::size_t length) const;

    bool IsZero() const { return words.empty(); }
    bool IsOdd() const { return !words.empty() && (words[0] & 1); }
    uint32_t BitLength() const;
    bool Bit(uint32_t index) const;

    // -1, 0 or 1.
    static int Compare(const BigNum& a, const BigNum& b);
    // out may be a or b.
    static void Add(BigNum& out, const BigNum& a, const BigNum& b);
    // out = a - b; false (out unchanged) when b > a.
    static bool Subtract(BigNum& out, const BigNum& a, const BigNum& b);
    void ShiftLeft(uint32_t bits);
    void ShiftRight(uint32_t bits);
    // out must not be a or b.
    static void Multiply(BigNum& out, const BigNum& a, const BigNum& b);
    // a = quotient * b + remainder; either out may be null. False for b = 0.
    // The outs must not be a or b.
    static bool Divide(BigNum* quotient, BigNum* remainder, const BigNum& a, const BigNum& b);

    void Trim();
};

// The temporaries of one exponentiation: 16 powers of the base for a 4-bit
// window and one product.
struct ModExpScratch {
    BigNum numbers[17];
};

// out = base ^ exponent mod modulus. False for a zero modulus. out must not
// be one of the inputs.
bool ModExp(BigNum& out, const BigNum& base, const BigNum& exponent, const BigNum& modulus, ModExpScratch& scratch);

// An RSA public key.
struct PublicKey {
    BigNum modulus;
    BigNum exponent;
};

}  // namespace Corvalde::Quarry
