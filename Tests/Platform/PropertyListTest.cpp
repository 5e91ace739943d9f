/*
 * Checks how a string dictionary becomes property list XML and is read back, and how one value is
 * fetched from a file. Input that is no dictionary as a whole makes the parser fail and empty its
 * output. An unusable pair inside a good dictionary is dropped instead, and the call still
 * succeeds.
 */
#include "Platform/PropertyList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace Platform = Corvalde::Platform;
namespace fs = std::filesystem;

TEST(PlatformPropertyList, StringDictionaryRoundTrip)
{
    // Markup characters, both kinds of quotes, a line break and a two-byte UTF-8 letter must
    // survive, so escaping on writing has to match unescaping on reading.
    const Platform::StringDictionary in = {{"/Apps/Game.app", "errors=x\npath=/a b"}, {"k<&>", "v\"'\xc3\xa9"}};
    std::string xml;
    ASSERT_TRUE(Platform::WriteXmlStringDictionary(in, xml));
    EXPECT_NE(xml.find("<plist"), std::string::npos);
    Platform::StringDictionary out;
    ASSERT_TRUE(Platform::ParseStringDictionary(xml.data(), xml.size(), out));
    EXPECT_EQ(out, in);
}

TEST(PlatformPropertyList, RejectsWhatIsNotADictionary)
{
    // Starts filled, so the first refusal must clear it.
    Platform::StringDictionary out{{"stale", "x"}};
    const std::string cases[] = {"", "not a plist", "<?xml version=\"1.0\"?><plist><array/></plist>",
                                 "<?xml version=\"1.0\"?><plist><dict><key>a</key>"};
    for (const std::string& c : cases) {
        EXPECT_FALSE(Platform::ParseStringDictionary(c.data(), c.size(), out)) << c;
        EXPECT_TRUE(out.empty());
    }
    // Values other than strings are left out.
    const std::string mixed =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>n</key><integer>3</integer>"
        "<key>s</key><string>t</string></dict></plist>";
    ASSERT_TRUE(Platform::ParseStringDictionary(mixed.data(), mixed.size(), out));
    EXPECT_EQ(out, (Platform::StringDictionary{{"s", "t"}}));
}

TEST(PlatformPropertyList, AStringHoldingANulIsLeftOut)
{
    using namespace std::string_literals;
    // An octal escape takes at most three digits, so \000 ends before the 2 and the value is "1.",
    // NUL, "2". The s suffix keeps the bytes after the NUL.
    const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>v</key><string>1.\0002</string>"
                            "<key>s</key><string>t</string></dict></plist>"s;
    // Proves the literal was not cut at the NUL: the closing tag has 8 characters and must end the
    // string. In a cut string find would give npos, and adding 8 wraps to 7.
    ASSERT_EQ(xml.find("</plist>") + 8, xml.size());
    Platform::StringDictionary out;
    ASSERT_TRUE(Platform::ParseStringDictionary(xml.data(), xml.size(), out));
    EXPECT_EQ(out, (Platform::StringDictionary{{"s", "t"}}));
}

// A binary list can hold a key with U+0000 in it, which the library's key
// getter stops the process on: that pair is left out, the rest is read.
TEST(PlatformPropertyList, AKeyHoldingANulIsLeftOut)
{
    const unsigned char nulKey[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x69, 0x10, 0x0f, 0x43, 0x46, 0x00,
        0xa6, 0x28, 0x00, 0x70, 0x61, 0x00, 0x00, 0x36, 0x3b, 0x69, 0x6f, 0x6e, 0x51, 0x35, 0x08, 0x0b, 0x1d,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f};
    Platform::StringDictionary out{{"stale", "x"}};
    // Dropping a pair is no failure: the call returns true, and the stale entry is gone.
    ASSERT_TRUE(Platform::ParseStringDictionary(nulKey, sizeof nulKey, out));
    EXPECT_TRUE(out.empty());
}

TEST(PlatformPropertyList, ReadsOneValueOfAFile)
{
    char tmpl[] = "/tmp/plist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path file = fs::path(tmpl) / "Info.plist";
    // The unnamed stream closes at the end of the statement, so the file is complete before it is
    // read.
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleExecutable</key><string>run</string></dict></plist>\n";
    std::string value;
    EXPECT_TRUE(Platform::ReadStringValue(file.string(), "CFBundleExecutable", value));
    EXPECT_EQ(value, "run");
    EXPECT_FALSE(Platform::ReadStringValue(file.string(), "Missing", value));
    EXPECT_FALSE(Platform::ReadStringValue((fs::path(tmpl) / "none").string(), "CFBundleExecutable", value));
    fs::remove_all(tmpl);
}
