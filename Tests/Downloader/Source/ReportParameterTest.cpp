/*
 * Checks the usage report made from a run's figures, first its text and then the way it is sent.
 * For the text, each case is described as JSON, handed to a reference program and compared with
 * BuildMessage in hex; further tests pin single fields by hand. Send goes through the object that
 * GetUsageStatsAnnounce returns, which a RecordingUsageStats replaces for as long as it lives.
 * Send borrows that object's texts and must put them back before it unlocks.
 */
#include "ReportParameter.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "DownloaderReference.h"
#include "RecordingUsageStats.h"
#include "TempFolder.h"
#include "UsageStatsAnnounce.h"

namespace Corvalde::Downloader {
namespace {

using Installer::Testing::TempFolder;
using Testing::AskReference;
using Testing::Hex;
using Testing::RecordingUsageStats;

// The samples are kept beside the record because the record itself holds only their minimum and
// maximum, while the reference is given the full list.
struct ReportCase {
    const char* name;
    CReportParameter record;
    std::vector<uint32_t> samples;
};

std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        // Plain char may be signed. Without the cast, bytes from 0x80 up would be negative, pass
        // the < 0x20 test and be escaped as control characters; as it is, they go into the file
        // unchanged.
        const auto b = static_cast<uint8_t>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The description that dlref.py reads for a record.
std::string Describe(const CReportParameter& r, const std::vector<uint32_t>& samples)
{
    std::string json = "{\"appCode\": " + JsonText(r.appCode) + ", \"version\": " + JsonText(r.version) +
                       ", \"locale\": " + JsonText(r.locale) + ", \"device\": " + JsonText(r.device) +
                       ", \"infoHashText\": " + JsonText(r.infoHashText) + ", \"speedSamples\": [";
    for (std::size_t i = 0; i < samples.size(); ++i) json += (i ? ", " : "") + std::to_string(samples[i]);
    json += "]";
    const struct {
        const char* name;
        // Signed, because behindNat and upnpState are -1 until they are set.
        long long value;
    } numbers[] = {
        {"background", r.background}, {"localService", r.localService}, {"maxLocalPeers", r.maxLocalPeers},
        {"behindNat", r.behindNat}, {"upnpState", r.upnpState}, {"brokenPieces", r.brokenPieces},
        {"httpBadPieces", r.httpBadPieces}, {"peerBadPieces", r.peerBadPieces},
        {"streamingBadPieces", r.streamingBadPieces}, {"rechecks", r.rechecks}, {"startTime", r.startTime},
        {"completeTime", r.completeTime}, {"endTime", r.endTime},
    };
    for (const auto& n : numbers) json += ", \"" + std::string(n.name) + "\": " + std::to_string(n.value);
    const struct {
        const char* name;
        // The totals have a list of their own, as a long long cannot hold the upper half of the
        // unsigned 64-bit range.
        uint64_t value;
    } totals[] = {{"uploaded", r.uploaded}, {"downloaded", r.downloaded}, {"downloadedP2P", r.downloadedP2P},
                  {"uploadedFast", r.uploadedFast}, {"downloadedFast", r.downloadedFast},
                  {"downloadedLocal", r.downloadedLocal}, {"uploadedLocal", r.uploadedLocal}};
    for (const auto& t : totals) json += ", \"" + std::string(t.name) + "\": " + std::to_string(t.value);
    return json + "}\n";
}

// The base for the cases: a valid report of 500 seconds that did not complete. startTime must not
// be 0, or Send would refuse the record.
CReportParameter Started()
{
    CReportParameter r;
    r.SetReportInfo("CVIN", "1.2.3", "deDE");
    r.infoHashText = "0123456789ABCDEF0123456789ABCDEF01234567";
    r.startTime = 1000;
    r.endTime = 1500;
    return r;
}

std::vector<ReportCase> Cases()
{
    std::vector<ReportCase> cases;
    // Each case starts from a new Started() record, so a change made for one does not leak into
    // the next.
    auto add = [&](const char* name, auto change, std::vector<uint32_t> samples = {}) {
        ReportCase c{name, Started(), samples};
        change(c.record);
        cases.push_back(c);
    };
    add("plain", [](CReportParameter&) {});
    add("one sample", [](CReportParameter&) {}, {100});
    add("samples 300 then 200", [](CReportParameter&) {}, {300, 200});
    add("sample 0 and the largest", [](CReportParameter&) {}, {0, 0xFFFFFFFFu});
    // Gives 200 seconds from start to completion (1200 - 1000) and 700 from completion to the end
    // (1900 - 1200).
    add("completed", [](CReportParameter& r) {
        r.completeTime = 1200;
        r.endTime = 1900;
    });
    // The value in the name is 3 x 65536 + 6: the rechecks sit above the low 16 bits, and the 6
    // stands for the HTTP and peer kinds together. Those two only mark that bad pieces occurred,
    // since counts of 5 and 1 give the same 6 as 1 and 1 in the test of the figures.
    add("bad 196614", [](CReportParameter& r) {
        r.rechecks = 3;
        r.httpBadPieces = 5;
        r.peerBadPieces = 1;
    });
    add("every bad kind", [](CReportParameter& r) {
        // Needs 17 bits, one more than fit above the low 16 bits of a 32-bit value.
        r.rechecks = 0x1FFFF;
        r.brokenPieces = r.httpBadPieces = r.peerBadPieces = r.streamingBadPieces = 9;
    });
    add("totals past 32 bits", [](CReportParameter& r) {
        r.uploaded = 5000000000ULL;
        r.downloaded = UINT64_MAX / 2;
        r.downloadedP2P = 7;
        r.uploadedFast = 1ULL << 40;
        r.downloadedFast = 3;
        r.downloadedLocal = 4;
        r.uploadedLocal = 1ULL << 33;
    });
    // 10 - 25 would wrap to a huge number in unsigned arithmetic, so the order of the two totals
    // matters to the result.
    add("more from peers than in all", [](CReportParameter& r) {
        r.downloaded = 10;
        r.downloadedP2P = 25;
    });
    add("end before start", [](CReportParameter& r) { r.endTime = 10; });
    add("nat, upnp and local peers", [](CReportParameter& r) {
        r.background = 1;
        r.localService = 1;
        r.maxLocalPeers = 4;
        r.behindNat = 0;
        r.upnpState = 2;
    });
    // The device name comes from a gateway: 40 bytes with blanks,
    // parentheses and a two-byte character across byte 20.
    add("long device", [](CReportParameter& r) { r.device = "Box (R7000) Fibre X\xc3\xa9 wireless gateway!!"; });
    // Eighteen plain bytes put the four-byte character at bytes 19 to 22, across the cut at 20.
    add("device cut before a four-byte character", [](CReportParameter& r) {
        r.device = "0123456789abcdefgh\xf0\x9f\x98\x80tail";
    });
    // No byte here begins a character, so stepping back to a boundary finds none.
    add("device of continuation bytes", [](CReportParameter& r) { r.device = std::string(30, '\x80'); });
    // The literal has 10 bytes; the length of 11 takes in its terminating zero, so the text also
    // contains a zero byte.
    add("device with every kind of byte", [](CReportParameter& r) { r.device = std::string("a,b&c=d%\x01\xff", 11); });
    return cases;
}

TEST(DownloaderReport, MessagesMatchTheReference)
{
    TempFolder folder;
    const std::vector<ReportCase> cases = Cases();
    std::vector<std::vector<std::string>> requests;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string path = folder.Write("case" + std::to_string(i) + ".json", Describe(cases[i].record, cases[i].samples));
        // Answers are matched to cases by index, so the requests must be added in the order of the
        // cases.
        requests.push_back({"report", path});
    }
    const auto answers = AskReference(requests);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A copy, because adding samples changes the record and the cases are const.
        CReportParameter record = cases[i].record;
        for (uint32_t sample : cases[i].samples) record.AddSpeedSample(sample);
        const std::string message = record.BuildMessage();
        // Compared in hex, so that a difference in unprintable bytes can be read in the failure
        // output.
        EXPECT_EQ(std::vector<std::string>{Hex(message)}, answers[i]) << message;
    }
}

TEST(DownloaderReport, TheFiguresOfTheEdgeCases)
{
    CReportParameter r = Started();
    // Without a sample the speed fields are left out altogether instead of being sent as 0.
    EXPECT_EQ(r.BuildMessage().find("mnsp"), std::string::npos);
    r.AddSpeedSample(100);
    EXPECT_NE(r.BuildMessage().find(",mnsp,100,mxsp,100,"), std::string::npos);
    r.AddSpeedSample(300);
    // 200 lies between the two earlier samples and moves neither end.
    r.AddSpeedSample(200);
    EXPECT_NE(r.BuildMessage().find(",mnsp,100,mxsp,300,"), std::string::npos);
    r.rechecks = 3;
    r.httpBadPieces = 1;
    r.peerBadPieces = 1;
    r.completeTime = 1200;
    r.endTime = 1900;
    const std::string message = r.BuildMessage();
    EXPECT_NE(message.find(",bad,196614,td,200,ts,700,ti,0123456789ABCDEF0123456789ABCDEF01234567"), std::string::npos)
        << message;
    // The info hash comes last and its final digit is 7, so nothing may follow it.
    EXPECT_EQ(message.back(), '7');
    r.device = "Box (R7000) Fibre X\xc3\xa9 wireless gateway!!";
    // The two-byte character takes bytes 20 and 21, so the cut at 20 falls back to 19 bytes.
    // Blanks and parentheses are percent-encoded after the cut; encoding first would use up the 20
    // bytes sooner.
    EXPECT_NE(r.BuildMessage().find(",dev,Box%20%28R7000%29%20Fibre%20X,dn,"), std::string::npos);
}

TEST(DownloaderReport, ResetKeepsTheTextsAndStartsTheFiguresAgain)
{
    CReportParameter r = Started();
    r.device = "gateway";
    r.background = 1;
    r.downloaded = 9;
    r.behindNat = 1;
    r.AddSpeedSample(5);
    r.Reset();
    EXPECT_EQ(r.infoSet, 1);
    EXPECT_EQ(r.appCode, "CVIN");
    EXPECT_EQ(r.device, "gateway");
    EXPECT_EQ(r.infoHashText, "0123456789ABCDEF0123456789ABCDEF01234567");
    // Kept like the texts, although it is a number.
    EXPECT_EQ(r.background, 1);
    EXPECT_EQ(r.downloaded, 0u);
    EXPECT_EQ(r.behindNat, -1);
    EXPECT_EQ(r.upnpState, -1);
    EXPECT_EQ(r.minSpeed, CReportParameter::kNoSpeedSample);
    EXPECT_EQ(r.maxSpeed, 0u);
    // Back at 0, so Send refuses the record until a new run sets a start time.
    EXPECT_EQ(r.startTime, 0u);
    CReportParameter fresh;
    EXPECT_EQ(fresh.infoSet, 0);
    EXPECT_EQ(fresh.background, 0);
    EXPECT_EQ(fresh.minSpeed, CReportParameter::kNoSpeedSample);
}

TEST(DownloaderReport, SendBorrowsTheAnnounceTextsUnderItsLock)
{
    RecordingUsageStats announce("ENGN", "9.9", "enUS");
    CReportParameter r = Started();
    EXPECT_TRUE(r.Send());
    const std::string message = r.BuildMessage();
    // The whole exchange lies between one Lock and one Unlock, so no other user of the lock sees
    // the borrowed texts. Reading the old texts comes before the first Set call, which would
    // overwrite them, and the announce URL is cleared after both the borrowing and the restoring.
    EXPECT_EQ(announce.Calls(), (std::vector<std::string>{
                                    "Lock", "GetAppCode", "GetVersion", "GetLocale", "SetAppCode(CVIN)",
                                    "SetVersion(1.2.3)", "ClearAnnounceUrl", "SetLocale(deDE)",
                                    "SendMessage(" + message + ")", "SetAppCode(ENGN)", "SetVersion(9.9)",
                                    "ClearAnnounceUrl", "SetLocale(enUS)", "Unlock"}));
    const auto sent = announce.Messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].locked);
    EXPECT_EQ(sent[0].appCode, "CVIN");
    EXPECT_EQ(sent[0].locale, "deDE");
    EXPECT_EQ(announce.LockDepth(), 0);
    EXPECT_EQ(announce.AppCode(), "ENGN");
}

TEST(DownloaderReport, NothingIsSentForARunThatNeverStartedOrHasNoTexts)
{
    RecordingUsageStats announce("ENGN", "9.9", "enUS");
    CReportParameter neverStarted = Started();
    neverStarted.startTime = 0;
    EXPECT_FALSE(neverStarted.Send());
    CReportParameter noTexts;
    noTexts.startTime = 1000;
    EXPECT_FALSE(noTexts.Send());
    // Both refusals come before the announce object is touched, so not even Lock is recorded.
    EXPECT_TRUE(announce.Calls().empty());
}

TEST(DownloaderReport, TheStandInKeepsItsTextsAndSendsNothing)
{
    UsageStatsAnnounce& standIn = GetUsageStatsAnnounce();
    standIn.SetAppCode("APP");
    standIn.SetLocale("frFR");
    // True although SendMessage of this default object returns false: the result tells that the
    // report was handed over, not that it was delivered.
    EXPECT_TRUE(Started().Send());
    EXPECT_EQ(standIn.GetAppCode(), "APP");
    EXPECT_EQ(standIn.GetLocale(), "frFR");
    EXPECT_FALSE(standIn.SendMessage("x"));
    {
        // The inner scope ends the recorder's life, after which the accessor must return the
        // earlier object again.
        RecordingUsageStats recording;
        EXPECT_EQ(&GetUsageStatsAnnounce(), &recording);
    }
    EXPECT_EQ(&GetUsageStatsAnnounce(), &standIn);
}

TEST(DownloaderReport, CutsOnCharacterBoundaries)
{
    // A limit inside a character moves back to its start: at 4, the two-byte character after "abc"
    // is dropped whole, while at 5 it just fits. With continuation bytes alone there is no start
    // to go back to, and the text is cut at the limit itself.
    EXPECT_EQ(CutOnCharacterBoundary("short", 20), "short");
    EXPECT_EQ(CutOnCharacterBoundary("abc\xc3\xa9", 4), "abc");
    EXPECT_EQ(CutOnCharacterBoundary("abc\xc3\xa9z", 5), "abc\xc3\xa9");
    EXPECT_EQ(CutOnCharacterBoundary("a\xe2\x82\xac", 3), "a");
    EXPECT_EQ(CutOnCharacterBoundary(std::string(8, '\x80'), 4), std::string(4, '\x80'));
}

}  // namespace
}  // namespace Corvalde::Downloader
