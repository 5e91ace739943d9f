/*
 * Checks the bounded formatter, the text replacement and the UTF-16 to UTF-8 conversion. Formats
 * may contain "%I64", which is rewritten to "%ll" before the C library sees it, and any format
 * that would store through a pointer with %n must be refused. Fixed lists cover the known edge
 * cases, and a long run of random formats compares the refusals with glibc's own parser. The
 * replacement and conversion tests surround their output with '#' bytes to catch writes beyond the
 * given size.
 */
#include "Corvalde/Sys/Format.h"

#include <gtest/gtest.h>

#include <printf.h>

#include <cinttypes>
#include <cstring>
#include <iterator>
#include <string>

namespace Str = Corvalde::String;

namespace {

// Formats that arrive as data: hidden from the compiler's format check.
const char* Data(const char* format)
{
    static volatile const char* sink;
    sink = format;
    return const_cast<const char*>(sink);
}

// Forwards its arguments as a va_list, so these tests reach VFormat directly, and accepts formats
// that are not literals.
int FormatData(char* destination, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = Str::VFormat(destination, size, format, args);
    va_end(args);
    return result;
}

}  // namespace

TEST(Format, I64IsReadAsLongLongEverywhereInTheFormat)
{
    char out[128];
    const int64_t big = -1234567890123LL;
    const uint64_t top = UINT64_MAX;
    // With no destination snprintf only measures, which gives the expected return value: 14 + 1 +
    // 1 + 1 + 20 + 1 + 10 = 48 characters.
    EXPECT_EQ(FormatData(out, sizeof out, Data("%I64d|%s|%I64u|%I64X"), big, "x", top, uint64_t{0xABCDEF0123ull}),
              std::snprintf(nullptr, 0, "%lld|%s|%llu|%llX", static_cast<long long>(big), "x",
                            static_cast<unsigned long long>(top), 0xABCDEF0123ull));
    EXPECT_STREQ(out, "-1234567890123|x|18446744073709551615|ABCDEF0123");
}

TEST(Format, BoundsAndNullRules)
{
    char out[4] = {'q', 'q', 'q', 'q'};
    // The return value is the full length, 10, even though only three digits and the NUL fit.
    EXPECT_EQ(Str::Format(out, sizeof out, "%d", 1234567890), 10);
    EXPECT_STREQ(out, "123");
    EXPECT_EQ(Str::Format(out, sizeof out, nullptr), 0);
    EXPECT_STREQ(out, "");
    out[0] = 'q';
    // With size 0 there is no room even for a NUL, so nothing may be written.
    EXPECT_EQ(Str::Format(out, 0, "%d", 5), 0);
    EXPECT_EQ(out[0], 'q');
    EXPECT_EQ(Str::Format(nullptr, 16, "%d", 5), 0);
    EXPECT_EQ(FormatData(out, sizeof out, nullptr), 0);
    EXPECT_STREQ(out, "");
    // VFormat can measure: a null destination with size 0 returns the length needed, whereas
    // Format returned 0 for its unusable destinations above.
    EXPECT_EQ(FormatData(nullptr, 0, "%s", "abcdef"), 6);
}

TEST(Format, WriteConversionsAreRefused)
{
    // Conversions end where the C library ends them: after "%5%", or at the
    // first character out of order ('6' in "%t6"), and the rewrite of "%I64"
    // can move that end ("%I64.%n" is used as "%ll.%n").
    const char* refused[] = {
        "%n", "a%s%n", "%5n", "%lln", "%hhn", "%1$n", "%I64n", "%-08.3zn", "%Zn", "%%%n",
        "%5%%n", "%-%%n", "%t6%n", "%1I%n", "%..%5n", "%* %n", "%I64.%n", "%I64h%n", "%2$*1$.*3$hn",
    };
    for (const char* format : refused) {
        char out[32] = "untouched";
        // In a format such as "a%s%n" the %s takes "x" and %n would store a count here, so a value
        // other than 0 shows that the format was run.
        int sink = 0;
        EXPECT_EQ(FormatData(out, sizeof out, Data(format), "x", &sink), -1) << format;
        EXPECT_STREQ(out, "") << format;
        EXPECT_EQ(sink, 0) << format;
    }
    char out[32];
    // "%%" is a literal percent sign, so the "n" after it is ordinary text and the format must be
    // accepted.
    EXPECT_EQ(FormatData(out, sizeof out, Data("%%n %d%%"), 5), 5);
    EXPECT_STREQ(out, "%n 5%");
    // "%5%" is a whole conversion: the "%%" after it is a literal '%'.
    EXPECT_EQ(FormatData(out, sizeof out, Data("%5%%%n")), 3);
    // "%5%" and "%%" give one percent sign each and the "n" is plain text, hence the length 3.
    EXPECT_STREQ(out, "%%n");
}

namespace {

// True when glibc's own parser finds a %n conversion in format.
bool LibraryFindsWriteConversion(const char* format)
{
    int types[64] = {};
    const std::size_t count = parse_printf_format(format, std::size(types), types);
    // The returned count is the number of arguments the format needs and can exceed the array, so
    // both limits apply. A %n shows up as a pointer to int; masking off the flags keeps a length
    // modifier from hiding it.
    for (std::size_t i = 0; i < count && i < std::size(types); ++i)
        if ((types[i] & PA_FLAG_PTR) != 0 && (types[i] & ~PA_FLAG_MASK) == PA_INT) return true;
    return false;
}

}  // namespace

// Random short formats over the characters a conversion is made of: every
// one in which the C library finds a %n, as written or after the "%I64"
// rewrite, is refused.
TEST(Format, EveryWriteConversionTheLibraryFindsIsRefused)
{
    // '%' and 'n' are repeated to make them more frequent in the random formats.
    const char alphabet[] = "%%%nn0159$*.hlLqjzZtI64#+- 'ds";
    // The fixed start value gives the same formats in every run. It must not be 0, because the
    // shifts and xors below would then yield 0 for ever.
    uint64_t x = 0x2545F4914F6CDD1Dull;
    int refusedCount = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string format;
        for (int length = 1 + static_cast<int>(x % 9); length > 0; --length) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            format += alphabet[x % (sizeof alphabet - 1)];
        }
        // Each replacement turns four characters into three, so the original length plus a NUL is
        // enough.
        std::string rewritten(format.size() + 1, '\0');
        Str::ReplaceAll(format.c_str(), rewritten.data(), rewritten.size(), "%I64", "%ll");
        // Both forms are tested because the rewrite can create a %n that the original did not
        // have. Formats without one are skipped, so this test says nothing about what must be
        // accepted.
        if (!LibraryFindsWriteConversion(format.c_str()) && !LibraryFindsWriteConversion(rewritten.c_str()))
            continue;
        int sinks[8] = {};
        char out[64];
        ASSERT_EQ(FormatData(out, sizeof out, Data(format.c_str()), &sinks[0], &sinks[1], &sinks[2], &sinks[3],
                             &sinks[4], &sinks[5], &sinks[6], &sinks[7]),
                  -1)
            << format;
        ++refusedCount;
    }
    // Guards against a run that passes because hardly any format contained a write conversion.
    EXPECT_GT(refusedCount, 1000);
}

// A rewritten format of any length is used whole: a cut inside "%I64d"
// would make the formatter read the wrong argument type.
TEST(Format, LongFormatsAreNeverCut)
{
    // These are lengths of the whole format, "%I64d" included. At 2048 there are 2043 dots, and
    // with the "7" the result has 2044 characters.
    for (std::size_t length : {2040u, 2047u, 2048u, 3000u, 10000u}) {
        std::string format(length - 5, '.');
        format += "%I64d";
        // The destination is larger than the result, so a shortened output can only come from a
        // shortened format.
        std::string out(length + 16, '?');
        const int result = FormatData(out.data(), out.size(), Data(format.c_str()), int64_t{7});
        EXPECT_EQ(result, static_cast<int>(length - 4)) << length;
        EXPECT_EQ(std::string(out.c_str()), std::string(length - 5, '.') + "7") << length;
    }
}

TEST(Format, SprintfAndCallback)
{
    char out[1024];
    EXPECT_EQ(Str::Sprintf(out, "%s-%03d", "v", 7), 5);
    EXPECT_STREQ(out, "v-007");

    // Being static, the string can be used by a lambda without captures, which can be passed as a
    // plain function pointer.
    static std::string seen;
    const auto callback = [](const char* text) -> int {
        seen = text;
        return 42;
    };
    // The callback's return value is handed back, 42, and not the length of the text.
    EXPECT_EQ(Str::FormatToCallback(callback, "%" PRIu64 " bytes", uint64_t{1} << 40), 42);
    EXPECT_EQ(seen, "1099511627776 bytes");
}

TEST(ReplaceAll, ReplacesEveryOccurrenceWithinTheSize)
{
    struct Case {
        const char* source;
        std::size_t size;
        const char* pattern;
        const char* replacement;
        const char* expected;
        bool found;
    };
    const Case cases[] = {
        {"a%I64d b%I64u", 64, "%I64", "%ll", "a%lld b%llu", true},
        {"no match", 64, "%I64", "%ll", "no match", false},
        {"xAx", 64, "A", "BBB", "xBBBx", true},
        {"xAx", 4, "A", "BBB", "xBB", true},  // cut inside the replacement
        {"xxxxA", 3, "A", "B", "xx", true},   // cut before the occurrence
        {"AAA", 64, "A", "", "", true},
        {"abc", 64, "", "Z", "abc", false},  // an empty pattern never matches
        {"abc", 64, nullptr, "Z", "abc", false},
        {"aXbXc", 64, "X", nullptr, "abc", true},
        {"abcdef", 4, "zz", "y", "abc", false},
        {"A", 1, "A", "B", "", true},
    };
    // The return value tells whether the pattern occurred: the destination if so, otherwise the
    // source pointer, although the text is copied either way. An occurrence that the size cuts off
    // still counts, as with "xxxxA" and size 3.
    for (const Case& c : cases) {
        char out[72];
        std::memset(out, '#', sizeof out);
        const char* result = Str::ReplaceAll(c.source, out, c.size, c.pattern, c.replacement);
        EXPECT_EQ(result, c.found ? static_cast<const char*>(out) : c.source) << c.source;
        EXPECT_STREQ(out, c.expected) << c.source << " size " << c.size;
        // The array is larger than every size used, so this byte lies just past the limit and must
        // keep its filler.
        EXPECT_EQ(out[c.size], '#') << "wrote past the size";
    }
    char out[8] = "keep";
    // A null source is returned as it is, and the destination is not even emptied.
    EXPECT_EQ(Str::ReplaceAll(nullptr, out, sizeof out, "a", "b"), nullptr);
    EXPECT_STREQ(out, "keep");
    const char* source = "a";
    EXPECT_EQ(Str::ReplaceAll(source, nullptr, 8, "a", "b"), source);
}

namespace {

// One conversion's outcome. Both counts include the NUL once it has been converted.
struct Conversion {
    int result;
    std::string bytes;
    std::size_t written;
    std::size_t read;
};

Conversion Convert(std::u16string units, std::ptrdiff_t length, std::size_t size)
{
    // Four filler bytes follow the usable size; any change in them means that the conversion wrote
    // too far.
    std::string out(size + 4, '#');
    Conversion c{};
    c.result = Str::ConvertUTF16ToUTF8(out.data(), size, units.c_str(), length, &c.written, &c.read);
    EXPECT_EQ(out.substr(size), "####") << "wrote past the size";
    c.bytes = out.substr(0, c.written);
    return c;
}

}  // namespace

TEST(Utf16, EncodesPairsLoneSurrogatesAndTheByteOrderMark)
{
    struct Case {
        std::u16string units;
        std::string expected;
    };
    // A surrogate pair becomes one code point: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, four bytes in UTF-8. The literal before "a" is split because 'a' is a hex digit and
    // would otherwise extend the escape.
    const Case cases[] = {
        {u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
        {{char16_t(0xD83D), char16_t(0xDE00)}, "\xF0\x9F\x98\x80"},
        {{char16_t(0xDC00)}, "\xED\xB0\x80"},  // a lone low surrogate, standard encoding
        {{char16_t(0xD800), u'x'}, "\xED\xA0\x80x"},
        {{char16_t(0xDBFF), char16_t(0xDFFF)}, "\xF4\x8F\xBF\xBF"},
        {{char16_t(0xFEFF), u'a'}, "\xEF\xBB\xBF" "a"},
        {{char16_t(0x7F), char16_t(0x80), char16_t(0x7FF), char16_t(0x800)}, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
    };
    for (const Case& c : cases) {
        // A length of -1 converts up to and including the NUL, which is why the expected bytes and
        // both counts are one larger than the text.
        const Conversion got = Convert(c.units, -1, 64);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.bytes, c.expected + std::string(1, '\0'));
        EXPECT_EQ(got.written, c.expected.size() + 1);
        EXPECT_EQ(got.read, c.units.size() + 1);
    }
}

TEST(Utf16, ReportsAFullDestinationWithoutPartialCodePoints)
{
    // The result is the number of bytes that the code point that did not fit needs: 3 for the euro
    // sign, 1 for a NUL and 4 for a pair. That code point is neither written in part nor counted
    // as read.
    Conversion got = Convert(u"\u20AC", -1, 2);
    EXPECT_EQ(got.result, 3);
    EXPECT_EQ(got.written, 0u);
    EXPECT_EQ(got.read, 0u);

    got = Convert(u"ab", -1, 2);  // no byte left for the NUL
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.bytes, "ab");

    got = Convert({char16_t(0xD83D), char16_t(0xDE00)}, -1, 3);
    EXPECT_EQ(got.result, 4);
    EXPECT_EQ(got.written, 0u);
}

TEST(Utf16, StopsAtTheGivenLength)
{
    // The length ends the input before a NUL is seen. The result is then -1, and the two bytes
    // written are not terminated.
    Conversion got = Convert(u"abc", 2, 16);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.bytes, "ab");
    EXPECT_EQ(got.read, 2u);

    // A pair cut by the length is not converted.
    got = Convert({u'a', char16_t(0xD83D), char16_t(0xDE00)}, 2, 16);
    // Only the high half lies within the length, so it is left unread rather than encoded as a
    // lone surrogate; the caller can go on from there.
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.bytes, "a");
    EXPECT_EQ(got.read, 1u);

    got = Convert(u"", 0, 16);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.written, 0u);

    // The out parameters may be null, and raw 16-bit units are accepted.
    const uint16_t raw[] = {0x48, 0x69, 0};
    char out[8];
    EXPECT_EQ(Str::ConvertUTF16ToUTF8(out, sizeof out, raw, -1), 0);
    EXPECT_STREQ(out, "Hi");
}
