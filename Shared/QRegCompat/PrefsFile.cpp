/*
 * Converts setting records between memory and their line-based text form. Writing goes through
 * AppendRecord, which has EncodeBytes turn strings and byte data into one line of text. Reading
 * starts at PrefsReader::Next, which pulls single characters through Get from its PrefsSource,
 * then feeds string and data lines to a ByteDecoder and number lines to ParseNumber. Nothing but
 * the reader's position marks where a record begins, so a value line is consumed up to its line
 * feed even when its value is rejected.
 */
#include "QRegCompat/PrefsFile.h"

#include <cstdio>

namespace Corvalde::QReg {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The line feed falls outside this range, so encoded output never holds a raw one and a value
// stays on one line.
bool StandsForItself(uint8_t b) { return b >= 0x20 && b <= 0x7F && b != '%'; }

uint8_t DigitValue(char c)
{
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0;
}

// Byte data counts are 32-bit, and a string's count holds its NUL too.
constexpr std::size_t kMaximumValueBytes = UINT32_MAX - 1;

// Longer than any signed 32-bit decimal, so a longer line is no number.
constexpr std::size_t kNumberLineLimit = 16;

}  // namespace

// Bytes 01 41 02 become %014102%, because 41 is followed by a byte that needs hex, while 01 41 42
// become %01%AB.
void EncodeBytes(const char* data, std::size_t size, STL::String& out)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    bool inRun = false;
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t b = bytes[i];
        if (StandsForItself(b)) {
            // A plain byte stays in an open run when the next byte needs
            // hex anyway: closing and reopening would cost two characters.
            if (inRun && i + 1 < size && !StandsForItself(bytes[i + 1])) {
                out += kHexDigits[b >> 4];
                out += kHexDigits[b & 0xF];
                continue;
            }
            if (inRun) out += '%';
            inRun = false;
            out += static_cast<char>(b);
        } else if (b == '%' && !inRun) {
            out += "%%";
        } else {
            // A percent sign inside an open run also lands here and is written as 25, since a bare
            // one would end the run.
            if (!inRun) out += '%';
            inRun = true;
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 0xF];
        }
    }
    if (inRun) out += '%';
}

void ByteDecoder::Put(char c)
{
    if (!inRun_) {
        if (c == '%') {
            inRun_ = true;
            digits_ = 0;
        } else {
            out_ += c;
        }
        return;
    }
    if (c == '%') {
        // "%%": a percent sign. Otherwise the run ends here, and an
        // unpaired digit goes with it.
        if (digits_ == 0) out_ += '%';
        inRun_ = false;
        return;
    }
    const uint8_t v = DigitValue(c);
    // An even count means a high digit: in "4A" the 4 waits in high_ until the A completes byte
    // 0x4A.
    if (digits_++ % 2 == 0) {
        high_ = v;
    } else {
        out_ += static_cast<char>(high_ << 4 | v);
    }
}

void DecodeBytes(const char* text, std::size_t length, STL::String& out)
{
    ByteDecoder decoder(out);
    for (std::size_t i = 0; i < length && text[i] != '\n'; ++i) decoder.Put(text[i]);
}

bool ParseNumber(const char* text, std::size_t length, int32_t& out)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == length) return false;
    int64_t value = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
        // Stops long input before the 64-bit value can overflow, yet lets 2147483648 pass because
        // it is valid after a minus sign; the check after negation rejects it otherwise.
        if (value > int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int32_t>(value);
    return true;
}

void AppendRecord(STL::String& out, const char* path, const RegistryValue& value)
{
    switch (value.type) {
        case kTypeNumber: {
            char number[16];
            std::snprintf(number, sizeof number, "%d", static_cast<int>(value.number));
            out += '#';
            out += path;
            out += '\n';
            out += number;
            break;
        }
        case kTypeString:
            out += '$';
            out += path;
            out += '\n';
            // A string ends at its first NUL.
            EncodeBytes(value.bytes.c_str(), String::Length(value.bytes.c_str()), out);
            break;
        case kTypeData:
            out += '@';
            out += path;
            out += '\n';
            EncodeBytes(value.bytes.data(), value.bytes.size(), out);
            break;
        default:
            // Leaves before the closing line feed, so out stays untouched.
            return;
    }
    out += '\n';
}

bool MemorySource::Fill(const char*& data, std::size_t& size)
{
    if (size_ == 0) return false;
    data = data_;
    size = size_;
    // The whole block is handed out once, by pointer, so the memory must outlive the reading; the
    // next call reports the end.
    size_ = 0;
    return true;
}

int PrefsReader::Get()
{
    // Loops because a source may succeed with an empty chunk; ended_ keeps a finished source from
    // being asked again.
    while (left_ == 0) {
        if (ended_ || !source_.Fill(data_, left_)) {
            ended_ = true;
            left_ = 0;
            return -1;
        }
    }
    --left_;
    // Without the cast, byte 0xFF could come out as -1 and look like the end.
    return static_cast<uint8_t>(*data_++);
}

bool PrefsReader::Next(char& type, STL::String& path, RegistryValue& value)
{
    value.Clear();
    path.clear();
    if (pathTooLong_) return false;
    const int first = Get();
    if (first < 0) return false;
    type = static_cast<char>(first);
    for (;;) {
        const int c = Get();
        if (c < 0) return false;
        // Tested before the length, so a path of exactly kMaximumPathLine characters is still
        // accepted.
        if (c == '\n') break;
        if (path.size() == kMaximumPathLine) {
            pathTooLong_ = true;
            return false;
        }
        path += static_cast<char>(c);
    }
    if (type == '$' || type == '@') ReadEncoded(value, type == '$');
    else if (type == '#') ReadNumber(value);
    return true;
}

void PrefsReader::ReadEncoded(RegistryValue& value, bool isString)
{
    ByteDecoder decoder(value.bytes);
    bool tooLarge = false;
    // The end of input closes the line too, so a cut-off last value keeps what was decoded.
    for (int c = Get(); c >= 0 && c != '\n'; c = Get()) {
        if (tooLarge) continue;
        decoder.Put(static_cast<char>(c));
        if (value.bytes.size() > kMaximumValueBytes) {
            tooLarge = true;
            value.bytes.clear();
            value.bytes.shrink_to_fit();
        }
    }
    if (tooLarge) return;
    value.type = isString ? kTypeString : kTypeData;
    // The cap of UINT32_MAX - 1 bytes lets the added NUL fit without wrapping.
    value.size = static_cast<uint32_t>(value.bytes.size() + (isString ? 1 : 0));
}

void PrefsReader::ReadNumber(RegistryValue& value)
{
    char line[kNumberLineLimit];
    std::size_t length = 0;
    bool fits = true;
    for (int c = Get(); c >= 0 && c != '\n'; c = Get()) {
        if (length == sizeof line) fits = false;
        else line[length++] = static_cast<char>(c);
    }
    int32_t number = 0;
    if (fits && ParseNumber(line, length, number)) {
        value.type = kTypeNumber;
        value.number = number;
    }
}

}  // namespace Corvalde::QReg
