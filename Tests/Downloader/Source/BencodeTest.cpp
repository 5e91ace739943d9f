/*
 * Pins down what the bencode decoder accepts, how far it reads and what it returns on failure,
 * then checks the encoders against it. Most inputs go through Decode, which starts at offset 0 and
 * can report where decoding stopped. Malformed input shows up as kind kNone with a zero integer
 * and empty text, not as an exception or a partial value. Later tests cover dictionary lookup,
 * source spans, the nesting limit and the number scanner.
 */
#include "Bencode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Corvalde::Downloader {
namespace {

BencodeValue Decode(const std::string& input, std::size_t* end = nullptr)
{
    std::size_t position = 0;
    BencodeValue value = DecodeValue(reinterpret_cast<const uint8_t*>(input.data()), position, input.size());
    if (end) *end = position;
    return value;
}

// Both integer and text are compared for each row, so a row also proves that the field its kind
// does not use stays at zero or empty.
struct Case {
    const char* name;
    std::string input;
    BencodeValue::Kind kind;
    int64_t integer;
    std::string text;
};

// One table of inputs with the kind and value each decodes to.
TEST(Bencode, DecodesTableOfInputs)
{
    // Cut to 32 bits, this count would be 1 and would fit the single byte that follows, so the row
    // fails if the length is narrowed before the range check.
    const std::string count2p32 = "4294967297:x";
    // The integer rows record a lenient reader: leading zeros are skipped and a lone minus reads
    // as 0, while no sign and no digits is an error. The string with a zero byte is built with an
    // explicit length because a plain literal would end at that byte.
    const Case cases[] = {
        {"minus zero", "i-0e", BencodeValue::kInteger, 0, ""},
        {"leading zeros", "i007e", BencodeValue::kInteger, 7, ""},
        {"minus alone", "i-e", BencodeValue::kInteger, 0, ""},
        {"negative", "i-42e", BencodeValue::kInteger, -42, ""},
        {"largest", "i9223372036854775807e", BencodeValue::kInteger, INT64_MAX, ""},
        {"smallest", "i-9223372036854775808e", BencodeValue::kInteger, INT64_MIN, ""},
        {"overflow", "i9223372036854775808e", BencodeValue::kNone, 0, ""},
        {"plus sign", "i+1e", BencodeValue::kNone, 0, ""},
        {"empty number", "ie", BencodeValue::kNone, 0, ""},
        {"missing e", "i12", BencodeValue::kNone, 0, ""},
        {"string to the last byte", "3:abc", BencodeValue::kString, 0, "abc"},
        {"string with a zero byte", std::string("3:a\0c", 5), BencodeValue::kString, 0, std::string("a\0c", 3)},
        {"empty string", "0:", BencodeValue::kString, 0, ""},
        {"count one past the end", "4:abc", BencodeValue::kNone, 0, ""},
        {"negative count", "-1:a", BencodeValue::kNone, 0, ""},
        {"count of 2^32 + 1", count2p32, BencodeValue::kNone, 0, ""},
        {"count past 64 bits", "99999999999999999999:x", BencodeValue::kNone, 0, ""},
        {"count without colon", "3abc", BencodeValue::kNone, 0, ""},
        {"empty input", "", BencodeValue::kNone, 0, ""},
        {"integer key", "di1ei2ee", BencodeValue::kNone, 0, ""},
        {"unterminated list", "li1e", BencodeValue::kNone, 0, ""},
        {"unterminated dictionary", "d1:ai1e", BencodeValue::kNone, 0, ""},
        {"bad list element", "li1ex:e", BencodeValue::kNone, 0, ""},
        {"dictionary without value", "d1:ae", BencodeValue::kNone, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodeValue value = Decode(c.input);
        EXPECT_EQ(value.kind, c.kind);
        EXPECT_EQ(value.integer, c.integer);
        EXPECT_EQ(value.text, c.text);
    }
}

TEST(Bencode, RepeatedKeyKeepsTheLastValueAndTrailingBytesAreIgnored)
{
    std::size_t end = 0;
    // The dictionary takes 22 bytes: 1 for d, 3 for each of the three keys, 3 + 5 + 3 for the
    // values and 1 for the closing e. Decoding stops there, before TRAILER.
    BencodeValue value = Decode("d1:bi1e1:a3:xyz1:bi2eeTRAILER", &end);
    ASSERT_EQ(value.kind, BencodeValue::kDictionary);
    EXPECT_EQ(end, 22u);
    EXPECT_EQ(value["b"].integer, 2);
    EXPECT_EQ(value["a"].text, "xyz");
    ASSERT_EQ(value.dictionary->size(), 2u);
    EXPECT_EQ(value.dictionary->begin()->first, "a");  // byte order, not input order
    // A missing key or a wrong kind reads as empty.
    EXPECT_EQ(value["none"].kind, BencodeValue::kNone);
    EXPECT_EQ(value["a"].integer, 0);
    // Indexing a value that is not a dictionary is allowed and yields an empty value, so lookups
    // can be chained without checking each kind.
    EXPECT_EQ(value["b"]["x"].kind, BencodeValue::kNone);
}

TEST(Bencode, ValuesRecordTheirSpans)
{
    const std::string input = "d4:infod1:xli1eee3:zzz0:e";
    BencodeValue value = Decode(input);
    ASSERT_EQ(value.kind, BencodeValue::kDictionary);
    const BencodeValue& info = value["info"];
    // The span is half open and covers the value without its key: here bytes 7 to 17, from the
    // inner d to just past its closing e.
    EXPECT_EQ(input.substr(info.spanBegin, info.spanEnd - info.spanBegin), "d1:xli1eee");
    EXPECT_EQ(value.spanBegin, 0u);
    EXPECT_EQ(value.spanEnd, input.size());
    // Copies are deep.
    BencodeValue copy = info;
    (*copy.dictionary)["x"].list->clear();
    EXPECT_EQ(info["x"].list->size(), 1u);
}

TEST(Bencode, NestingDeeperThanTheLimitFails)
{
    auto nested = [](int depth, char open) { return std::string(depth, open) + std::string(depth, 'e'); };
    EXPECT_EQ(Decode(nested(kMaxDepth, 'l')).kind, BencodeValue::kList);
    EXPECT_EQ(Decode(nested(kMaxDepth + 1, 'l')).kind, BencodeValue::kNone);
    // Far beyond the limit, the decoder has to give up at the limit and not recurse once per
    // bracket, which could exhaust the stack.
    EXPECT_EQ(Decode(nested(100000, 'l')).kind, BencodeValue::kNone);
    std::string dictionaries;
    for (int i = 0; i < kMaxDepth + 1; ++i) dictionaries += "d1:k";
    dictionaries += "i0e" + std::string(kMaxDepth + 1, 'e');
    EXPECT_EQ(Decode(dictionaries).kind, BencodeValue::kNone);
    // Dropping the first four bytes, d1:k, and the last e removes one level and leaves exactly
    // kMaxDepth. The integer in the innermost dictionary does not count as a level.
    EXPECT_EQ(Decode(dictionaries.substr(4, dictionaries.size() - 5)).kind, BencodeValue::kDictionary);
}

TEST(Bencode, ScanNumberReportsStopAndRefusesOverflow)
{
    const std::string text = "-0012x";
    int64_t value = 1;
    std::size_t stop = 0;
    ASSERT_TRUE(ScanNumber(reinterpret_cast<const uint8_t*>(text.data()), 0, text.size(), &value, &stop));
    EXPECT_EQ(value, -12);
    // Offset 5 is the x, the first byte that is not part of the number. Both output pointers may
    // be null, as the next call shows.
    EXPECT_EQ(stop, 5u);
    EXPECT_TRUE(ScanNumber(reinterpret_cast<const uint8_t*>(text.data()), 1, 3, nullptr, nullptr));
    EXPECT_FALSE(ScanNumber(reinterpret_cast<const uint8_t*>(text.data()), 5, 6, nullptr, nullptr));
    EXPECT_FALSE(ScanNumber(reinterpret_cast<const uint8_t*>(text.data()), 2, 2, nullptr, nullptr));
    // This is 2^64, which a plain 64-bit accumulator would wrap to 0 and accept.
    const std::string big = "18446744073709551616";
    EXPECT_FALSE(ScanNumber(reinterpret_cast<const uint8_t*>(big.data()), 0, big.size(), &value, &stop));
}

TEST(Bencode, EncodersAreCanonicalAndDecodeBack)
{
    EXPECT_EQ(EncodeInteger(0), "i0e");
    // The smallest value has no positive counterpart in 64 bits, so an encoder that negates first
    // would fail here.
    EXPECT_EQ(EncodeInteger(INT64_MIN), "i-9223372036854775808e");
    EXPECT_EQ(EncodeString(""), "0:");
    EXPECT_EQ(EncodeString(std::string("a\0b", 3)), std::string("3:a\0b", 5));
    EXPECT_EQ(Decode(EncodeInteger(-77)).integer, -77);
    EXPECT_EQ(Decode(EncodeString("piece")).text, "piece");
}

}  // namespace
}  // namespace Corvalde::Downloader
