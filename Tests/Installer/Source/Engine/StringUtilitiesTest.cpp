/*
 * Pins down the text helpers with literal inputs and outputs, from path separators, escaping and
 * splitting to disk names and the random number generator. Some helpers change the string they are
 * given and also return it, so their tests check both the result and the variable. The generator
 * works on a shared seed, which its test saves and restores.
 */
#include "Engine/StringUtilities.h"

#include <string>

#include <gtest/gtest.h>

namespace Corvalde::Installer {
namespace {

std::string S(const STL::String& text)
{
    return std::string(text.data(), text.size());
}

TEST(EngineStrings, PathConversionsChangeOnlySeparators)
{
    // Dot parts and the tilde stay as they are, since the conversion does not resolve a path.
    // Doubled separators stay doubled as well.
    EXPECT_EQ(S(ToPosixPath(STL::String("a\\b/..\\~\\"))), "a/b/../~/");
    EXPECT_EQ(S(ToPosixPath(STL::String("\\"))), "/");
    EXPECT_EQ(S(ToPosixPath(STL::String("plain"))), "plain");
    EXPECT_EQ(S(ToInstallerPath(STL::String("/a//b"))), "\\a\\\\b");
}

TEST(EngineStrings, TrailingCharactersAndAppending)
{
    struct Case {
        const char* text;
        // Both kinds of separator count and the whole run at the end goes, so a lone root "/"
        // becomes empty.
        const char* stripped;
    } const separators[] = {{"C:\\Games\\/", "C:\\Games"}, {"/", ""}, {"\\/\\", ""}, {"a", "a"}, {"", ""}};
    for (const Case& c : separators) {
        STL::String text(c.text);
        EXPECT_EQ(S(StripTrailingSeparators(text)), c.stripped);
        EXPECT_EQ(S(text), c.stripped);
    }
    STL::String dots("a.b...");
    EXPECT_EQ(S(StripTrailingChar(dots, '.')), "a.b");
    EXPECT_EQ(S(AppendCharIfMissing(STL::String(), '\\')), "\\");
    EXPECT_EQ(S(AppendCharIfMissing(STL::String("a\\"), '\\')), "a\\");
    EXPECT_EQ(S(AppendCharIfMissing(STL::String("a"), '/')), "a/");
    STL::String spaced("a b  c ");
    EXPECT_EQ(S(RemoveCharacter(spaced, ' ')), "abc");
    EXPECT_EQ(S(spaced), "abc");
}

TEST(EngineStrings, ToUpperUsesTheCLocale)
{
    // The two bytes in the middle are one accented letter in UTF-8 and must pass unchanged, as
    // only ASCII letters are raised.
    STL::String text("abc\xC3\xA9z1");
    EXPECT_EQ(S(ToUpper(text)), "ABC\xC3\xA9Z1");
}

TEST(EngineStrings, EscapesReplaceOnlyTheirCharacters)
{
    // Escaping is not idempotent: the "&" of an existing "&lt;" is escaped again. Apostrophes are
    // left alone.
    STL::String xml("&lt;\"x\" 'y' <>");
    EXPECT_EQ(S(EscapeXML(xml)), "&amp;lt;&quot;x&quot; 'y' &lt;&gt;");
    EXPECT_EQ(S(xml), "&amp;lt;&quot;x&quot; 'y' &lt;&gt;");
    STL::String url(std::string("\t \xE9%<>{}\"a~\x7F!", 13).c_str());
    // A percent sign becomes %25, so text that is already escaped changes again. Hex digits are in
    // lower case, and the byte 0x7F passes through.
    EXPECT_EQ(S(EscapeURL(url)), "%09%20%e9%25%3c%3e%7b%7d%22a~\x7F!");
    // The explicit length is needed because the first byte is NUL.
    EXPECT_EQ(S(HexEncode(STL::String("\x00\xff\x10", 3))), "00ff10");
    EXPECT_EQ(S(HexEncode(STL::String())), "");
}

TEST(EngineStrings, FieldsAndLists)
{
    // Fields count from 0 and empty ones keep their place. An index past the end gives the same
    // empty text as an empty field.
    struct Case {
        uint32_t index;
        const char* field;
    } const cases[] = {{0, "a"}, {1, ""}, {2, "c"}, {3, ""}, {9, ""}};
    for (const Case& c : cases) EXPECT_EQ(S(GetToken("a,,c", ',', c.index)), c.field) << c.index;
    EXPECT_EQ(S(GetToken(nullptr, ',', 0)), "");
    EXPECT_EQ(S(GetToken("", ',', 0)), "");

    StringList list{STL::String("before")};
    // Empty parts are dropped, new ones are appended, and the return value is the size of the
    // whole list: "before", "a" and "b" make 3. Splitting ",," then adds nothing.
    EXPECT_EQ(SplitString(STL::String(",a,,b,"), ',', list), 3u);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(S(list[1]), "a");
    EXPECT_EQ(S(list[2]), "b");
    EXPECT_EQ(SplitString(STL::String(",,"), ',', list), 3u);
}

TEST(EngineStrings, ReplaceAllScansLeftToRightWithoutOverlap)
{
    // In "aaa" the match at 0 uses up two characters and leaves "a", giving "ba". Inserted text is
    // not searched again, so replacing "a" by "aa" ends, and an empty search text changes nothing.
    struct Case {
        const char* text;
        const char* search;
        const char* replacement;
        const char* result;
    } const cases[] = {
        {"aaa", "aa", "b", "ba"},      {"a.b.c", ".", "::", "a::b::c"}, {"abc", "", "x", "abc"},
        {"abc", "abc", "", ""},        {"xyz", "q", "r", "xyz"},       {"aXa", "a", "aa", "aaXaa"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(S(ReplaceAll(STL::String(c.text), STL::String(c.search), STL::String(c.replacement))), c.result);
    }
}

TEST(EngineStrings, DiskNameIsTheRootPart)
{
    EXPECT_EQ(S(GetDiskNameForPath(STL::String("/home/user/game"))), "/");
    EXPECT_EQ(S(GetDiskNameForPath(STL::String("\\opt\\game"))), "/");
    // Below /Volumes the disk's name belongs to the root part, and the closing slash is added when
    // the path lacks it.
    EXPECT_EQ(S(GetDiskNameForPath(STL::String("/Volumes/Disc 1/Setup"))), "/Volumes/Disc 1/");
    EXPECT_EQ(S(GetDiskNameForPath(STL::String("/Volumes/Disc 1"))), "/Volumes/Disc 1/");
    EXPECT_EQ(S(GetDiskNameForPath(STL::String("relative/path"))), "<unknown>");
    EXPECT_EQ(S(GetDiskNameForPath(STL::String())), "<unknown>");
}

TEST(EngineStrings, DirectoryPartKeepsTheLastSeparatorInInstallerForm)
{
    EXPECT_EQ(S(GetDirectoryPart("a/b\\c.txt")), "a\\b\\");
    EXPECT_EQ(S(GetDirectoryPart("/file")), "\\");
    EXPECT_EQ(S(GetDirectoryPart("file")), "");
    EXPECT_EQ(S(GetDirectoryPart("dir/")), "dir\\");
    EXPECT_EQ(S(GetDirectoryPart(nullptr)), "");
}

TEST(EngineStrings, RandomNumbersFollowTheClassicGenerator)
{
    const uint32_t saved = GetRandomSeed();
    SetRandomSeed(0);
    // The number is the upper half of the new seed: 0xD3DC167E shifted right by 16 bits is 0xD3DC.
    EXPECT_EQ(RandomNumber(), 0x0000D3DCu);
    EXPECT_EQ(GetRandomSeed(), 0xD3DC167Eu);
    const uint32_t second = RandomNumber();
    SetRandomSeed(0);
    // Discards the first number, so that the next one is compared with the second of the earlier
    // run.
    RandomNumber();
    EXPECT_EQ(RandomNumber(), second);
    SetRandomSeed(saved);
    OnApplicationActivate(0);
    OnApplicationDeactivate();
}

}  // namespace
}  // namespace Corvalde::Installer
