// The preference-file format of the settings store: records, the byte
// encoding of string and byte-data lines, and a reader that a hostile file
// cannot steer.
//
// A file is one record after another, every line ended by a line feed:
//   '$' value path LF  encoded string LF
//   '@' value path LF  encoded bytes LF
//   '#' value path LF  signed 32-bit decimal LF
// Any other first character is a record with a value path and no value
// line. The byte encoding keeps a line 7-bit clean: bytes 0x20 to 0x7F other
// than '%' stand for themselves, "%%" is a percent sign, and everything else
// goes into a run of upper-case hex digit pairs between two '%'.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvalde/Sys/String.h"

namespace Corvalde::QReg {

enum ValueType : uint32_t { kTypeNone = 0, kTypeNumber = 1, kTypeString = 2, kTypeData = 3 };

// One value in memory, a tagged value: the number for kTypeNumber, the
// bytes for strings and byte data (never a pointer in a narrow field).
struct RegistryValue {
    uint32_t type = kTypeNone;
    int32_t number = 0;
    // A string's bytes (it is used up to its first NUL) or the byte data.
    STL::String bytes;
    // Byte data: its count. A string read from a file: its decoded length
    // with the NUL; a string saved in this run: 0.
    uint32_t size = 0;

    void Clear()
    {
        type = kTypeNone;
        number = 0;
        bytes.clear();
        bytes.shrink_to_fit();
        size = 0;
    }
};

// Value-path lines longer than this end the reading of a file.
constexpr std::size_t kMaximumPathLine = 16383;

// Appends the encoded bytes (no line feed).
void EncodeBytes(const char* data, std::size_t size, STL::String& out);

// Decodes one encoded line character by character (without its line
// feed). '%' switches between text and a hex run; a '%' right after a run
// was opened is a percent sign. A character in a run that is not a hex digit
// counts as 0, and an unpaired last digit of a run is dropped.
class ByteDecoder {
public:
    explicit ByteDecoder(STL::String& out) : out_(out) {}
    void Put(char c);

private:
    STL::String& out_;
    bool inRun_ = false;
    uint32_t digits_ = 0;  // characters of the current run so far
    uint8_t high_ = 0;
};

// Decodes text up to its first line feed (or its end) and appends the bytes.
void DecodeBytes(const char* text, std::size_t length, STL::String& out);

// A signed 32-bit decimal: an optional sign and at least one digit, nothing
// else. False for anything out of range.
bool ParseNumber(const char* text, std::size_t length, int32_t& out);

// Appends the record of a value that is set; nothing for kTypeNone.
void AppendRecord(STL::String& out, const char* path, const RegistryValue& value);

// Where the reader gets its bytes from.
class PrefsSource {
public:
    virtual ~PrefsSource() = default;
    // The next chunk; false at the end of the file (or on a read error).
    virtual bool Fill(const char*& data, std::size_t& size) = 0;
};

class MemorySource final : public PrefsSource {
public:
    MemorySource(const void* data, std::size_t size) : data_(static_cast<const char*>(data)), size_(size) {}
    bool Fill(const char*& data, std::size_t& size) override;

private:
    const char* data_;
    std::size_t size_;
};

class PrefsReader {
public:
    explicit PrefsReader(PrefsSource& source) : source_(source) {}

    // The next record. A value line that cannot be had (a number out of
    // range, data beyond 32-bit sizes) gives kTypeNone; the line is consumed
    // all the same, so reading stays on the record boundaries. False at the
    // end of the file, inside a value path, or at a value path that is too
    // long (PathTooLong then tells).
    bool Next(char& type, STL::String& path, RegistryValue& value);
    bool PathTooLong() const { return pathTooLong_; }

private:
    int Get();
    void ReadEncoded(RegistryValue& value, bool isString);
    void ReadNumber(RegistryValue& value);

    PrefsSource& source_;
    const char* data_ = nullptr;
    std::size_t left_ = 0;
    bool ended_ = false;
    bool pathTooLong_ = false;
};

}  // namespace Corvalde::QReg
