/*
 * Converts numbers, bytes and text between the forms the downloader needs, with each result
 * depending on the arguments alone. The std::string functions size their own results, while the
 * Base64 functions fill a caller's buffer and stop early when it is full. Hexadecimal output
 * shares AppendHex, and the text overloads hand over to the byte versions. The only shared data
 * are constant tables, so calls need no particular order.
 */
#include "DownloaderUtil.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Corvalde/Sys/Hash.h"

namespace Corvalde::Downloader {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr bool IsUrlKeptByte(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '/';
}

// Filled at compile time and indexed by byte value, so the index must be an unsigned byte; a
// negative char would fall outside it.
struct UrlKeptTable {
    bool kept[256];
    constexpr UrlKeptTable() : kept()
    {
        for (int c = 0; c < 256; ++c) kept[c] = IsUrlKeptByte(c);
    }
};
constexpr UrlKeptTable kUrlKept;

// High digit first. The second call passes the whole byte and counts on HexDigit to use its low
// four bits.
void AppendHex(std::string& out, uint8_t c)
{
    out.push_back(String::HexDigit(static_cast<uint8_t>(c >> 4)));
    out.push_back(String::HexDigit(c));
}

// Capitals give 0 to 25, small letters 26 to 51, digits 52 to 61. Anything else gives 0, the same
// as "A", so the caller cannot tell bad input from data.
uint8_t Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

// The format must match T. The longest 64-bit value takes 20 characters with its sign, so 32 bytes
// leave room for the ending 0.
template <typename T>
std::string Printed(const char* format, T value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

std::string IntToText(int32_t value) { return Printed("%" PRId32, value); }
std::string Int64ToText(int64_t value) { return Printed("%" PRId64, value); }
std::string UIntToText(uint32_t value) { return Printed("%" PRIu32, value); }
std::string UInt64ToText(uint64_t value) { return Printed("%" PRIu64, value); }

int64_t TextToInt64(const char* text)
{
    if (text == nullptr) return 0;
    return std::strtoll(text, nullptr, 10);
}

std::string ByteToHex(uint8_t value)
{
    std::string out;
    AppendHex(out, value);
    return out;
}

std::string HexText(const uint8_t* bytes, std::size_t count)
{
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) AppendHex(out, bytes[i]);
    return out;
}

std::string UrlEscape(const uint8_t* bytes, std::size_t count)
{
    // Sized once for the worst case and cut to what was written.
    std::string out(count * 3, '\0');
    // Writes through a pointer into the presized string: "a b" reserves 9 bytes, fills 5 with
    // "a%20b", and the resize drops the rest.
    char* p = out.data();
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t c = bytes[i];
        if (kUrlKept.kept[c]) {
            *p++ = static_cast<char>(c);
        } else {
            *p++ = '%';
            *p++ = String::HexDigit(static_cast<uint8_t>(c >> 4));
            *p++ = String::HexDigit(c);
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

std::string UrlEscape(std::string_view text)
{
    return UrlEscape(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string EscapeUnprintable(std::string_view text, bool strict)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        bool kept = c >= 32 && c <= 126;
        // strchr would also match the ending 0 of the list, but a zero byte has already failed the
        // range test. In strict mode "a:b" becomes "a3Ab", which cannot be told from that same
        // plain text.
        if (kept && strict && std::strchr("\"*/:<>?\\|", ch) != nullptr) kept = false;
        if (kept)
            out.push_back(ch);
        else
            AppendHex(out, c);
    }
    return out;
}

std::string ToLowerCopy(std::string& text)
{
    // Compared by hand, so the C locale plays no part and bytes above 127 stay as they are.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::vector<std::string> SplitText(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        // "a,,b" gives "a", "" and "b"; an empty text gives one empty piece. After a final
        // separator start equals the size, which substr accepts.
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) break;
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

std::string JoinTexts(const std::vector<std::string>& pieces, std::string_view separator)
{
    std::string out;
    for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        // Made anew for each piece, since appending to out can move its storage. With "/" the
        // pieces "a/", "b", "" and "/c" join to "a/b/c".
        const std::string_view sofar(out);
        const bool needed = !out.empty() && !separator.empty() && !sofar.ends_with(separator) &&
                            !std::string_view(piece).starts_with(separator);
        if (needed) out.append(separator);
        out.append(piece);
    }
    return out;
}

void SplitUrl(std::string_view url, std::string& scheme, std::string& host, std::string& path)
{
    const bool found = url.find("http://") != std::string_view::npos;
    std::size_t start = 0;
    if (found) {
        scheme = url.substr(0, 7);
        start = 7;
    }
    // The search begins after the scheme so that its own slashes are not taken. A remaining
    // "h/a/b" gives host "h" and path "a/b", without the slash between them. Outputs that are not
    // assigned keep the caller's earlier value.
    std::size_t slash = url.find('/', start);
    if (slash != std::string_view::npos) {
        host = url.substr(start, slash - start);
        path = url.substr(slash + 1);
    } else {
        // No slash: all after the scheme is the path (the whole text without one).
        path = found ? url.substr(7) : url;
    }
}

std::size_t Base64Encode(const uint8_t* bytes, std::size_t count, char* out, std::size_t outSize)
{
    if (outSize == 0) return 0;
    std::size_t written = 0;
    // The strict comparison keeps one byte for the ending 0: an outSize of 8 holds one group, 9
    // holds two.
    for (std::size_t i = 0; i < count && written + 4 < outSize; i += 3) {
        const std::size_t have = count - i < 3 ? count - i : 3;
        // Up to three bytes are packed into 24 bits and read back as four 6-bit indexes. The
        // single byte "M" (77) gives 19, 16 and two pads: "TQ==".
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (have > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (have > 2) group |= bytes[i + 2];
        out[written++] = kBase64Alphabet[(group >> 18) & 63];
        out[written++] = kBase64Alphabet[(group >> 12) & 63];
        out[written++] = have > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        out[written++] = have > 2 ? kBase64Alphabet[group & 63] : '=';
    }
    out[written] = '\0';
    return written;
}

std::size_t Base64EncodeText(const char* text, char* out, std::size_t outSize)
{
    return Base64Encode(reinterpret_cast<const uint8_t*>(text), std::strlen(text), out, outSize);
}

std::size_t Base64Decode(const char* text, std::size_t count, uint8_t* out, std::size_t outSize)
{
    std::size_t written = 0;
    // The strict comparison leaves at least one byte of out free, which Base64DecodeText needs for
    // its 0; an outSize of 3 therefore decodes nothing.
    for (std::size_t i = 0; i + 4 <= count && written + 3 < outSize; i += 4) {
        const uint32_t group = static_cast<uint32_t>(Base64Value(text[i])) << 18 |
                               static_cast<uint32_t>(Base64Value(text[i + 1])) << 12 |
                               static_cast<uint32_t>(Base64Value(text[i + 2])) << 6 | Base64Value(text[i + 3]);
        // Padding is not trimmed: "TQ==" gives the bytes 77, 0, 0 and counts as three.
        out[written++] = static_cast<uint8_t>(group >> 16);
        out[written++] = static_cast<uint8_t>(group >> 8);
        out[written++] = static_cast<uint8_t>(group);
    }
    return written;
}

std::size_t Base64DecodeText(char* out, const char* text, std::size_t outSize)
{
    // Returns before the final write, which needs at least one byte. Note that out comes first
    // here, unlike in Base64Decode.
    if (outSize == 0) return 0;
    const std::size_t written = Base64Decode(text, std::strlen(text), reinterpret_cast<uint8_t*>(out), outSize);
    out[written] = '\0';
    return written;
}

// out must have room for kSha1Size bytes.
void Sha1Digest(uint8_t* out, const void* bytes, std::size_t count) { Hash::SHA1::Compute(out, bytes, count); }

Sha1Words Sha1OfText(std::string_view text)
{
    uint8_t digest[kSha1Size];
    Sha1Digest(digest, text.data(), text.size());
    // Built by shifts, so the words do not depend on the machine's byte order: digest bytes 1, 2,
    // 3, 4 give 0x01020304.
    Sha1Words words{};
    for (int i = 0; i < 5; ++i)
        words.words[i] = static_cast<uint32_t>(digest[4 * i]) << 24 | static_cast<uint32_t>(digest[4 * i + 1]) << 16 |
                         static_cast<uint32_t>(digest[4 * i + 2]) << 8 | digest[4 * i + 3];
    return words;
}

}  // namespace Corvalde::Downloader
