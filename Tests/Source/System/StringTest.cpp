/*
 * Pins down the edge rules of the C string helpers, the counted string handles and the comparison
 * and hash functors built on them. Most checks concern null input, a size or search bound that
 * cuts the text short, and the exact return value in those cases. The functor tests at the end
 * rely on the same ordering and hash rules, applied to several text types as container keys.
 */
#include "Corvalde/Sys/String.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Str = Corvalde::String;
namespace STL = Corvalde::STL;

TEST(String, CopyIsBoundedAndTerminated)
{
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // The result is the number of characters stored, 3, and not the source length of 6; the fourth
    // byte holds the terminator.
    EXPECT_EQ(Str::Copy(buffer, "abcdef", sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(Str::Copy(buffer, nullptr, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
    buffer[0] = 'q';
    // With a size of 0 there is no room even for the terminator, so nothing is written.
    EXPECT_EQ(Str::Copy(buffer, "abc", 0), 0u);
    EXPECT_EQ(buffer[0], 'q');
    EXPECT_EQ(Str::Copy(nullptr, "abc", 4), 0u);
    EXPECT_EQ(Str::Length(nullptr), 0u);
    EXPECT_EQ(Str::Length("abc"), 3u);
}

TEST(String, AppendFollowsTheSizeRules)
{
    char big[8] = "abc";
    EXPECT_EQ(Str::Append(big, "de", sizeof big), 5u);
    EXPECT_STREQ(big, "abcde");

    char small[5] = "abc";
    // Five bytes less the three in use and the terminator leave room for one character, so only
    // "d" is added.
    EXPECT_EQ(Str::Append(small, "de", sizeof small), 4u);
    EXPECT_STREQ(small, "abcd");

    char full[4] = {'a', 'b', 'c', 'd'};
    // No terminator lies within the four bytes, so there is no end to append at: the size is
    // returned and the buffer stays as it was.
    EXPECT_EQ(Str::Append(full, "e", sizeof full), 4u);
    EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);

    char some[8] = "ab";
    EXPECT_EQ(Str::Append(some, nullptr, sizeof some), 2u);
    EXPECT_EQ(Str::Append(nullptr, "x", 8), 0u);
    EXPECT_EQ(Str::Append(some, "x", 0), 0u);
}

TEST(String, DuplicateCopiesThroughTheCoreAllocator)
{
    EXPECT_EQ(Str::Duplicate(nullptr, __FILE__, __LINE__), nullptr);
    char* copy = Str::NewCopy("hello");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hello");
    // The copy comes from the core allocator and must go back to it, not to free.
    Corvalde::Memory::Free(copy);
}

TEST(String, CompareAndEqualNullRules)
{
    const char* a = "abc";
    EXPECT_EQ(Str::Compare(nullptr, nullptr), 0);
    EXPECT_EQ(Str::Compare(a, a), 0);
    EXPECT_EQ(Str::Compare(nullptr, "a"), -1);
    EXPECT_EQ(Str::Compare("a", nullptr), 1);
    EXPECT_LT(Str::Compare("abc", "abd"), 0);
    EXPECT_EQ(Str::CompareN("abcx", "abcy", 3), 0);
    EXPECT_GT(Str::CompareN("abcy", "abcx", 4), 0);
    EXPECT_EQ(Str::CompareNoCase("HeLLo", "hello"), 0);
    // Folding makes this 'a' against 'b'. By raw bytes 'a' (0x61) would sort after 'B' (0x42).
    EXPECT_LT(Str::CompareNoCase("apple", "BANANA"), 0);
    EXPECT_EQ(Str::CompareNoCaseN("ABCx", "abcY", 3), 0);
    EXPECT_EQ(Str::CompareNoCaseN(nullptr, "a", 3), -1);

    // Two nulls compare as 0 above, yet the equality functions call them unequal: null equals
    // nothing here.
    EXPECT_FALSE(Str::EqualNoCase(nullptr, nullptr));
    EXPECT_FALSE(Str::Equal(nullptr, nullptr));
    EXPECT_FALSE(Str::EqualN(nullptr, "a", 1));
    EXPECT_TRUE(Str::Equal("abc", "abc"));
    EXPECT_FALSE(Str::Equal("abc", "ABC"));
    EXPECT_TRUE(Str::EqualN("abcx", "abcy", 3));
    EXPECT_TRUE(Str::EqualNoCase("Data\\File.TXT", "data\\file.txt"));
    EXPECT_TRUE(Str::EqualNoCaseN("ABCx", "abcy", 3));
    EXPECT_FALSE(Str::EqualNoCaseN("ABCx", "abcy", 4));
}

TEST(String, CaseFoldingIsAsciiWhateverTheLocale)
{
    // Bytes above 0x7F never fold, even where a locale would fold them.
    const char* latin = std::setlocale(LC_CTYPE, "C.UTF-8");
    // The two bytes differ by 0x20, just like an ASCII letter pair, so folding that flipped this
    // bit without a range check would match them.
    EXPECT_FALSE(Str::EqualNoCase("\xC4", "\xE4"));
    EXPECT_TRUE(Str::EqualNoCase("\xC4Z", "\xC4z"));
    // Letters fold to lower case, as strcasecmp does: '_' (0x5F) sorts before them.
    EXPECT_TRUE(Str::LessNoCase("_", "Z"));
    // 'Z' folds to 'z' (0x7A), above 0x5F. Folding to upper case would leave it at 0x5A and
    // reverse the order.
    EXPECT_FALSE(Str::LessNoCase("Z", "_"));
    if (latin != nullptr) std::setlocale(LC_CTYPE, "C");
}

TEST(String, LessNoCaseOrdersNullFirst)
{
    const char* a = "x";
    // A text is never less than itself, which ordered containers need in order to recognise equal
    // keys.
    EXPECT_FALSE(Str::LessNoCase(a, a));
    EXPECT_FALSE(Str::LessNoCase(nullptr, nullptr));
    EXPECT_TRUE(Str::LessNoCase(nullptr, "a"));
    EXPECT_FALSE(Str::LessNoCase("a", nullptr));
    EXPECT_TRUE(Str::LessNoCase("alpha", "BETA"));
    EXPECT_FALSE(Str::LessNoCase("ALPHA", "alpha"));
}

TEST(String, HashFNV1aMatchesTheReferenceValues)
{
    // Null and empty text mix in no byte, so both return the starting value unchanged.
    EXPECT_EQ(Str::HashFNV1a(nullptr), 0x811C9DC5u);
    EXPECT_EQ(Str::HashFNV1a(""), 0x811C9DC5u);
    EXPECT_EQ(Str::HashFNV1a("a"), 0xE40C292Cu);
    EXPECT_EQ(Str::HashFNV1a("foobar"), 0xBF9CF968u);
    // Bytes are taken unsigned.
    EXPECT_EQ(Str::HashFNV1a("\xFF"), (0x811C9DC5u ^ 0xFFu) * 0x01000193u);
}

TEST(String, CharacterSearchesStopAtTheBoundAndTheNul)
{
    const char* banana = "banana";
    // The bound of 4 covers "bana", whose last 'a' is at index 3. A bound of 100 still stops at
    // the terminator.
    EXPECT_EQ(Str::FindLastChar(banana, 'a', 4), banana + 3);
    EXPECT_EQ(Str::FindLastChar(banana, 'a', 100), banana + 5);
    EXPECT_EQ(Str::FindChar(banana, 'n', 6), banana + 2);
    EXPECT_EQ(Str::FindChar(banana, 'n', 2), nullptr);
    EXPECT_EQ(Str::FindCharConst(banana, 'b', 1), banana);
    // Unlike strchr, a search for the terminator finds nothing.
    EXPECT_EQ(Str::FindChar(banana, '\0', 10), nullptr);
    EXPECT_EQ(Str::FindLastChar(banana, '\0', 10), nullptr);
    // The cast picks one overload; a bare nullptr would fit both the const and the mutable one.
    EXPECT_EQ(Str::FindChar(static_cast<const char*>(nullptr), 'a', 10), nullptr);
    EXPECT_EQ(Str::ScanChar(banana, 'x', 100), nullptr);
    EXPECT_EQ(Str::ScanLastChar(banana, 'b', 100), banana);

    char mutableText[] = "a/b";
    char* slash = Str::FindChar(mutableText, '/', 3);
    ASSERT_EQ(slash, mutableText + 1);
    *slash = '\\';
}

TEST(String, SeparatorSearchesMatchEitherKind)
{
    const char* path = "dir\\sub/file";
    EXPECT_EQ(Str::FindFirstSeparator(path, 100), path + 3);
    EXPECT_EQ(Str::FindLastSeparator(path, '/', 100), path + 7);
    // The slash is at index 7, just outside a bound of 7, so the backslash at index 3 is the last
    // one found.
    EXPECT_EQ(Str::FindLastSeparator(path, '/', 7), path + 3);
    EXPECT_EQ(Str::FindFirstSeparator(path, 3), nullptr);
    EXPECT_EQ(Str::FindLastSeparator("plain", '/', 100), nullptr);
    EXPECT_EQ(Str::FindFirstSeparator(static_cast<const char*>(nullptr), 100), nullptr);
    EXPECT_EQ(Str::FindLastSeparator(static_cast<const char*>(nullptr), '/', 100), nullptr);
}

TEST(String, SubstringSearchesKeepMatchesInsideTheBound)
{
    const char* text = "abcabcab";
    EXPECT_EQ(Str::Find(text, "", 8), text);
    EXPECT_EQ(Str::Find(text, "abc", 2), nullptr);  // n below the pattern length
    EXPECT_EQ(Str::Find(text, "cab", 8), text + 2);
    EXPECT_EQ(Str::Find(text, "cab", 4), nullptr);  // a match must end within n
    EXPECT_EQ(Str::Find(text, "cab", 5), text + 2);
    EXPECT_EQ(Str::FindLast(text, "abc", 8), text + 3);
    EXPECT_EQ(Str::FindLast(text, "ab", 8), text + 6);
    // The last "ab" occupies indexes 6 and 7 and needs a bound of 8. With 7 the search falls back
    // to the one at index 3.
    EXPECT_EQ(Str::FindLast(text, "ab", 7), text + 3);
    EXPECT_EQ(Str::FindNoCase(text, "CAB", 8), text + 2);
    EXPECT_EQ(Str::SearchNoCase("Hello World", "WORLD", 0x7FFFFFFF), std::strstr("Hello World", "World"));
    EXPECT_EQ(Str::Find(static_cast<const char*>(nullptr), "a", 8), nullptr);
    EXPECT_EQ(Str::Find(text, nullptr, 8), nullptr);
    EXPECT_EQ(Str::Find("ab", "abc", 100), nullptr);
}

TEST(String, PathCopiesConvertSeparators)
{
    struct Case {
        char* (*copy)(const char*, char*, std::size_t);
        const char* source;
        std::size_t size;
        const char* expected;
    };
    // The match-separator rows turn every separator into the kind that comes first in the source,
    // so the same mix gives different results by its order. Sizes include the terminator: a size
    // of 4 leaves three characters.
    const Case cases[] = {
        {Str::CopyPath, "a\\b/c", 64, "a/b/c"},
        {Str::CopyPathPosix, "a\\b\\c", 64, "a/b/c"},
        {Str::CopyPath, "a\\bcdef", 4, "a/b"},
        {Str::CopyPath, nullptr, 64, ""},
        {Str::CopyPathWindows, "a/b\\c", 64, "a\\b\\c"},
        {Str::CopyPathWindows, nullptr, 64, ""},
        {Str::CopyPathMatchSeparator, "a\\b/c", 64, "a\\b\\c"},
        {Str::CopyPathMatchSeparator, "a/b\\c", 64, "a/b/c"},
        {Str::CopyPathMatchSeparator, "abc", 64, "abc"},
        {Str::CopyPathMatchSeparator, "a/b\\c", 1, ""},
        {Str::CopyPathMatchSeparator, nullptr, 64, ""},
        {Str::CopyPathMatchSeparator, "a/b\\c", 4, "a/b"},
    };
    for (const Case& c : cases) {
        // Larger than the largest size in the table, so the byte just past the given size exists
        // and can be checked for its filler.
        char out[72];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(c.copy(c.source, out, c.size), out);
        EXPECT_STREQ(out, c.expected) << (c.source ? c.source : "(null)") << " size " << c.size;
        EXPECT_EQ(out[c.size], 'x') << "wrote past the size";
    }
    char untouched[2] = {'q', 'q'};
    EXPECT_EQ(Str::CopyPath("abc", untouched, 0), untouched);
    EXPECT_EQ(untouched[0], 'q');
    EXPECT_EQ(Str::CopyPath("abc", nullptr, 8), nullptr);
    // For a size of 0 this function returns null, whereas CopyPath above returns the destination.
    EXPECT_EQ(Str::CopyPathMatchSeparator("abc", untouched, 0), nullptr);
    EXPECT_EQ(Str::CopyPathMatchSeparator("abc", nullptr, 8), nullptr);
}

TEST(String, SharedStringCountsItsBlock)
{
    Str::SharedString a = Str::SharedString::Create("key");
    EXPECT_STREQ(a.GetText(), "key");
    EXPECT_EQ(a.GetCount(), 1u);
    {
        Str::SharedString b = Str::SharedString::Copy(a);
        Str::SharedString c;
        c = b;
        // a, b and c share one block, hence 3. The view taken below reads the same text without
        // being counted, so it must not outlive the owners.
        EXPECT_EQ(a.GetCount(), 3u);
        EXPECT_EQ(c.GetText(), a.GetText());
        // Self-assignment (through a reference, as it happens in real code)
        // keeps the count.
        Str::SharedString& same = c;
        c = same;
        EXPECT_EQ(a.GetCount(), 3u);
        Str::SharedString view = Str::SharedString::View(a);
        EXPECT_FALSE(view.IsOwner());
        EXPECT_EQ(view.GetText(), a.GetText());
        EXPECT_EQ(a.GetCount(), 3u);
    }
    EXPECT_EQ(a.GetCount(), 1u);
    // Replacing the last handle frees the old block (ASan reports a leak otherwise).
    a = Str::SharedString::Create(nullptr);
    EXPECT_STREQ(a.GetText(), "");
    a.Release();
    EXPECT_EQ(a.GetText(), nullptr);
    // A released handle is empty, and releasing it again must do nothing.
    a.Release();
}

TEST(String, SharedStringWrapBorrowsWithoutFreeing)
{
    char owned[] = "borrowed";
    {
        Str::SharedName wrapped = Str::SharedName::Wrap(owned);
        // Copying a borrowed handle gives another borrower. If either took itself for an owner,
        // leaving the scope would try to free an array on the stack.
        Str::SharedName copy = wrapped;
        EXPECT_EQ(copy.GetText(), owned);
        EXPECT_FALSE(copy.IsOwner());
    }
    EXPECT_STREQ(owned, "borrowed");
    static_assert(!std::is_same_v<Str::SharedString, Str::SharedName>);
}

TEST(String, FunctorsOrderAndHashEveryTextKind)
{
    std::map<STL::String, int, STL::CaseInsensitive> map;
    map["Beta"] = 2;
    map["alpha"] = 1;
    // Only the value is replaced; the key keeps its first spelling, "Beta".
    map["BETA"] = 3;  // the same key ignoring case
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, "alpha");
    EXPECT_EQ(map.find("beta")->second, 3);  // transparent lookup by C string

    std::set<Str::SharedString, STL::NoCaseLess> shared;
    shared.insert(Str::SharedString::Create("One"));
    EXPECT_EQ(shared.count(Str::SharedString::Wrap("ONE")), 1u);
    // A default handle has null text, which sorts before any string.
    EXPECT_TRUE(STL::NoCaseLess{}(Str::SharedName(), "a"));

    std::unordered_map<STL::String, int, STL::StringHash, STL::StringEqual> hashed;
    hashed["Key"] = 1;
    EXPECT_EQ(hashed.count("Key"), 1u);
    EXPECT_EQ(hashed.count("key"), 0u);
    // The same value as in the hash test above. Each text type must hash alike, or a lookup by
    // another type would search the wrong bucket.
    EXPECT_EQ(STL::KeyHash{}(STL::String("foobar")), 0xBF9CF968u);
    EXPECT_EQ(STL::StringHash{}(Str::SharedName::Wrap("foobar")), 0xBF9CF968u);
    EXPECT_TRUE(STL::StringEqual{}(std::string("x"), "x"));
    EXPECT_FALSE(STL::StringEqual{}(Str::SharedString(), "x"));
}
