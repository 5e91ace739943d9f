// Strong signatures: an archive followed, right after its archive end, by
// "NGIS" and an RSA signature of k bytes (k = the modulus length) over the
// SHA-1 of the archive's bytes and an extra text.
//
// Keys are little-endian byte strings: a modulus of k bytes and an exponent.
// The key used when a caller passes none is a process-wide setting
// (QFileSetSignatureKey), compiled in with the public half of the project's
// release key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "Quarry/Archive.h"
#include "Quarry/BigNum.h"

namespace Corvalde::Quarry {

// Status values of QFileAuthenticateArchiveEx.
enum AuthenticationStatus : uint32_t {
    kAuthNotChecked = 0,  // nothing could be checked
    kAuthBadSignature = 1,
    kAuthValid = 5,
};

constexpr uint8_t kSignatureFiller = 0xA5;
constexpr uint8_t kSignatureFinal = 0x2C;
constexpr uint32_t kMinModulusBits = 2048;
constexpr uint32_t kMaxModulusBits = 8192;

// One check: hashes what it is fed except the last k + 4 bytes (the tag and
// the signature), which it keeps.
class SignatureCheck {
public:
    explicit SignatureCheck(uint32_t modulusLength);
    SignatureCheck(const SignatureCheck&) = delete;
    SignatureCheck& operator=(const SignatureCheck&) = delete;

    void Feed(const void* data, std::size_t length);
    // The k-byte block a valid signature turns into: the SHA-1 digest, then
    // k - 21 filler bytes and the final byte.
    static void ExpectedBlock(const uint8_t* digest, uint8_t* block, uint32_t modulusLength);
    // True when the kept bytes are "NGIS" and a signature s < n with
    // s ^ e mod n equal to the expected block. Spends the check.
    bool Verify(const PublicKey& key);

private:
    uint32_t modulusLength;
    std::vector<uint8_t> tail;  // k + 4 bytes
    Hash::SHA1::TailContext context;
};

// Whether a key is strong enough to be used: both parts, an odd modulus of
// 2048 to 8192 bits, an odd exponent of at least 3.
bool IsAcceptableKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                     uint32_t exponentLength);

}  // namespace Corvalde::Quarry

// status (when given) is one of the AuthenticationStatus values; true only
// for a valid signature. With neither key part given the built-in key is
// used; a key with one part only, or a weak one, is refused (status 0, last
// error 1244).
bool QFileAuthenticateArchiveEx(ArchiveHandle handle, uint32_t* status, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* extraText);
// Replaces the built-in key; false (key unchanged) for a weak or incomplete
// key.
bool QFileSetSignatureKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                          uint32_t exponentLength);
// The key used when a caller passes none. The lengths give the buffers'
// sizes and become the key's; false (nothing copied) when a buffer is null
// or too small.
bool QFileGetSignatureKey(uint8_t* modulus, uint32_t* modulusLength, uint8_t* exponent, uint32_t* exponentLength);
