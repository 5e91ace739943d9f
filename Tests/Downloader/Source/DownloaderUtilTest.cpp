/*
 * Checks the text, URL, Base64, number and SHA-1 helpers in two ways. Two tests put a table of
 * inputs to the Python reference in one batch and compare its answers, while the others compare
 * with literal values. Answers carry no name and are matched to requests by position alone, so the
 * loop that builds the requests and the loop that reads the answers must visit the same inputs in
 * the same order. Inputs and outputs travel as hexadecimal, so a tab, line end or zero byte in
 * them can't upset the line format.
 */
#include "DownloaderUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "DownloaderReference.h"

namespace Corvalde::Downloader {
namespace {

using Testing::AskReference;
using Testing::Hex;

// Takes the length explicitly because a string built from the bare pointer would end at the first
// zero byte.
std::string B(const char* text, std::size_t n) { return std::string(text, n); }

// Inputs that the encodings treat apart: every byte class, separators in
// a row and at the ends, URLs with and without scheme, host or path.
const std::vector<std::string> kInputs = {
    "",
    "a b/c",
    B("\x00\x01\x1f\x20\x7e\x7f\x80\xff", 8),
    "\"*/:<>?\\|%",
    "_.-/AZaz09~",
    ",,a,,b,",
    "http://host/path/to",
    "http://host",
    "host/path",
    "nopath",
    "xhttp://a/b",
    "http:/x",
    "http:///",
    "aGVsbG8=",
    "aGVsbG8",
    "!!!!====",
};

TEST(DownloaderUtil, EncodingsAndSplitUrlMatchTheReference)
{
    std::vector<std::vector<std::string>> requests;
    for (const std::string& in : kInputs) {
        requests.push_back({"urlescape", Hex(in)});
        requests.push_back({"unprintable", Hex(in), "0"});
        requests.push_back({"unprintable", Hex(in), "1"});
        requests.push_back({"split", Hex(in), Hex(",")});
        requests.push_back({"spliturl", Hex(in)});
        // The fields are the separator and then four pieces, the third of them empty; they must
        // mirror the JoinTexts call in the checking loop below.
        requests.push_back({"join", Hex("/"), Hex(in), Hex("/x"), "", Hex(in)});
    }
    const auto answers = AskReference(requests);
    // Has to stop the test: the loop below indexes answers without a bounds check, and the list is
    // empty when the reference could not run.
    ASSERT_EQ(answers.size(), requests.size());
    std::size_t next = 0;
    for (const std::string& in : kInputs) {
        SCOPED_TRACE(Hex(in));
        EXPECT_EQ(std::vector<std::string>{Hex(UrlEscape(in))}, answers[next++]);
        EXPECT_EQ(std::vector<std::string>{Hex(EscapeUnprintable(in, false))}, answers[next++]);
        EXPECT_EQ(std::vector<std::string>{Hex(EscapeUnprintable(in, true))}, answers[next++]);
        std::vector<std::string> pieces;
        for (const std::string& piece : SplitText(in, ',')) pieces.push_back(Hex(piece));
        EXPECT_EQ(pieces, answers[next++]);
        // Unset outputs keep what they held.
        std::string scheme = "-", host = "-", path = "-";
        SplitUrl(in, scheme, host, path);
        // A lone "-" stands for an output that SplitUrl did not set, and is compared unencoded. An
        // output set to the empty string gives "" instead, so the two cases stay apart.
        auto shown = [](const std::string& v) { return v == "-" ? v : Hex(v); };
        EXPECT_EQ((std::vector<std::string>{shown(scheme), shown(host), Hex(path)}), answers[next++]);
        EXPECT_EQ(std::vector<std::string>{Hex(JoinTexts({in, "/x", "", in}, "/"))}, answers[next++]);
    }
}

// Every output size from 0 to 8 against the reference, with buffers of
// exactly that size on the heap, so that the sanitizer sees any byte
// written past them. Bytes the call leaves alone keep their fill.
TEST(DownloaderUtil, Base64StaysInsideItsBufferAtEverySize)
{
    const std::vector<std::string> inputs = {"", "a", "ab", "abc", "abcd", B("\xff\x00\x80", 3), "hello world"};
    const std::vector<std::string> texts = {"", "aGVs", "aGVsbG8=", "aGVsbG8", "!!!!", "////++++", "QQ==QQ=="};
    std::vector<std::vector<std::string>> requests;
    // Nine sizes with seven inputs and seven texts each make 126 requests. For each size the
    // encodings come first and then the decodings, and the checks below keep that order.
    for (std::size_t size = 0; size <= 8; ++size) {
        for (const std::string& in : inputs) requests.push_back({"b64enc", Hex(in), std::to_string(size)});
        for (const std::string& text : texts) requests.push_back({"b64dec", Hex(text), std::to_string(size)});
    }
    const auto answers = AskReference(requests);
    ASSERT_EQ(answers.size(), requests.size());
    std::size_t next = 0;
    for (std::size_t size = 0; size <= 8; ++size) {
        for (const std::string& in : inputs) {
            SCOPED_TRACE("encode " + in + " into " + std::to_string(size));
            // Size 0 is valid here: new char[0] returns a pointer that may be passed on but not
            // written through.
            std::unique_ptr<char[]> out(new char[size]);
            std::fill_n(out.get(), size, '\xee');
            const std::size_t n =
                Base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out.get(), size);
            // Compares the whole buffer, not just the first n bytes, so a stray write behind the
            // reported length shows up as a changed fill byte.
            EXPECT_EQ((std::vector<std::string>{std::to_string(n), Hex(std::string(out.get(), size))}),
                      answers[next++]);
        }
        for (const std::string& text : texts) {
            SCOPED_TRACE("decode " + text + " into " + std::to_string(size));
            std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
            std::fill_n(out.get(), size, uint8_t{0xee});
            const std::size_t n = Base64Decode(text.data(), text.size(), out.get(), size);
            EXPECT_EQ((std::vector<std::string>{std::to_string(n), Hex(std::string(reinterpret_cast<char*>(out.get()), size))}),
                      answers[next++]);
        }
    }
}

TEST(DownloaderUtil, Base64TextFormsTerminate)
{
    char encoded[16];
    EXPECT_EQ(Base64EncodeText("hello", encoded, sizeof encoded), 8u);
    EXPECT_STREQ(encoded, "aGVsbG8=");
    char decoded[16];
    // The decoder takes its output first, whereas Base64EncodeText above takes its input first.
    EXPECT_EQ(Base64DecodeText(decoded, "aGVsbG8h", sizeof decoded), 6u);
    EXPECT_STREQ(decoded, "hello!");
    // Room for one group's bytes but not its terminator: the group is dropped.
    char small[3] = {'x', 'x', 'x'};
    EXPECT_EQ(Base64DecodeText(small, "aGVs", sizeof small), 0u);
    EXPECT_EQ(small[0], '\0');
    // The second byte keeps its fill, so the dropped group left no partial output behind the
    // terminator.
    EXPECT_EQ(small[1], 'x');
    char none = 'x';
    // With size 0 not even the terminator may be written.
    EXPECT_EQ(Base64DecodeText(&none, "aGVs", 0), 0u);
    EXPECT_EQ(none, 'x');
}

TEST(DownloaderUtil, EdgeCasesOfTheTexts)
{
    EXPECT_EQ(UrlEscape("a b/c"), "a%20b/c");
    // Three separators give four pieces; empty ones in the middle and at the end are kept.
    EXPECT_EQ(SplitText("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(SplitText("", ','), (std::vector<std::string>{""}));
    // Joining only adds separators: both of "a/" and "/b" stay.
    EXPECT_EQ(JoinTexts({"a/", "/b"}, "/"), "a//b");
    // An empty piece is skipped together with its separator, so "a" and "b" are joined by one
    // slash.
    EXPECT_EQ(JoinTexts({"a", "", "b", "c/"}, "/"), "a/b/c/");
    EXPECT_EQ(JoinTexts({"", "a"}, "/"), "a");
    std::string mixed = "MiXeD-1";
    // The call lowers its argument in place as well as returning the text, which is why the
    // variable is checked afterwards.
    EXPECT_EQ(ToLowerCopy(mixed), "mixed-1");
    EXPECT_EQ(mixed, "mixed-1");
    // With true the slash is converted too: bytes 00, 02 and 2F become two digits each, with no
    // mark in front.
    EXPECT_EQ(EscapeUnprintable(B("peer\x00\x02/x", 8), true), "peer00022Fx");
}

TEST(DownloaderUtil, NumbersAndHexadecimal)
{
    EXPECT_EQ(IntToText(INT32_MIN), "-2147483648");
    EXPECT_EQ(Int64ToText(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(UIntToText(UINT32_MAX), "4294967295");
    EXPECT_EQ(UInt64ToText(UINT64_MAX), "18446744073709551615");
    // Leading blanks are skipped and parsing stops at the first character that is no digit; a
    // number too large is held at the limit.
    EXPECT_EQ(TextToInt64("  -42xyz"), -42);
    EXPECT_EQ(TextToInt64("x"), 0);
    EXPECT_EQ(TextToInt64("99999999999999999999"), INT64_MAX);
    EXPECT_EQ(TextToInt64(nullptr), 0);
    EXPECT_EQ(ByteToHex(0xa5), "A5");
    const uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0xff};
    EXPECT_EQ(HexText(bytes, sizeof bytes), "000FF0FF");
}

TEST(DownloaderUtil, Sha1DigestAndWords)
{
    uint8_t digest[kSha1Size];
    Sha1Digest(digest, "abc", 3);
    EXPECT_EQ(HexText(digest, sizeof digest), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    const Sha1Words words = Sha1OfText("abc");
    // The words are the digest's bytes read most significant first: A9 99 3E 36 becomes 0xA9993E36
    // on any machine.
    EXPECT_EQ(words, (Sha1Words{{0xA9993E36, 0x4706816A, 0xBA3E2571, 0x7850C26C, 0x9CD0D89D}}));
}

}  // namespace
}  // namespace Corvalde::Downloader
