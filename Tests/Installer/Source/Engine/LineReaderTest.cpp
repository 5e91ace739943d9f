/*
 * Checks how the reader splits text into lines and tokens and where it stops. Lines attaches a
 * whole string and calls ReadLine until AtEnd, while the other tests step a single reader by hand,
 * so each expectation there rests on the position left by the calls before it.
 */
#include "Engine/LineReader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Corvalde::Installer {
namespace {

std::vector<std::string> Lines(const std::string& text)
{
    LineReader reader;
    reader.Attach(text.data(), static_cast<uint32_t>(text.size()));
    std::vector<std::string> lines;
    while (!reader.AtEnd()) {
        const STL::String line = reader.ReadLine();
        lines.emplace_back(line.data(), line.size());
    }
    return lines;
}

TEST(EngineLineReader, EachKindOfLineEndEndsOneLine)
{
    using L = std::vector<std::string>;
    EXPECT_EQ(Lines("a\r\nb\rc\nd"), (L{"a", "b", "c", "d"}));
    EXPECT_EQ(Lines("last\r\n"), (L{"last"}));
    // \n\r is no pair but two line ends: \n ends "a" and \r ends an empty line.
    EXPECT_EQ(Lines("a\n\rb"), (L{"a", "", "b"}));
    EXPECT_EQ(Lines("\r"), (L{""}));
    EXPECT_EQ(Lines(""), (L{}));
    EXPECT_EQ(Lines(std::string("a\0b\n", 4)), (L{std::string("a\0b", 3)}));
}

TEST(EngineLineReader, TokensStopAtWhiteSpaceAndSkipTheBlanksAfter)
{
    // The length is passed because the text holds NUL bytes, at which a plain C string would end.
    const std::string text("key   value\n \tx\0\0y\vz", 20);
    LineReader reader;
    EXPECT_EQ(reader.Attach(text.data(), static_cast<uint32_t>(text.size())).code, 0);
    EXPECT_EQ(reader.ReadToken(), "key");
    EXPECT_EQ(reader.position, 6u);
    EXPECT_EQ(reader.ReadToken(), "value");
    EXPECT_EQ(reader.position, 11u);  // the line end is not skipped
    EXPECT_EQ(reader.ReadToken(), "");
    EXPECT_EQ(reader.ReadLine(), "");
    EXPECT_EQ(reader.ReadToken(), "");  // a blank: empty token, blanks skipped
    EXPECT_EQ(reader.position, 14u);
    EXPECT_EQ(reader.ReadToken(), "x");  // NUL bytes are blanks
    EXPECT_EQ(reader.ReadToken(), "y");
    // The vertical tab ends a token but is not skipped as a blank, so ReadLine below still returns
    // it.
    EXPECT_EQ(reader.ReadToken(), "");
    EXPECT_EQ(reader.ReadLine(), "\vz");
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.ReadToken(), "");
    EXPECT_EQ(reader.ReadLine(), "");
    reader.FreeBuffer();
}

TEST(EngineLineReader, ANewReaderIsEmptyAndReadsNothingPastItsSize)
{
    LineReader reader;
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.ReadLine(), "");
    const char text[] = "abc def";
    reader.Attach(text, 3);
    EXPECT_EQ(reader.ReadToken(), "abc");
    // The blank at index 3 lies outside the attached size and must not be read.
    EXPECT_TRUE(reader.AtEnd());
    reader.SkipBlanks();
    EXPECT_EQ(reader.position, 3u);
}

}  // namespace
}  // namespace Corvalde::Installer
