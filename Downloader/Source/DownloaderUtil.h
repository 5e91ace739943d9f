// The downloader's small shared functions: number and text conversions,
// hexadecimal, URL, unprintable and Base64 encodings, splitting and
// joining, and SHA-1 digests. None keeps state; none logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Corvalde::Downloader {

std::string IntToText(int32_t value);
std::string Int64ToText(int64_t value);
std::string UIntToText(uint32_t value);
std::string UInt64ToText(uint64_t value);
// Leading blanks, a sign and decimal digits, as strtoll reads them; 0 for
// text that is not a number, the 64-bit limits beyond them.
int64_t TextToInt64(const char* text);

// Upper-case hexadecimal: two digits per byte.
std::string ByteToHex(uint8_t value);
std::string HexText(const uint8_t* bytes, std::size_t count);

// Letters, digits, "_", ".", "-" and "/" stay; every other byte becomes "%"
// and two upper-case hexadecimal digits.
std::string UrlEscape(const uint8_t* bytes, std::size_t count);
std::string UrlEscape(std::string_view text);
// Bytes 32 to 126 stay; every other byte becomes two upper-case hexadecimal
// digits without a prefix. strict also encodes the bytes that file names
// cannot hold: " * / : < > ? \ and the vertical bar.
std::string EscapeUnprintable(std::string_view text, bool strict);
// Lower-cases text in place (ASCII letters) and returns a copy of it.
std::string ToLowerCopy(std::string& text);

// The pieces between separators, empty ones included; the last piece is
// what follows the last separator.
std::vector<std::string> SplitText(std::string_view text, char separator);
// The non-empty pieces, with the separator between two of them unless the
// text so far ends with it or the next piece begins with it. It only adds
// separators, never removes one.
std::string JoinTexts(const std::vector<std::string>& pieces, std::string_view separator);
// scheme is set only when the url holds "http://" (to its first seven
// characters); host only when a "/" follows the scheme's place; path always.
void SplitUrl(std::string_view url, std::string& scheme, std::string& host, std::string& path);

// RFC 4648 Base64 with "=" padding. A group of four characters is written
// only while the output so far plus 4 is less than outSize, later groups
// are dropped, and a 0 ends the output. Returns the characters written. An
// outSize of 0 writes nothing at all.
std::size_t Base64Encode(const uint8_t* bytes, std::size_t count, char* out, std::size_t outSize);
std::size_t Base64EncodeText(const char* text, char* out, std::size_t outSize);
// Every four characters give three bytes while the output so far plus 3 is
// less than outSize; characters outside the alphabet (also "=") count as 0
// and a short last group is ignored. Returns the bytes written. The text
// form writes a 0 after them (nothing at all for an outSize of 0).
std::size_t Base64Decode(const char* text, std::size_t count, uint8_t* out, std::size_t outSize);
std::size_t Base64DecodeText(char* out, const char* text, std::size_t outSize);

constexpr std::size_t kSha1Size = 20;
void Sha1Digest(uint8_t* out, const void* bytes, std::size_t count);
// The digest as five words, each read big-endian from its four bytes.
struct Sha1Words {
    uint32_t words[5];
    bool operator==(const Sha1Words&) const = default;
};
Sha1Words Sha1OfText(std::string_view text);

}  // namespace Corvalde::Downloader
