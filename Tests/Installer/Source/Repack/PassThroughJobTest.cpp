// The pass-through job on real archive members: pieces of 10 MiB, the
// item opened as an in-memory chain opens it, and every outcome of Open,
// the reads, the writes and Close leaving the item closed or aborted once.
#include "Repack/PassThroughJob.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallProgress.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Quarry/QFileRead.h"
#include "RepackJobFixture.h"
#include "StreamingJobFixture.h"
#include "Repack/HQFileJobData.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

// 10 * 1024 * 1024 = 10485760 bytes, the number that the expected Write calls spell out.
constexpr uint32_t kPiece = PassThroughJob::kPieceSize;

using ScriptedPassThroughJob = ScriptedStreamingJob<PassThroughJob>;

class PassThroughJobTest : public StreamingJobTest {
protected:
    // The contents are declared further down, but their initializers run before this body, so the
    // strings are ready when the archive is made from them.
    PassThroughJobTest()
    {
        OpenArchive({{"Data\\exact.bin", exact, false},
                     {"Data\\over.bin", over, false},
                     {"Data\\text.txt", text, true},
                     {"Data\\empty.txt", "", true}});
    }

    // The job keeps a plain pointer to the target, so the target must outlive it. The script
    // replaces the outcome of the first reads, one entry for each; with no script the reads are
    // real.
    RefPtr<ScriptedPassThroughJob> Job(StreamTarget& target, const char* member, std::deque<Read> script = {})
    {
        return WithMember(RefPtr<ScriptedPassThroughJob>(new ScriptedPassThroughJob(
                              &target, "Out\\item.bin", member, "type_and_creator/TEXTttxt", 0.5f, 0)),
                          member, std::move(script));
    }

    // Exactly one piece, and one byte more than a piece: the two sides of the point where a second
    // write becomes necessary.
    std::string exact = TestNoise(kPiece, 7);
    std::string over = TestNoise(kPiece + 1, 9);
    std::string text = TestText(300000);
};

TEST_F(PassThroughJobTest, CopiesInPiecesWithTheSourceNameAndOptions)
{
    struct Case {
        const char* member;
        const std::string* bytes;
        std::vector<std::string> calls;
    };
    // The cases hold pointers to their bytes, so the empty content needs a string that lives as
    // long as they do.
    const std::string empty;
    // The second item has 10485761 bytes and so takes a full write and one of a single byte. The
    // last one is opened and closed without a write, so that an empty file is still made.
    const Case cases[] = {
        {"Data\\exact.bin", &exact, {"Open Out\\item.bin 10485760 0", "Write 10485760", "Close"}},
        {"Data\\over.bin", &over, {"Open Out\\item.bin 10485761 0", "Write 10485760", "Write 1", "Close"}},
        {"Data\\text.txt", &text, {"Open Out\\item.bin 300000 0", "Write 300000", "Close"}},
        {"Data\\empty.txt", &empty, {"Open Out\\item.bin 0 0", "Close"}},
    };
    for (const Case& c : cases) {
        StreamTarget target;
        RefPtr<ScriptedPassThroughJob> job = Job(target, c.member);
        EXPECT_TRUE(job->Execute()) << c.member;
        EXPECT_EQ(target.calls, c.calls) << c.member;
        EXPECT_TRUE(target.all == *c.bytes) << c.member << ": the decoded bytes, whole";
        EXPECT_EQ(target.sourceName, c.member) << "a fork target finds its fork by the source name";
        EXPECT_EQ(target.openOptions, "type_and_creator/TEXTttxt");
        EXPECT_EQ(target.openHandles, 0);
        EXPECT_TRUE(TakeStatuses().empty()) << c.member;
    }
    // Four items with a weight of 0.5 each.
    EXPECT_EQ(GetInstallProgress().GetWeight(), 2.0f) << "one step per item";
}

// Every outcome leaves the item closed (a complete copy) or aborted
// (anything less), once, and reports at most one status.
TEST_F(PassThroughJobTest, AnythingButACompleteCopyIsAborted)
{
    using Calls = std::vector<std::string>;
    const InstallerResult good;
    const InstallerResult warned{kResultWarning, STL::String("warned")};
    const InstallerResult failed{kResultError, STL::String("failed")};
    const std::string open = "Open Out\\item.bin 10485761 0";
    struct Case {
        const char* what;
        InstallerResult open;
        // An Open can report a warning or an error and still hand out an item; that item must then
        // be aborted. Without a handle there is nothing to abort.
        bool openMakesHandle;
        InstallerResult write;
        InstallerResult close;
        std::deque<Read> script;
        Calls calls;
        int32_t code;  // of the one status; 0: none
        const char* text;
    };
    // A warning stops the copy when it comes from Open but not when it comes from Write. The two
    // scripted rows use up the tries with three failures each; the first of them has one good
    // piece before that, so a write comes before the Abort.
    const Case cases[] = {
        {"open warned with the item open", warned, true, good, good, {}, {open, "Abort"}, 2, "warned"},
        {"open failed with the item open", failed, true, good, good, {}, {open, "Abort"}, 3, "failed"},
        {"open failed", failed, false, good, good, {}, {open}, 3, "failed"},
        {"write warned", good, true, warned, good, {}, {open, "Write 10485760", "Write 1", "Close"}, 0, ""},
        {"write failed", good, true, failed, good, {}, {open, "Write 10485760", "Abort"}, 3, "failed"},
        {"close failed", good, true, good, failed, {}, {open, "Write 10485760", "Write 1", "Close"}, 3, "failed"},
        {"stream ends early", good, true, good, good, {Read::kReal, Read::kNothing, Read::kNothing, Read::kNothing},
         {open, "Write 10485760", "Abort"}, 3, "(PassThroughJob::Execute)"},
        {"reads keep failing", good, true, good, good, {Read::kFail, Read::kFail, Read::kFail}, {open, "Abort"}, 3,
         "Call support. (PassThroughJob::Execute)"},
    };
    for (const Case& c : cases) {
        StreamTarget target;
        target.openResult = c.open;
        target.openMakesHandle = c.openMakesHandle;
        target.writeResult = c.write;
        target.closeResult = c.close;
        // The weight adds up over jobs, so each case has to start from zero.
        GetInstallProgress().Reset();
        RefPtr<ScriptedPassThroughJob> job = Job(target, "Data\\over.bin", c.script);
        EXPECT_EQ(job->Execute(), c.code == 0) << c.what;
        EXPECT_EQ(target.calls, c.calls) << c.what;
        EXPECT_EQ(GetInstallProgress().GetWeight(), c.open.code > kResultMessage ? 0.0f : 0.5f)
            << c.what << ": an opened item moves the progress whatever the outcome";
        EXPECT_EQ(target.openHandles, 0) << c.what << ": no item stays open";
        const std::vector<InstallerStatus> statuses = TakeStatuses();
        if (c.code == 0) {
            EXPECT_TRUE(statuses.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(statuses.size(), 1u) << c.what;
        EXPECT_EQ(statuses[0].code, c.code) << c.what;
        // Only a part is compared, because the message of a failed read has more in front of it.
        EXPECT_NE(Text(statuses[0].message).find(c.text), std::string::npos) << c.what << ": "
                                                                               << Text(statuses[0].message);
        if (c.open.code > kResultMessage) {
            EXPECT_TRUE(job->asked.empty()) << c.what << ": nothing is read after a refused Open";
        }
    }
}

// Failures are counted, not reads: the first is retried at once, the
// second leaves the retry line; the copy goes on where it stopped.
TEST_F(PassThroughJobTest, FailedReadsAreRetriedWhereTheyStopped)
{
    struct Case {
        std::deque<Read> script;
        int retryLines;
    };
    // A read that gives nothing before the end counts as a failure too. In the last row the good
    // read in between does not reset the count, so the empty read is the second failure and leaves
    // one line.
    const Case cases[] = {
        {{Read::kFail}, 0},
        {{Read::kReal, Read::kNothing}, 0},
        {{Read::kFail, Read::kReal, Read::kNothing}, 1},
    };
    for (const Case& c : cases) {
        // The log is shared, and the lines are counted for each case alone.
        GetHtmlInstallLog().Clear();
        StreamTarget target;
        RefPtr<ScriptedPassThroughJob> job = Job(target, "Data\\over.bin", c.script);
        EXPECT_TRUE(job->Execute());
        // Equal bytes prove that a retry neither skips a piece nor writes one twice.
        EXPECT_TRUE(target.all == over);
        EXPECT_EQ(target.calls.back(), "Close");
        EXPECT_TRUE(TakeStatuses().empty());
        const std::string log = Text(GetHtmlInstallLog().GetEntryText());
        EXPECT_EQ(CountOf(log, "Error encountered. Retrying: Media error "), c.retryLines) << log;
    }
}

TEST_F(PassThroughJobTest, ADecodedSizeOf4GiBFailsBeforeTheOpen)
{
    StreamTarget target;
    RefPtr<ScriptedPassThroughJob> job = Job(target, "Data\\text.txt");
    // The size is changed in the record of the open archive file, so no member of 4 GiB is needed.
    // 1 << 32 is 4294967296, one more than 32 bits can hold.
    IOUnitBlockRecord(static_cast<HQFileJobData*>(job->GetInput(0))->GetHandle())->fileSize = 1ull << 32;
    EXPECT_FALSE(job->Execute());
    // The size is refused before the target is asked for anything, so there is no item to abort.
    EXPECT_TRUE(target.calls.empty());
    const std::vector<InstallerStatus> statuses = TakeStatuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(Text(statuses[0].message),
              "File Data/text.txt is over 4 GB. Call support. (PassThroughJob::Execute)");
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
