/*
 * Checks the two steps of message building: {Key} parts are replaced from the localisation table,
 * then the joined text is formatted printf-style with the arguments. A localised value that does
 * not fit the arguments is dropped quietly in favour of the caller's own format, whereas a program
 * format that does not fit raises an assertion and is returned as written. The fixture tells the
 * two apart by counting assertions. Other tests cover the 4095 byte limit, names and sizes, and
 * random values compared with snprintf.
 */
#include "Engine/MessageFormat.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Debug.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {
namespace {

int gAssertions = 0;

// Takes the place of the assertion handler, so a failed assertion is counted and the test runs on.
void CountAssertion(const char*, const char*, const char*, int32_t)
{
    ++gAssertions;
}

// The assert hook and the localisation table are global. Both are set up afresh for each test and
// put back after it, so no definition carries over.
class EngineMessageFormat : public testing::Test {
protected:
    void SetUp() override
    {
        gAssertions = 0;
        previous_ = Debug::SetAssertHook(CountAssertion);
        Global::InstallerLocalization().Clear();
    }
    void TearDown() override
    {
        Debug::SetAssertHook(previous_);
        Global::InstallerLocalization().Clear();
    }
    Debug::AssertHook previous_ = nullptr;
};

std::string S(const STL::String& text)
{
    return std::string(text.data(), text.size());
}

// Checks the structure only: the lead byte gives the length, and each byte after it must have the
// form 10xxxxxx. E2 82 AC passes as one character of three bytes, while E2 82 at the end of the
// text fails, which is what a cut inside a character would leave.
bool IsValidUTF8(const STL::String& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<uint8_t>(text[i]);
        std::size_t need = 1;
        if (byte >= 0xF0) need = 4;
        else if (byte >= 0xE0) need = 3;
        else if (byte >= 0xC0) need = 2;
        else if (byte >= 0x80) return false;
        if (i + need > text.size()) return false;
        for (std::size_t k = 1; k < need; ++k) {
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += need;
    }
    return true;
}

// A localised value either formats the arguments as written, or the
// caller's unexpanded format is formatted instead; nothing else happens.
TEST_F(EngineMessageFormat, LocalisedValuesFormatOrFallBack)
{
    // The caller's format with its braces left in place and the arguments filled in: %d becomes 7
    // and %s becomes a.qpk.
    const char* kFallback = "{Error7Openinga.qpk} (QPKArchive::Open)";
    struct Case {
        const char* value;
        // Null means that kFallback is expected.
        const char* expected;
    } const cases[] = {
        {"Fehler %d beim \xC3\x96" "ffnen von %s.", "Fehler 7 beim \xC3\x96" "ffnen von a.qpk. (QPKArchive::Open)"},
        {"%2$s: Fehler %1$d", "a.qpk: Fehler 7 (QPKArchive::Open)"},
        {"%1$d %1$d %2$s", "7 7 a.qpk (QPKArchive::Open)"},
        {"100%% %d of %s", "100% 7 of a.qpk (QPKArchive::Open)"},
        {"100%% of %s", kFallback},  // %s meets the number
        {"no arguments used", "no arguments used (QPKArchive::Open)"},
        {"%+05d|%-6s|%x", nullptr},  // third conversion has no argument
        {"%+05d|%-6s|", "+0007|a.qpk | (QPKArchive::Open)"},
        {"%s %s", kFallback},         // wrong type
        {"%d %s %d", kFallback},      // extra conversion
        {"%s%n%s", kFallback},        // %n
        {"%d%n", kFallback},
        {"%*d %s", kFallback},        // '*' width
        {"%.*s", kFallback},          // '*' precision
        {"%5000d", kFallback},        // width above the limit
        {"%.99999999999s", kFallback},
        {"%1$d %s", kFallback},       // positional mixed with sequential
        {"%3$s", kFallback},          // no third argument
        {"%0$d", kFallback},
        {"%ld", kFallback},           // 64-bit read of a 32-bit argument
        {"%hd", kFallback},
        {"%Lf", kFallback},
        {"%ls", kFallback},
        {"%lc", kFallback},
        {"%5%", kFallback},
        {"%q", kFallback},
        {"trailing %", kFallback},
        {"%'d", kFallback},
        {" {ContactTechSupport} %s", kFallback},
    };
    for (const Case& c : cases) {
        // The key holds the conversions as plain text. Each round defines the same key again, so
        // the new value has to replace the old one.
        Global::InstallerLocalization().Define("Error%dOpening%s", c.value);
        const STL::String result = FormatLocalizedMessage("{Error%dOpening%s} (QPKArchive::Open)", 7, "a.qpk");
        EXPECT_EQ(S(result), c.expected != nullptr ? c.expected : kFallback) << "value: " << c.value;
    }
    // A bad translation is a matter of data, so it falls back without asserting.
    EXPECT_EQ(gAssertions, 0);
}

TEST_F(EngineMessageFormat, ExpansionHappensBeforeFormattingAndNeverInArguments)
{
    Global::InstallerLocalization().Define("Name", "{Other}");
    // The inserted {Other} is not expanded a second time, and the {Name} that arrives as an
    // argument is left alone.
    EXPECT_EQ(S(FormatLocalizedMessage("{Name} %s", "{Name}")), "{Other} {Name}");
    // A missing key turns into <Missing%s> first and is formatted after that, so its %s still
    // takes the argument.
    EXPECT_EQ(S(FormatLocalizedMessage("{Missing%s}", "x")), "<Missingx>");
    // A key may name fewer arguments than its value uses.
    Global::InstallerLocalization().Define("DiskIsTooFullFor%s", "%s needs %s, %s free");
    EXPECT_EQ(S(FormatLocalizedMessage("{DiskIsTooFullFor%s}", "Game", "2.0 GB", "1.0 GB")),
              "Game needs 2.0 GB, 1.0 GB free");
}

TEST_F(EngineMessageFormat, EveryArgumentClassRendersAsPrintfWould)
{
    const int8_t small = -5;
    const uint16_t half = 65535;
    const int64_t big = -1234567890123;
    const uint64_t ubig = 18446744073709551615ull;
    const std::size_t size = 42;
    const float real = 1.5f;
    const STL::String core("core");
    const std::string standard("std");
    const char* none = nullptr;
    const void* pointer = reinterpret_cast<const void*>(0x1234);
    EXPECT_EQ(S(FormatUIString("%hhd %hu %lld %llu %zu %jd", small, half, big, ubig, size, big)),
              "-5 65535 -1234567890123 18446744073709551615 42 -1234567890123");
    // Signedness may differ as long as the width agrees: -1 read as unsigned is 4294967295, and
    // the same bits read as signed are -1 again.
    EXPECT_EQ(S(FormatUIString("%u %d %X %o", -1, 4294967295u, 255, 8)), "4294967295 -1 FF 10");
    EXPECT_EQ(S(FormatUIString("%.2f %e %g %a %lf", 3.14159, 1e10, real, 1.0, 2.5)),
              "3.14 1.000000e+10 1.5 0x1p+0 2.500000");
    // A null string prints as (null). %5.2s cuts "abc" to "ab" and pads it to five columns, hence
    // the four blanks before it, one of them from the format.
    EXPECT_EQ(S(FormatUIString("%s %s %s %5.2s|%c", core, standard, none, "abc", 'z')), "core std (null)    ab|z");
    EXPECT_EQ(S(FormatUIString("%p", pointer)), "0x1234");
    EXPECT_EQ(gAssertions, 0);
}

TEST_F(EngineMessageFormat, ProgramFormatThatDoesNotFitAssertsAndStaysLiteral)
{
    struct Case {
        const char* format;
    } const cases[] = {{"%d"}, {"%s %s"}, {"%n"}, {"%ld"}, {"%*d"}, {"%c"}};
    for (const Case& c : cases) {
        gAssertions = 0;
        // Each format is wrong for a single text argument. The result is the format itself,
        // unformatted, with exactly one assertion.
        EXPECT_EQ(S(FormatUIString(c.format, "text")), c.format);
        EXPECT_EQ(gAssertions, 1) << c.format;
    }
    // The localisation is not consulted for a broken program format.
    Global::InstallerLocalization().Define("K%d", "value %s");
    gAssertions = 0;
    EXPECT_EQ(S(FormatLocalizedMessage("{K%d}", "text")), "{K%d}");
    EXPECT_EQ(gAssertions, 1);
}

TEST_F(EngineMessageFormat, OutputStopsAt4095BytesOnACharacterBoundary)
{
    const std::string longText(5000, 'a');
    EXPECT_EQ(FormatUIString("%s", longText.c_str()).size(), 4095u);
    EXPECT_EQ(FormatUIString(longText.c_str()).size(), 4095u);
    // The limit holds for long arguments, for long formats and for padding; a width of 4095 is
    // still accepted.
    EXPECT_EQ(FormatUIString("%4095d", 7).size(), 4095u);

    std::string euros;
    for (int i = 0; i < 1400; ++i) euros += "\xE2\x82\xAC";
    const STL::String cut = FormatUIString("x%s", euros.c_str());
    // The x leaves 4094 bytes, room for 1364 euro signs of three bytes each. The two bytes left
    // over stay unused, so the result has 4093 bytes.
    EXPECT_EQ(cut.size(), 1u + 1364u * 3u);
    EXPECT_TRUE(IsValidUTF8(cut));
    Global::InstallerLocalization().Define("Long", euros.c_str());
    const STL::String expanded = FormatLocalizedMessage("ab{Long}");
    // Text from the localisation is cut in the same way: after "ab" 4093 bytes remain, again 1364
    // whole characters.
    EXPECT_EQ(expanded.size(), 2u + 1364u * 3u);
    EXPECT_TRUE(IsValidUTF8(expanded));
}

TEST_F(EngineMessageFormat, PrettyNameNeverUsesTheNameAsAFormat)
{
    Global::InstallerLocalization().Define("Pretty_frFR", "Fran\xC3\xA7" "ais");
    EXPECT_EQ(S(GetPrettyName("frFR")), "Fran\xC3\xA7" "ais");
    EXPECT_EQ(S(GetPrettyName("xxXX")), "<Pretty_xxXX>");
    EXPECT_EQ(S(GetPrettyName("%s%n")), "{Pretty_%s%n}");
    Global::InstallerLocalization().Define("Pretty_%s%n", "%s%n");
    // Even with a matching entry defined, a name that contains % is not looked up, so neither the
    // name nor that value is ever used as a format.
    EXPECT_EQ(S(GetPrettyName("%s%n")), "{Pretty_%s%n}");
    EXPECT_EQ(gAssertions, 0);
}

TEST_F(EngineMessageFormat, SizeTextUsesDecimalUnitsAndTheLocalisedKeys)
{
    Global::InstallerLocalization().Define("%.1fMB", "%.1f MB");
    Global::InstallerLocalization().Define("%.1fGB", "%.1f GB");
    // The flag decides only how zero is shown, as dashes or as a size.
    EXPECT_EQ(S(FormatSizeText(0, true)), "--");
    EXPECT_EQ(S(FormatSizeText(0, false)), "0.0 MB");
    // One byte below 1000000000 still counts as megabytes, and 999.999999 rounds up to 1000.0.
    EXPECT_EQ(S(FormatSizeText(999999999, false)), "1000.0 MB");
    EXPECT_EQ(S(FormatSizeText(1000000000, false)), "1.0 GB");
    Global::InstallerLocalization().Clear();
    // With the table empty, the key itself serves as the format inside angle brackets.
    EXPECT_EQ(S(FormatSizeText(1500000, false)), "<1.5MB>");
}

}  // namespace
}  // namespace Corvalde::Installer

namespace Corvalde::Installer {
namespace {

// Random localised values: every one either renders exactly as the C
// library would render it with the real arguments, or falls back; none reads
// a wrong argument (the sanitizer build watches).
TEST_F(EngineMessageFormat, RandomValuesRenderLikePrintfOrFallBack)
{
    // Four percent signs make conversions frequent; the other characters are mostly flags, digits,
    // length modifiers and conversion letters.
    const char kAlphabet[] = "%%%%dsfcpxnl hzj*$.0123456789-+#'{}aLq";
    // A fixed seed gives the same 20000 values on each run, so a failure can be repeated.
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    const int number = 7;
    const char* text = "a.qpk";
    const double real = 2.5;
    // These must agree in type and order with the arguments passed to FormatLocalizedMessage
    // below, or Check would judge a different call.
    const std::array<MessageFormat::Argument, 3> arguments{MessageFormat::MakeArgument(number),
                                                          MessageFormat::MakeArgument(text),
                                                          MessageFormat::MakeArgument(real)};
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string value;
        const uint32_t length = next() % 12;
        for (uint32_t i = 0; i < length; ++i) value += kAlphabet[next() % (sizeof kAlphabet - 1)];
        Global::InstallerLocalization().Define("K", value.c_str());
        const STL::String result = FormatLocalizedMessage("{K}", number, text, real);
        ASSERT_LE(result.size(), 4095u);
        const bool ok = MessageFormat::Check(value.c_str(), arguments.data(), arguments.size());
        if (!ok) {
            EXPECT_EQ(S(result), "{K}") << value;
            continue;
        }
        ++accepted;
        // POSIX wants a positional format to name every argument up to the highest, which a random
        // one need not do, so these values are not given to snprintf.
        if (value.find('$') != std::string::npos) continue;
        char expected[8192];
        const int written = std::snprintf(expected, sizeof expected, value.c_str(), number, text, real);
        // Longer results are cut by the formatter and could not match; a negative count means that
        // snprintf itself failed.
        if (written >= 0 && written < 4095) {
            EXPECT_EQ(S(result), expected) << value;
        }
    }
    // Guards against a run in which nearly everything fell back and little was compared.
    EXPECT_GT(accepted, 100);
    EXPECT_EQ(gAssertions, 0);
}

}  // namespace
}  // namespace Corvalde::Installer
