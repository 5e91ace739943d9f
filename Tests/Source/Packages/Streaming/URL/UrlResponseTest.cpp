// Reading header blocks and the response step, without a server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Support/RecordingCallback.h"
#include "URL/UrlResponse.h"

namespace StreamingTest {
namespace {

namespace URL = Corvalde::URL;
using Step = URL::ResponseReader::Step;

// Gives the reader one line at a time and keeps the step it answers for each, so a test can
// compare the whole sequence. Lines may come with or without their CRLF; the length is taken with
// strlen, so a line can't contain a zero byte.
std::vector<Step> Feed(URL::ResponseReader& reader, const std::vector<const char*>& lines)
{
    std::vector<Step> steps;
    for (const char* line : lines) steps.push_back(reader.AddLine(line, std::strlen(line)));
    return steps;
}

// The value must be plain digits with optional blanks around them: signs, hex prefixes and inner
// blanks fail. 5000000000 doesn't fit in 32 bits, and 9223372036854775808 is one past INT64_MAX,
// so it must be refused rather than wrapped.
TEST(StreamingURLResponse, ContentLengthIsSixtyFourBitsAndOnlyDecimal)
{
    struct Case {
        const char* text;
        bool read;
        int64_t value;
    } cases[] = {
        {"100", true, 100},
        {" 5000000000 ", true, 5000000000LL},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {"12a", false, 0},
        {"0x10", false, 0},
        {"", false, 0},
        {"1 2", false, 0},
    };
    for (const Case& c : cases) {
        // No case expects -7, so a parser that returned true without storing a value would be
        // caught.
        int64_t value = -7;
        EXPECT_EQ(URL::ParseContentLength(c.text, value), c.read) << c.text;
        if (c.read) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// Positions are inclusive at both ends, so last must be at least first and below the total: 7-9/10
// is read, but 0-10/10 would need an eleventh byte. A total of * is returned as -1. The unit must
// be bytes, in either case, and nothing may follow the total.
TEST(StreamingURLResponse, ContentRangeForms)
{
    struct Case {
        const char* text;
        bool read;
        int64_t first, last, total;
    } cases[] = {
        {"bytes 100-199/1048576", true, 100, 199, 1048576},
        {"bytes 0-0/*", true, 0, 0, -1},
        {"Bytes  7-9/10", true, 7, 9, 10},
        {"bytes 5-4/10", false, 0, 0, 0},
        {"bytes 0-10/10", false, 0, 0, 0},
        {"bytes */10", false, 0, 0, 0},
        {"items 0-1/2", false, 0, 0, 0},
        {"bytes 0-1/2x", false, 0, 0, 0},
        {"bytes 0-99999999999999999999/*", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int64_t first = 0, last = 0, total = 0;
        EXPECT_EQ(URL::ParseContentRange(c.text, first, last, total), c.read) << c.text;
        // The outputs are compared only after a successful read; what a refused text leaves in
        // them isn't pinned.
        if (c.read) {
            EXPECT_EQ(first, c.first) << c.text;
            EXPECT_EQ(last, c.last) << c.text;
            EXPECT_EQ(total, c.total) << c.text;
        }
    }
}

// A status needs exactly three digits after an HTTP/ version, which may lack a minor part as in
// HTTP/2. Everything else gives -1, so 20 and 2000 are refused rather than padded or cut.
TEST(StreamingURLResponse, StatusLines)
{
    struct Case {
        const char* line;
        int32_t status;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\n", 206}, {"HTTP/2 200", 200},  {"HTTP/1.0 404", 404},
        {"HTTP/1.1 20 OK", -1},                    {"HTTP/1.1 2000", -1}, {"HTTP/ 200 OK", -1},
        {"ICY 200 OK", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(URL::ParseStatusLine(c.line, std::strlen(c.line)), c.status) << c.line;
}

// One transfer can deliver several header blocks. With following switched on, the 100 block and
// the 302 block that has a Location end in kSkipped, and the 200 block ends in kFinal. Lines after
// that are still accepted with kMore but no longer change the response.
TEST(StreamingURLResponse, InterimAndFollowedBlocksAreSkipped)
{
    URL::ResponseReader reader(true);
    const std::vector<Step> steps = Feed(reader, {
        "HTTP/1.1 100 Continue\r\n", "\r\n",
        "HTTP/1.1 302 Found\r\n", "Location: /f.bin\r\n", "Content-Length: 0\r\n", "\r\n",
        "HTTP/1.1 200 OK\r\n", "content-length: 12\r\n", "X-Folded: one\r\n", "\t two\r\n", "\r\n",
        "Trailer-Field: ignored\r\n", "\r\n",
    });
    const std::vector<Step> expected = {Step::kMore, Step::kSkipped, Step::kMore, Step::kMore, Step::kMore,
                                        Step::kSkipped, Step::kMore, Step::kMore, Step::kMore, Step::kMore,
                                        Step::kFinal, Step::kMore, Step::kMore};
    EXPECT_EQ(steps, expected);
    ASSERT_TRUE(reader.HasFinal());
    const URL::URLResponse& response = reader.response();
    EXPECT_EQ(response.status, 200);
    // Two fields means that Location and Content-Length: 0 from the 302 block were dropped and the
    // trailer wasn't added. The assertion must stop the test here because the next lines index the
    // vector.
    ASSERT_EQ(response.fields.size(), 2u);
    // The field name keeps the spelling it arrived with; matching without regard to case is left
    // to HandleURLResponse.
    EXPECT_EQ(response.fields[0].first, "content-length");
    // A line that starts with a blank continues the previous field: its leading tab and space
    // shrink to a single space, so "one" and "\t two" join as "one two".
    EXPECT_EQ(response.fields[1].second, "one two");
}

// A 3xx block is passed over only if the reader follows redirects, the block has a Location and
// the status is a redirect. Each of the three readers lacks one of these, 304 being the status
// that doesn't redirect, so their blocks are the final answer.
TEST(StreamingURLResponse, RedirectWithoutFollowingOrLocationIsFinal)
{
    URL::ResponseReader notFollowing(false);
    Feed(notFollowing, {"HTTP/1.1 302 Found", "Location: /x", ""});
    EXPECT_TRUE(notFollowing.HasFinal());
    URL::ResponseReader noLocation(true);
    Feed(noLocation, {"HTTP/1.1 301 Moved", ""});
    EXPECT_TRUE(noLocation.HasFinal());
    URL::ResponseReader notModified(true);
    Feed(notModified, {"HTTP/1.1 304 Not Modified", "Location: /x", ""});
    EXPECT_TRUE(notModified.HasFinal());
}

TEST(StreamingURLResponse, MalformedAndEndlessBlocksAreRefused)
{
    // A block has to open with a status line; a field in its place is malformed at once.
    URL::ResponseReader noStatus(true);
    EXPECT_EQ(Feed(noStatus, {"Content-Length: 1"})[0], Step::kMalformed);
    URL::ResponseReader endless(true);
    Feed(endless, {"HTTP/1.1 200 OK"});
    const std::string field = "X-Fill: " + std::string(4000, 'x');
    Step last = Step::kMore;
    // The loop stops at the first answer other than kMore. 400 lines of 4008 bytes come to about
    // 1.6 million bytes, so the reader's limit on a block must lie below that for the test to
    // pass.
    for (int i = 0; i < 400 && last == Step::kMore; ++i) last = endless.AddLine(field.data(), field.size());
    EXPECT_EQ(last, Step::kMalformed);
}

// The response step alone: which calls each answer gives.
TEST(StreamingURLResponse, HandleGivesTheCallsOfEachAnswer)
{
    using Fields = std::vector<std::pair<Corvalde::STL::String, Corvalde::STL::String>>;
    // goesOn is the return value, true here for 200 and 206, where a body is to follow. calls
    // lists the callback's records in order: the status comes first, then either success with the
    // usable fields or a single completion code.
    struct Case {
        bool isHttp;
        int32_t status;
        Fields fields;
        bool goesOn;
        std::vector<std::string> calls;
    } cases[] = {
        {false, 0, {}, false, {"status=-1", "complete=1"}},
        {true, 206, {{"Content-Length", "100"}, {"Content-Range", "bytes 100-199/1048576"}, {"ETag", "x"},
                     {"LAST-MODIFIED", "Mon"}}, true,
         {"status=206", "success", "content-range=100-199/1048576", "content-length=100", "last-modified"}},
        {true, 200, {{"Content-Range", "bytes 0-1/2"}, {"content-length", "-5"}}, true, {"status=200", "success"}},
        {true, 304, {{"Last-Modified", "Mon"}}, false, {"status=304", "complete=4"}},
        {true, 400, {}, false, {"status=400", "complete=10"}},
        {true, 401, {}, false, {"status=401", "complete=1"}},
        {true, 403, {}, false, {"status=403", "complete=6"}},
        {true, 404, {}, false, {"status=404", "complete=3"}},
        {true, 500, {}, false, {"status=500", "complete=1"}},
        {true, 302, {}, false, {"status=302", "complete=1"}},
        {true, 101, {}, false, {"status=101", "complete=1"}},
    };
    // The 206 case shows that the order of calls is fixed and not that of the fields: the range is
    // reported before the length although it arrived second. The 200 case shows that Content-Range
    // is ignored outside 206, and that an unreadable length such as -5 drops its call without
    // failing the response.
    for (const Case& c : cases) {
        // A fresh recorder for each case keeps the calls of one answer out of the next.
        RecordingCallback callback;
        URL::URLResponse response;
        response.isHttp = c.isHttp;
        response.status = c.status;
        response.fields = c.fields;
        EXPECT_EQ(URL::HandleURLResponse(response, &callback), c.goesOn) << c.status;
        EXPECT_EQ(callback.Calls(), c.calls) << c.status;
    }
}

}  // namespace
}  // namespace StreamingTest
