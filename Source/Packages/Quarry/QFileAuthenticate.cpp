// Checking an archive's strong signature.
//
// 1. The whole check runs under the archive lock, so the archive cannot
//    change meanwhile. Missing archives, folder archives and archives with
//    pending changes cannot be checked (status 0).
// 2. The container is read from the archive start to the archive end in
//    pieces of 64 KiB and fed to the check, then the extra text, then the
//    k + 4 bytes after the archive end. A failed read inside the archive
//    only ends the feeding early (the digest then differs); one at the
//    signature block means nothing can be checked.
// 3. Weak or incomplete keys are refused before anything is read: with
//    exponent 1 or an empty modulus any "signature" would pass.
// 4. Only a checked and failed signature pushes
//    "QFileAuthenticateArchiveEx - QFILE_ERROR_NOT_AUTHENTICATED".
#include <cstring>
#include <iterator>
#include <mutex>

#include "Quarry/Authenticate.h"
#include "Quarry/LastError.h"

namespace Corvalde::Quarry {
namespace {

constexpr uint32_t kReadPiece = 65536;
constexpr uint8_t kSignatureTag[4] = {'N', 'G', 'I', 'S'};

// The public half of the release key; whoever signs releases keeps the
// private half, which is never in the repository. Volatile, so that the
// key is read from its one copy in the program's data and never folded
// into code: a test copy of a program can then carry a test key in its
// place.
const volatile uint8_t kBuiltInModulus[256] = {
    0xF9, 0xCA, 0xED, 0xD4, 0x73, 0x38, 0x11, 0xF3, 0x8F, 0xA5, 0x51, 0x6E, 0x32, 0x8C, 0x37, 0xB2,
    0x8C, 0xC6, 0x09, 0xEF, 0xF6, 0x49, 0x98, 0xA9, 0x98, 0x94, 0xA8, 0xA3, 0x7D, 0x29, 0xB8, 0x1D,
    0x31, 0x1F, 0x85, 0x31, 0xD3, 0x96, 0x58, 0x1A, 0x37, 0x95, 0xC0, 0x1C, 0xFD, 0xFB, 0x53, 0x81,
    0x16, 0x40, 0x04, 0x7B, 0x38, 0xEF, 0x75, 0xF2, 0x09, 0xDA, 0xF9, 0x0F, 0x8E, 0xFE, 0x27, 0x39,
    0x93, 0x57, 0x12, 0x9C, 0x26, 0xD7, 0x9F, 0xB1, 0x67, 0xD9, 0x96, 0xC3, 0x70, 0x43, 0x6A, 0x17,
    0xFC, 0x35, 0x11, 0xFC, 0xCA, 0xE8, 0x5F, 0xB7, 0xC8, 0xA8, 0x0C, 0x10, 0x18, 0xF3, 0x52, 0x27,
    0x84, 0xE4, 0x14, 0x3C, 0x03, 0x0B, 0x52, 0xF6, 0xB5, 0xB5, 0x0E, 0x1E, 0xF2, 0xB0, 0x45, 0x6D,
    0x7A, 0xBA, 0xBE, 0xED, 0x46, 0xF9, 0x5D, 0x9D, 0x73, 0x3A, 0xB2, 0x3C, 0xF1, 0x75, 0xF2, 0xBE,
    0x56, 0xCD, 0x22, 0x17, 0xE4, 0xFC, 0xDC, 0x31, 0x5A, 0x84, 0x54, 0x92, 0x93, 0x03, 0x05, 0x2D,
    0xD8, 0xAE, 0x8C, 0x1C, 0xD2, 0x2D, 0x04, 0x23, 0xCD, 0xF7, 0x1A, 0xE6, 0x7C, 0xC7, 0x1F, 0x26,
    0xD9, 0x01, 0x38, 0xAC, 0xF3, 0xF0, 0x5A, 0xD1, 0xB0, 0x70, 0xF1, 0x43, 0xCE, 0x0D, 0x6D, 0x2E,
    0xA7, 0x77, 0xAB, 0xAB, 0x70, 0xCE, 0xD3, 0xA9, 0x27, 0xA9, 0x4B, 0xF9, 0xEA, 0xCB, 0x15, 0x2C,
    0x8B, 0x76, 0xAC, 0x43, 0x31, 0xB5, 0x99, 0x6F, 0x16, 0x87, 0xF5, 0x46, 0xB2, 0xBB, 0xBD, 0x59,
    0x6D, 0x20, 0x4B, 0x98, 0x0E, 0x69, 0x61, 0xBE, 0x75, 0xAD, 0x48, 0xAC, 0xC9, 0x1F, 0x43, 0x21,
    0x48, 0xBD, 0xCD, 0x8C, 0x6B, 0xFF, 0x81, 0x43, 0x64, 0x32, 0x95, 0x99, 0x1D, 0x9E, 0x47, 0xC9,
    0x98, 0x67, 0x64, 0xAC, 0x17, 0x94, 0x45, 0xDE, 0x57, 0x25, 0xC3, 0xDD, 0xD2, 0x36, 0xBA, 0xB7,
};
constexpr uint8_t kBuiltInExponent[4] = {0x01, 0x00, 0x01, 0x00};

struct KeySetting {
    std::mutex mutex;
    std::vector<uint8_t> modulus{std::begin(kBuiltInModulus), std::end(kBuiltInModulus)};
    std::vector<uint8_t> exponent{kBuiltInExponent, kBuiltInExponent + sizeof kBuiltInExponent};
};

KeySetting& Setting()
{
    static KeySetting setting;
    return setting;
}

}  // namespace

SignatureCheck::SignatureCheck(uint32_t modulusLength)
    : modulusLength(modulusLength), tail(std::size_t(modulusLength) + 4)
{
    context.held = 0;
    context.tail = uint32_t(tail.size());
    context.owner = 0;
    context.buffer = tail.data();
    Hash::SHA1::Init(context.context);
}

void SignatureCheck::Feed(const void* data, std::size_t length)
{
    Hash::SHA1::UpdateExcludingTail(context, data, length);
}

void SignatureCheck::ExpectedBlock(const uint8_t* digest, uint8_t* block, uint32_t modulusLength)
{
    std::memcpy(block, digest, Hash::SHA1::kDigestSize);
    std::memset(block + Hash::SHA1::kDigestSize, kSignatureFiller, modulusLength - Hash::SHA1::kDigestSize - 1);
    block[modulusLength - 1] = kSignatureFinal;
}

bool SignatureCheck::Verify(const PublicKey& key)
{
    uint8_t digest[Hash::SHA1::kDigestSize];
    Hash::SHA1::Final(context.context, digest);
    if (context.held != tail.size() || std::memcmp(tail.data(), kSignatureTag, 4) != 0)
        return false;
    std::vector<uint8_t> expected(modulusLength);
    ExpectedBlock(digest, expected.data(), modulusLength);
    BigNum signature;
    signature.LoadLE(tail.data() + 4, modulusLength);
    // s >= n is no RSA signature, whatever it turns into.
    if (BigNum::Compare(signature, key.modulus) >= 0)
        return false;
    BigNum result;
    ModExpScratch scratch;
    if (!ModExp(result, signature, key.exponent, key.modulus, scratch))
        return false;
    std::vector<uint8_t> actual(modulusLength);
    return result.StoreLE(actual.data(), modulusLength) && actual == expected;
}

bool IsAcceptableKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength)
{
    if (modulus == nullptr || modulusLength == 0 || exponent == nullptr || exponentLength == 0)
        return false;
    BigNum n;
    BigNum e;
    n.LoadLE(modulus, modulusLength);
    e.LoadLE(exponent, exponentLength);
    const uint32_t bits = n.BitLength();
    return n.IsOdd() && bits >= kMinModulusBits && bits <= kMaxModulusBits && e.IsOdd() && e.BitLength() >= 2;
}

}  // namespace Corvalde::Quarry

using namespace Corvalde::Quarry;

bool QFileSetSignatureKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                          uint32_t exponentLength)
{
    if (!IsAcceptableKey(modulus, modulusLength, exponent, exponentLength))
        return false;
    KeySetting& setting = Setting();
    std::lock_guard<std::mutex> hold(setting.mutex);
    setting.modulus.assign(modulus, modulus + modulusLength);
    setting.exponent.assign(exponent, exponent + exponentLength);
    return true;
}

bool QFileGetSignatureKey(uint8_t* modulus, uint32_t* modulusLength, uint8_t* exponent, uint32_t* exponentLength)
{
    if (modulus == nullptr || modulusLength == nullptr || exponent == nullptr || exponentLength == nullptr)
        return false;
    KeySetting& setting = Setting();
    std::lock_guard<std::mutex> hold(setting.mutex);
    if (setting.modulus.size() > *modulusLength || setting.exponent.size() > *exponentLength)
        return false;
    std::memcpy(modulus, setting.modulus.data(), setting.modulus.size());
    std::memcpy(exponent, setting.exponent.data(), setting.exponent.size());
    *modulusLength = uint32_t(setting.modulus.size());
    *exponentLength = uint32_t(setting.exponent.size());
    return true;
}

bool QFileAuthenticateArchiveEx(ArchiveHandle handle, uint32_t* status, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* extraText)
{
    if (status != nullptr)
        *status = kAuthNotChecked;
    const bool hasModulus = modulus != nullptr && modulusLength != 0;
    const bool hasExponent = exponent != nullptr && exponentLength != 0;
    std::vector<uint8_t> keyModulus;
    std::vector<uint8_t> keyExponent;
    if (hasModulus || hasExponent) {
        if (hasModulus)
            keyModulus.assign(modulus, modulus + modulusLength);
        if (hasExponent)
            keyExponent.assign(exponent, exponent + exponentLength);
    } else {
        KeySetting& setting = Setting();
        std::lock_guard<std::mutex> hold(setting.mutex);
        keyModulus = setting.modulus;
        keyExponent = setting.exponent;
    }
    if (!IsAcceptableKey(keyModulus.data(), uint32_t(keyModulus.size()), keyExponent.data(),
                         uint32_t(keyExponent.size()))) {
        SetLastErrorText(QFILE_ERROR_NOT_AUTHENTICATED,
                         "QFileAuthenticateArchiveEx - QFILE_ERROR_NOT_AUTHENTICATED - weak or incomplete key");
        return false;
    }

    ArchiveLock archive(handle);
    if (!archive || archive->unit.unit == nullptr || archive->commit != nullptr)
        return false;

    const uint32_t k = uint32_t(keyModulus.size());
    SignatureCheck check(k);
    std::vector<uint8_t> piece(kReadPiece);
    for (uint64_t at = archive->archiveStart; at < archive->archiveEnd;) {
        const uint64_t left = archive->archiveEnd - at;
        const uint32_t count = left < kReadPiece ? uint32_t(left) : kReadPiece;
        uint32_t got = 0;
        if (!IOUnitReadAt(&archive->unit, piece.data(), at, count, &got) || got == 0)
            break;
        check.Feed(piece.data(), got);
        at += got;
    }
    if (extraText != nullptr)
        check.Feed(extraText, std::strlen(extraText));
    std::vector<uint8_t> block(std::size_t(k) + 4);
    uint32_t got = 0;
    if (!IOUnitReadAt(&archive->unit, block.data(), archive->archiveEnd, uint32_t(block.size()), &got) ||
        got != block.size())
        return false;
    check.Feed(block.data(), block.size());

    PublicKey key;
    key.modulus.LoadLE(keyModulus.data(), keyModulus.size());
    key.exponent.LoadLE(keyExponent.data(), keyExponent.size());
    if (check.Verify(key)) {
        if (status != nullptr)
            *status = kAuthValid;
        return true;
    }
    if (status != nullptr)
        *status = kAuthBadSignature;
    SetLastErrorText(QFILE_ERROR_NOT_AUTHENTICATED, "QFileAuthenticateArchiveEx - QFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}
