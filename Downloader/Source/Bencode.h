// Bencode: the decoder that metainfo files and tracker answers share, and
// the canonical encoders of integers and strings.
//
// 1. Every value carries all five members; its kind says which one is
//    meaningful. A failed decode returns the shared None value, so readers
//    may take members of any looked-up value without testing its kind.
// 2. Tracker answers are network input: nesting deeper than kMaxDepth, a
//    count that runs past the input and a number that overflows 64 bits all
//    fail as None instead of exhausting the stack or misreading the rest.
// 3. Each decoded value records where it starts and ends in the input, so
//    that a digest of its raw bytes (the info hash) needs no re-encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Corvalde::Downloader {

class BencodeValue {
public:
    enum Kind : int32_t { kNone = 0, kInteger = 1, kString = 2, kDictionary = 3, kList = 4 };
    using Dictionary = std::map<std::string, BencodeValue>;
    using List = std::vector<BencodeValue>;

    BencodeValue() = default;
    BencodeValue(const BencodeValue& other);
    BencodeValue& operator=(const BencodeValue& other);
    BencodeValue(BencodeValue&&) noexcept = default;
    BencodeValue& operator=(BencodeValue&&) noexcept = default;
    ~BencodeValue() = default;

    // The value every decoder returns on failure; never modified.
    static const BencodeValue& None();

    // The value under key of a dictionary; None for a missing key or when
    // this is not a dictionary.
    const BencodeValue& operator[](const std::string& key) const;
    bool Has(const std::string& key) const;

    std::unique_ptr<Dictionary> dictionary;
    int64_t integer = 0;
    std::string text;
    std::unique_ptr<List> list;
    Kind kind = kNone;
    // [spanBegin, spanEnd) of the input that this value was decoded from.
    std::size_t spanBegin = 0;
    std::size_t spanEnd = 0;
};

// Lists and dictionaries nested deeper than this fail.
constexpr int kMaxDepth = 64;

// Scans a decimal number from start (a digit or "-" first; "-" alone is 0;
// leading zeros are accepted, "+" is not) up to the first non-digit before
// end. False when start is not below end, the first byte is neither, or the
// number does not fit a signed 64-bit integer.
bool ScanNumber(const uint8_t* bytes, std::size_t start, std::size_t end, int64_t* value, std::size_t* stop);

// Each decodes one value at position and moves position past it; the shared
// None value on failure (position is then meaningless). depth counts the
// lists and dictionaries around the value.
BencodeValue DecodeValue(const uint8_t* bytes, std::size_t& position, std::size_t count, int depth = 0);
BencodeValue DecodeInteger(const uint8_t* bytes, std::size_t& position, std::size_t count);
BencodeValue DecodeString(const uint8_t* bytes, std::size_t& position, std::size_t count);
BencodeValue DecodeList(const uint8_t* bytes, std::size_t& position, std::size_t count, int depth = 0);
BencodeValue DecodeDictionary(const uint8_t* bytes, std::size_t& position, std::size_t count, int depth = 0);

// "i<decimal>e" and "<count>:<bytes>".
std::string EncodeInteger(int64_t value);
std::string EncodeString(const std::string& text);
// A whole value in canonical form (dictionary keys in byte order); None
// encodes as nothing.
std::string EncodeValue(const BencodeValue& value);

}  // namespace Corvalde::Downloader
