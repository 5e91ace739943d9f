// The text rules of the windows: access keys, links, the percentage, the
// transfer-status line and the terminal cleaner.
#include <gtest/gtest.h>

#include "App/UiText.h"

namespace Corvalde::Installer::Ui {
namespace {

// Only the first mark counts. A complete "(&C)" goes as a whole, a bare "&" goes alone and leaves
// its letter, and an unclosed "(&C" or an empty "(&)" loses just the "&". Blanks around a removed
// group stay, hence the two in "Abbrechen  jetzt".
TEST(UiTextTest, StripMnemonicRemovesTheFirstMark) {
    const struct {
        const char* raw;
        const char* shown;
    } cases[] = {{"Cancel(&C)", "Cancel"}, {"&Retry", "Retry"}, {"A&B&C", "AB&C"}, {"OK", "OK"},
                 {"(&C", "(C"},           {"x(&)", "x()"},     {"", ""},         {"&", ""},
                 {"Abbrechen (&A) jetzt", "Abbrechen  jetzt"}};
    for (const auto& entry : cases) EXPECT_EQ(StripMnemonic(entry.raw), entry.shown) << entry.raw;
}

// 0.995 gives 99.999999, which single precision rounds to 100.
TEST(UiTextTest, PercentRoundsInSinglePrecision) {
    const struct {
        double fraction;
        int32_t percent;
    } cases[] = {{0.5, 50}, {0.12345, 12}, {0.0, 0}, {1.0, 100}, {0.994, 99}, {0.995, 100}, {0.004999, 0}};
    for (const auto& entry : cases) EXPECT_EQ(ProgressPercent(entry.fraction), entry.percent) << entry.fraction;
    EXPECT_EQ(ProgressPercent(0.5) * 10000, 500000);
}

TEST(UiTextTest, DetectURLsMarksExactlyTheWords) {
    const struct {
        const char* text;
        std::size_t begin, length;
        const char* target;  // null: no link
    } cases[] = {
        {"see www.example.com now", 4, 15, "http://www.example.com"},
        {"at https://a.b/c?d", 3, 15, "https://a.b/c?d"},
        {"get ftp.example.org", 4, 15, "ftp://ftp.example.org"},
        {"mail mailto:x@y.z\nthen", 5, 12, "mailto:x@y.z"},
        {"bare :// here", 0, 0, nullptr},
        {"odd ht^tp://x", 0, 0, nullptr},
        {"mailto: alone", 0, 0, nullptr},
        {"scheme:// only", 0, 0, nullptr},
        {"plain words", 0, 0, nullptr},
    };
    for (const auto& entry : cases) {
        auto spans = DetectURLs(entry.text);
        if (!entry.target) {
            EXPECT_TRUE(spans.empty()) << entry.text;
            continue;
        }
        // Stops the test here on a wrong count, since the lines below read spans[0].
        ASSERT_EQ(spans.size(), 1u) << entry.text;
        EXPECT_EQ(spans[0].begin, entry.begin) << entry.text;
        EXPECT_EQ(spans[0].length, entry.length) << entry.text;
        EXPECT_EQ(spans[0].target, entry.target) << entry.text;
    }
    // A tab separates words just as a blank does.
    EXPECT_EQ(DetectURLs("www.a.b\tftp.c.d").size(), 2u);
}

// The text shows c first and a second. A unit is left only above 1024 of it: 1024 stays "1024 B/s"
// and 1025 becomes "1.0 KB/s". Scaled amounts up to 100 have one decimal and larger ones none, so
// 104857600 gives "100.0 MB" and one byte more "100 MB".
TEST(UiTextTest, TransferStatusFollowsTheSizeTable) {
    const struct {
        uint64_t a, b, c;
        uint32_t rate;
        const char* text;
    } cases[] = {
        {2147483648ull, 0, 1572864, 512, "1.5 MB / 2.0 GB - 512 B/s"},
        {1048576, 0, 1048576, 1024, "1024 KB / 1024 KB - 1024 B/s"},
        {1024, 0, 1024, 1025, "1024 B / 1024 B - 1.0 KB/s"},
        {102400, 0, 2048, 1048577, "2.0 KB / 100.0 KB - 1.0 MB/s"},
        {104857601, 0, 104857600, 0, "100.0 MB / 100 MB - 0 B/s"},
        {0, 0, 0, 0, "0 B / 0 B - 0 B/s"},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(MakeTransferStatus(entry.a, entry.b, entry.c, entry.rate).text, entry.text) << entry.text;
    // All zeros must give a plain 0 and not the result of a division by zero.
    EXPECT_EQ(MakeTransferStatus(0, 0, 0, 0).word, 0.0f);
    // The expected 0.5 equals 100 / (300 - 100); 100 / 300 would give 0.33, so the second argument
    // matters here.
    EXPECT_FLOAT_EQ(MakeTransferStatus(300, 100, 100, 0).word, 0.5f);
}

// Controls appear in caret form, and the C1 control U+009B as "M-^[". Each byte of a bad sequence
// gets its own replacement character, so the encoded surrogate ED A0 80 gives three. Valid
// multi-byte text passes unchanged.
TEST(UiTextTest, CleanerShowsControlsAndBadUtf8) {
    const struct {
        const char* raw;
        const char* shown;
    } cases[] = {{"\033]0;pwned\007", "^[]0;pwned^G"},
                 {"\033[2J", "^[[2J"},
                 {"a\x7f" "b", "a^?b"},
                 {"line\nfeed", "line^Jfeed"},
                 {"\xC2\x9B" "c", "M-^[c"},
                 {"bad \xFF\xC0\x80", "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                 {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
                 {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}};
    for (const auto& entry : cases) EXPECT_EQ(CleanForTerminal(entry.raw), entry.shown) << entry.raw;
    // With the second argument true a newline survives, where the table above expects "^J".
    EXPECT_EQ(CleanForTerminal("a\nb", true), "a\nb");
}

TEST(UiTextTest, CutAtCharacterKeepsWholeCharacters) {
    // Three bytes would end between the two bytes of the last character, so that character is
    // dropped whole.
    EXPECT_EQ(CutAtCharacter("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(CutAtCharacter("abc", 3), "abc");
    EXPECT_EQ(CutAtCharacter(std::string(2000, 'x'), 1023).size(), 1023u);
}

}  // namespace
}  // namespace Corvalde::Installer::Ui
