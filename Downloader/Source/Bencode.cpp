/*
 * Turns bencoded bytes into a tree of BencodeValue objects and such a tree back into bytes.
 * DecodeValue picks a decoder by the first byte; lists and dictionaries share DecodeContainer,
 * which calls back into DecodeValue one level deeper for each element. All decoders move one
 * shared position forward and record the span of input bytes a value came from. A failure anywhere
 * inside comes back as a value of kind kNone and makes the enclosing containers fail too. Lookups
 * that find nothing return one shared None object, so they can be chained without checks.
 */
#include "Bencode.h"

#include <cinttypes>
#include <cstdio>

namespace Corvalde::Downloader {

namespace {

// Built before main and destroyed at exit, like every static of the unit.
const BencodeValue kNoneValue;

bool IsDigit(uint8_t byte) { return byte >= '0' && byte <= '9'; }

// A default value is the failure result; the container decoders recognise it by its kind, kNone.
BencodeValue Fail() { return BencodeValue(); }

}  // namespace

// The children are held by unique_ptr, so they are cloned here, level by level down the tree. The
// span is copied as it stands and still refers to the input of the original.
BencodeValue::BencodeValue(const BencodeValue& other)
    : dictionary(other.dictionary ? std::make_unique<Dictionary>(*other.dictionary) : nullptr),
      integer(other.integer),
      text(other.text),
      list(other.list ? std::make_unique<List>(*other.list) : nullptr),
      kind(other.kind),
      spanBegin(other.spanBegin),
      spanEnd(other.spanEnd)
{
}

BencodeValue& BencodeValue::operator=(const BencodeValue& other)
{
    if (this != &other) {
        // The copy is complete before anything in this object changes. That makes it possible to
        // assign a value one of its own children, which would otherwise be destroyed while being
        // read.
        BencodeValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

const BencodeValue& BencodeValue::None() { return kNoneValue; }

// The result refers into this value's dictionary, or to the shared None for a missing key or
// another kind. It is good only while that dictionary keeps the entry.
const BencodeValue& BencodeValue::operator[](const std::string& key) const
{
    if (kind != kDictionary || !dictionary) return kNoneValue;
    auto found = dictionary->find(key);
    return found == dictionary->end() ? kNoneValue : found->second;
}

bool BencodeValue::Has(const std::string& key) const
{
    return kind == kDictionary && dictionary && dictionary->count(key) != 0;
}

// On success stop is the index of the first byte after the digits, which the caller must check for
// its end mark. Either output may be null, and on failure neither is written.
bool ScanNumber(const uint8_t* bytes, std::size_t start, std::size_t end, int64_t* value, std::size_t* stop)
{
    if (start >= end) return false;
    std::size_t index = start;
    const bool negative = bytes[index] == '-';
    if (!negative && !IsDigit(bytes[index])) return false;
    if (negative) ++index;
    // The magnitude may reach 2^63 only for a negative number.
    const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    uint64_t magnitude = 0;
    for (; index < end && IsDigit(bytes[index]); ++index) {
        const uint64_t digit = bytes[index] - '0';
        // Tests before multiplying, so magnitude cannot pass limit. With limit 9223372036854775807
        // and 922337203685477580 read so far, a 7 still fits, but for an 8 the bound drops to
        // 922337203685477579 and the number is refused.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    // Negating in unsigned arithmetic also covers 2^63, which has no positive int64_t form: 0 -
    // 2^63 wraps to 2^63 and converts to the lowest int64_t.
    if (value) *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (stop) *stop = index;
    return true;
}

// On success position is just past the value. After a failure inside a container it may stand
// anywhere in between, so check the kind before using it.
BencodeValue DecodeValue(const uint8_t* bytes, std::size_t& position, std::size_t count, int depth)
{
    if (position >= count) return Fail();
    switch (bytes[position]) {
    case 'i':
        return DecodeInteger(bytes, position, count);
    case 'l':
        return DecodeList(bytes, position, count, depth);
    case 'd':
        return DecodeDictionary(bytes, position, count, depth);
    default:
        return DecodeString(bytes, position, count);
    }
}

BencodeValue DecodeInteger(const uint8_t* bytes, std::size_t& position, std::size_t count)
{
    const std::size_t begin = position;
    if (position >= count || bytes[position] != 'i') return Fail();
    int64_t number = 0;
    std::size_t stop = 0;
    if (!ScanNumber(bytes, position + 1, count, &number, &stop)) return Fail();
    if (stop >= count || bytes[stop] != 'e') return Fail();
    position = stop + 1;
    BencodeValue value;
    value.kind = BencodeValue::kInteger;
    value.integer = number;
    // The span takes in both marks: "i42e" at offset 0 gives 0 to 4.
    value.spanBegin = begin;
    value.spanEnd = position;
    return value;
}

BencodeValue DecodeString(const uint8_t* bytes, std::size_t& position, std::size_t count)
{
    const std::size_t begin = position;
    // A count is digits only: "-" has no meaning before a string.
    if (position >= count || !IsDigit(bytes[position])) return Fail();
    int64_t length = 0;
    std::size_t stop = 0;
    if (!ScanNumber(bytes, position, count, &length, &stop)) return Fail();
    if (stop >= count || bytes[stop] != ':') return Fail();
    const std::size_t first = stop + 1;
    // Compares with the bytes left instead of adding to first, so a huge length cannot overflow.
    // As stop < count, the subtraction cannot go below 0. For "5:abc" first is 2, 3 bytes are left
    // and 5 is refused.
    if (length < 0 || static_cast<uint64_t>(length) > count - first) return Fail();
    BencodeValue value;
    value.kind = BencodeValue::kString;
    // Copied by length, so zero bytes inside the string are kept.
    value.text.assign(reinterpret_cast<const char*>(bytes + first), static_cast<std::size_t>(length));
    position = first + static_cast<std::size_t>(length);
    value.spanBegin = begin;
    value.spanEnd = position;
    return value;
}

namespace {

// Lists and dictionaries: the opening byte, elements until "e", the span.
// readElement decodes one element into value; false makes the whole None.
template <typename ReadElement>
BencodeValue DecodeContainer(const uint8_t* bytes, std::size_t& position, std::size_t count, int depth, uint8_t open,
                             BencodeValue::Kind kind, ReadElement readElement)
{
    const std::size_t begin = position;
    // The depth limit bounds the recursion, so a long run of opening bytes such as "llll" cannot
    // use up the stack.
    if (depth >= kMaxDepth || position >= count || bytes[position] != open) return Fail();
    BencodeValue value;
    value.kind = kind;
    if (kind == BencodeValue::kList)
        value.list = std::make_unique<BencodeValue::List>();
    else
        value.dictionary = std::make_unique<BencodeValue::Dictionary>();
    ++position;
    while (true) {
        if (position >= count) return Fail();
        // Has to come before readElement, which would take the "e" for the start of an element and
        // fail.
        if (bytes[position] == 'e') break;
        if (!readElement(value)) return Fail();
    }
    ++position;
    value.spanBegin = begin;
    value.spanEnd = position;
    return value;
}

}  // namespace

BencodeValue DecodeList(const uint8_t* bytes, std::size_t& position, std::size_t count, int depth)
{
    return DecodeContainer(bytes, position, count, depth, 'l', BencodeValue::kList, [&](BencodeValue& list) {
        // position is captured by reference, so each element moves the same cursor that
        // DecodeContainer tests for the closing "e".
        BencodeValue element = DecodeValue(bytes, position, count, depth + 1);
        if (element.kind == BencodeValue::kNone) return false;
        list.list->push_back(std::move(element));
        return true;
    });
}

BencodeValue DecodeDictionary(const uint8_t* bytes, std::size_t& position, std::size_t count, int depth)
{
    return DecodeContainer(bytes, position, count, depth, 'd', BencodeValue::kDictionary, [&](BencodeValue& map) {
        // Calls DecodeString directly, since a key can be nothing but a string. If a key occurs
        // twice, the later element replaces the earlier: "d1:ai1e1:ai2ee" keeps 2.
        BencodeValue key = DecodeString(bytes, position, count);
        if (key.kind == BencodeValue::kNone) return false;
        BencodeValue element = DecodeValue(bytes, position, count, depth + 1);
        if (element.kind == BencodeValue::kNone) return false;
        (*map.dictionary)[key.text] = std::move(element);
        return true;
    });
}

std::string EncodeInteger(int64_t value)
{
    // The longest result, "i-9223372036854775808e", has 22 characters.
    char text[32];
    std::snprintf(text, sizeof text, "i%" PRId64 "e", value);
    return text;
}

std::string EncodeString(const std::string& text)
{
    char prefix[24];
    // The count is in bytes, so "spam" becomes "4:spam".
    std::snprintf(prefix, sizeof prefix, "%zu:", text.size());
    return prefix + text;
}

// Works from the decoded fields and ignores the span, so the result can differ from the input a
// value was read from, for example where a repeated key was dropped. The original bytes can be had
// only through the span.
std::string EncodeValue(const BencodeValue& value)
{
    switch (value.kind) {
    case BencodeValue::kInteger:
        return EncodeInteger(value.integer);
    case BencodeValue::kString:
        return EncodeString(value.text);
    case BencodeValue::kList: {
        std::string out = "l";
        if (value.list)
            for (const BencodeValue& element : *value.list) out += EncodeValue(element);
        return out + "e";
    }
    case BencodeValue::kDictionary: {
        std::string out = "d";
        if (value.dictionary)
            for (const auto& [key, element] : *value.dictionary) out += EncodeString(key) + EncodeValue(element);
        return out + "e";
    }
    default:
        // A value of kind kNone encodes to nothing at all.
        return std::string();
    }
}

}  // namespace Corvalde::Downloader
