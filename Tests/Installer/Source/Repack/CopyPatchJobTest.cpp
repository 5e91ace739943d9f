// The copy-patch job on real archive members: the first piece decides
// what the item is before it is opened, a COPY payload loses exactly its
// header and keeps exactly its target size, data that is no patch goes
// whole, and every transform that cannot be streamed fails before
// anything is opened.
#include "Repack/CopyPatchJob.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallProgress.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "PatchBytes.h"
#include "Repack/HQFileJobData.h"
#include "RepackJobFixture.h"
#include "StreamingJobFixture.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;
using Calls = std::vector<std::string>;
using ScriptedCopyPatchJob = ScriptedStreamingJob<CopyPatchJob>;

// The job reads its input in pieces of this size, 10485760 bytes, and the sizes expected below are
// worked out from it.
constexpr uint32_t kPiece = CopyPatchJob::kPieceSize;
// The bytes in front of a V2 payload: 16, then a part of 40, then one of 12 whose last four are
// the tag. The sum is 68.
constexpr uint32_t kHeader = 16 + 40 + 12;

// Overwrites the four tag bytes in place. The length stays the same, so everything behind the tag
// keeps its offset.
std::string WithTag(std::string patch, uint32_t tag)
{
    patch.replace(16 + 40 + 8, 4, LE32(tag));
    return patch;
}

class CopyPatchJobTest : public StreamingJobTest {
protected:
    // Fills one archive with eleven members: five that give a good item and six that are refused
    // or aborted. The strings used here are default member initializers, so they are ready before
    // this body runs.
    CopyPatchJobTest()
    {
        Global::InstallerLocalization().Set("ErrorApplyingPatch%s", "Error applying patch %s.");
        // longer.ptch carries all 3000 bytes but states a target size of 1000 and the digest of
        // the first 1000. The expected item is TestText(1000), which relies on that being the
        // start of TestText(3000).
        const std::string longer = TestText(3000);
        const std::string bsdp = V2Patch(old, text, "BSDP", DiffOf(old, text));
        std::string damaged = V2Patch("", text, "COPY", text);
        // Replaces the middle four of the 12 bytes in front of the payload, while the tag behind
        // them still says COPY. The job then finds no transform chunk.
        damaged.replace(16 + 40 + 4, 4, LE32(8));
        std::string wrongDigest = V2Patch("", text, "COPY", text);
        // Flips one bit in the last 16 bytes of the 40-byte part. Sizes and payload stay right, so
        // the fault shows up only when the digest of the written bytes is compared.
        wrongDigest[16 + 8 + 16 + 3] ^= 0x20;
        OpenArchive({{"P\\big.ptch", V2Patch("", big, "COPY", big), false},
                     {"P\\legacy.ptch", LegacyPatch(1, "", uint32_t(text.size()), text), true},
                     {"P\\plain.bin", plain, true},
                     {"P\\longer.ptch",
                      V2Patch(0, MD5Of(""), 1000, MD5Of(longer.substr(0, 1000)), "COPY", longer), true},
                     {"P\\zero.ptch", V2Patch("", "", "COPY", ""), true},
                     {"P\\bsdp.ptch", bsdp, true},
                     {"P\\unknown.ptch", WithTag(bsdp, 0x84030201u), true},
                     {"P\\short.ptch", V2Patch(0, MD5Of(""), 5000, MD5Of(""), "COPY", text.substr(0, 100)), true},
                     {"P\\short-legacy.ptch", LegacyPatch(1, "", 5000, text.substr(0, 100)), true},
                     {"P\\damaged.ptch", damaged, true},
                     {"P\\digest.ptch", wrongDigest, true}});
    }

    // Output name, source name and options are fixed, so the tests can expect the same strings for
    // each member. Reads beyond the end of the script are real ones, and an empty script therefore
    // gives an undisturbed run.
    RefPtr<ScriptedCopyPatchJob> Job(StreamTarget& target, const char* member, std::deque<Read> script = {})
    {
        return WithMember(RefPtr<ScriptedCopyPatchJob>(new ScriptedCopyPatchJob(
                              &target, "Out\\item.bin", "Old\\item.bin", "type_and_creator/TEXTttxt", 0)),
                          member, std::move(script));
    }

    // 100 bytes more than one piece, so that with its header the member takes exactly two reads.
    std::string big = TestNoise(kPiece + 100, 5);
    std::string old = TestText(4000);
    std::string text = "new " + TestText(6000);
    std::string plain = TestText(5000);
};

// For big.ptch the first read gives 10485760 bytes, and without the 68 of the header 10485692 are
// written. The second read gives the other 168. Together that is 10485860, the length announced at
// the Open.
TEST_F(CopyPatchJobTest, TheItemIsThePayloadOfItsTargetSizeOrTheWholeData)
{
    struct Case {
        const char* member;
        std::string bytes;
        Calls calls;
    };
    const Case cases[] = {
        // The first piece loses exactly the header; the next is whole.
        {"P\\big.ptch", big, {"Open Out\\item.bin 10485860 0", "Write 10485692", "Write 168", "Close"}},
        {"P\\legacy.ptch", text, {"Open Out\\item.bin 6004 0", "Write 6004", "Close"}},
        {"P\\plain.bin", plain, {"Open Out\\item.bin 5000 0", "Write 5000", "Close"}},
        // Only the target size of a longer payload is the new file.
        {"P\\longer.ptch", TestText(1000), {"Open Out\\item.bin 1000 0", "Write 1000", "Close"}},
        {"P\\zero.ptch", "", {"Open Out\\item.bin 0 0", "Close"}},
    };
    for (const Case& c : cases) {
        StreamTarget target;
        RefPtr<ScriptedCopyPatchJob> job = Job(target, c.member);
        EXPECT_TRUE(job->Execute()) << c.member;
        EXPECT_EQ(target.calls, c.calls) << c.member;
        EXPECT_TRUE(target.all == c.bytes) << c.member;
        EXPECT_EQ(target.sourceName, "Old\\item.bin") << "a fork target finds its fork by the source name";
        EXPECT_EQ(target.openOptions, "type_and_creator/TEXTttxt");
        EXPECT_EQ(target.openHandles, 0);
        for (const InstallerStatus& status : TakeStatuses()) ADD_FAILURE() << c.member << ": " << Text(status.message);
    }
    // Checked after all the cases, so none of the five jobs may have added to the weight.
    EXPECT_EQ(GetInstallProgress().GetWeight(), 0.0f) << "the job takes no progress step";
}

// A patch that cannot be streamed is refused before anything is opened;
// one whose new file turns out wrong is aborted. Each is reported once.
TEST_F(CopyPatchJobTest, WhatCannotBeStreamedIsRefusedAndAWrongResultAborted)
{
    // The message names the output item and not the patch member it was read from.
    const std::string prefix = "Error applying patch Out\\item.bin. ";
    const std::string pieces = "cannot be applied in pieces.) Call support. (CopyPatchJob::Execute)";
    const std::string shorter = "(Patch payload is shorter than its target.) Call support. (NXUpdate::PTCApply)";
    struct Case {
        const char* member;
        Calls calls;
        std::string text;
    };
    const Case cases[] = {
        {"P\\bsdp.ptch", {}, prefix + "(Patch type 1346655042 " + pieces},
        {"P\\unknown.ptch", {}, prefix + "(Patch type -2080177663 " + pieces},
        {"P\\short.ptch", {}, prefix + shorter},
        {"P\\short-legacy.ptch", {}, prefix + shorter},
        {"P\\damaged.ptch",
         {},
         prefix + "(New style patch - couldn't find transform chunk) Call support. (CopyPatchJob::Execute)"},
        {"P\\digest.ptch", {"Open Out\\item.bin 6004 0", "Write 6004", "Abort"}, prefix + "(MD5 mismatch: expected 0x"},
    };
    for (const Case& c : cases) {
        StreamTarget target;
        RefPtr<ScriptedCopyPatchJob> job = Job(target, c.member);
        EXPECT_FALSE(job->Execute()) << c.member;
        // An empty list of calls means that the target was not even asked to open, so there is
        // nothing to abort either.
        EXPECT_EQ(target.calls, c.calls) << c.member;
        EXPECT_EQ(target.openHandles, 0);
        const std::vector<InstallerStatus> statuses = TakeStatuses();
        ASSERT_EQ(statuses.size(), 1u) << c.member;
        EXPECT_EQ(statuses[0].code, kResultError);
        // Only the start is compared, because the digest message goes on with values that the
        // table does not spell out.
        EXPECT_EQ(Text(statuses[0].message).substr(0, c.text.size()), c.text) << Text(statuses[0].message);
    }
}

// The streaming rules of the pass-through job hold here too, with the
// first piece read before the Open.
TEST_F(CopyPatchJobTest, AnythingButACompleteCopyIsAborted)
{
    const InstallerResult good;
    const InstallerResult warned{kResultWarning, STL::String("warned")};
    const InstallerResult failed{kResultError, STL::String("failed")};
    const std::string open = "Open Out\\item.bin 10485860 0";
    struct Case {
        const char* what;
        InstallerResult open;
        InstallerResult write;
        InstallerResult close;
        std::deque<Read> script;
        Calls calls;
        int32_t code;
        const char* text;
        // How often the job asked for data. In the first case it is 1 although nothing was
        // written, because the first piece is read before the Open.
        std::size_t reads;
    };
    const Case cases[] = {
        {"open warned with the item open", warned, good, good, {}, {open, "Abort"}, 2, "warned", 1},
        {"write failed", good, failed, good, {}, {open, "Write 10485692", "Abort"}, 3, "failed", 1},
        {"close failed", good, good, failed, {}, {open, "Write 10485692", "Write 168", "Close"}, 3, "failed", 2},
        // The payload ends before its target size.
        {"stream ends early", good, good, good, {Read::kReal, Read::kNothing, Read::kNothing, Read::kNothing},
         {open, "Write 10485692", "Abort"}, 3, "Call support. (CopyPatchJob::Execute)", 4},
        {"the first read keeps failing", good, good, good, {Read::kFail, Read::kFail, Read::kFail}, {}, 3,
         "Call support. (CopyPatchJob::Execute)", 3},
        {"the first read fails once", good, good, good, {Read::kFail},
         {open, "Write 10485692", "Write 168", "Close"}, 0, "", 3},
    };
    for (const Case& c : cases) {
        StreamTarget target;
        target.openResult = c.open;
        target.writeResult = c.write;
        target.closeResult = c.close;
        RefPtr<ScriptedCopyPatchJob> job = Job(target, "P\\big.ptch", c.script);
        EXPECT_EQ(job->Execute(), c.code == 0) << c.what;
        EXPECT_EQ(target.calls, c.calls) << c.what;
        EXPECT_EQ(job->asked.size(), c.reads) << c.what;
        EXPECT_EQ(target.openHandles, 0) << c.what << ": no item stays open";
        const std::vector<InstallerStatus> statuses = TakeStatuses();
        if (c.code == 0) {
            EXPECT_TRUE(statuses.empty()) << c.what;
            EXPECT_TRUE(target.all == big);
            continue;
        }
        ASSERT_EQ(statuses.size(), 1u) << c.what;
        EXPECT_EQ(statuses[0].code, c.code) << c.what;
        EXPECT_NE(Text(statuses[0].message).find(c.text), std::string::npos) << c.what << ": "
                                                                               << Text(statuses[0].message);
    }
}

TEST_F(CopyPatchJobTest, ADecodedSizeOf4GiBFailsBeforeAnythingIsRead)
{
    StreamTarget target;
    RefPtr<ScriptedCopyPatchJob> job = Job(target, "P\\plain.bin");
    // The size is changed in the open handle's own record, which spares the test a huge member. 1
    // << 32 is one more than the largest 32-bit length.
    IOUnitBlockRecord(static_cast<HQFileJobData*>(job->GetInput(0))->GetHandle())->fileSize = 1ull << 32;
    EXPECT_FALSE(job->Execute());
    EXPECT_TRUE(target.calls.empty());
    // The refusal comes from the recorded size alone, with neither a read nor an Open before it.
    EXPECT_TRUE(job->asked.empty());
    const std::vector<InstallerStatus> statuses = TakeStatuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(Text(statuses[0].message), "File P/plain.bin is over 4 GB. Call support. (CopyPatchJob::Execute)");
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
