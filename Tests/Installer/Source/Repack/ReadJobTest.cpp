// The read and decompress jobs on real archives: stored bytes, decoding,
// sizes checked before anything is allocated, and media errors from the
// fault layer.
#include "Repack/ReadJob.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "Engine/ApplicationServices.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Support/FaultLayer.h"
#include "Quarry/QFileRead.h"
#include "RepackJobFixture.h"
#include "Repack/DecompressJob.h"
#include "Repack/HQFileJobData.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

// Passed first to every fault set in this file, so short, failing and corrupted reads all hit the
// same kind of call. The name given last narrows a fault to one file, so other files are not
// affected.
constexpr uint32_t kReadAt = 84;
constexpr uint32_t kEndOfFile = 7;

// Counts occurrences from left to right. The search resumes one character after the last match,
// not after its end, so overlapping matches count too: "aa" is found twice in "aaa". Tests use it
// to prove that a retry line was logged exactly once, which a plain find could not show.
int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Each test gets a fresh archive in its own temporary folder, opened once and shared by all
// handles the test makes. The four members cover a compressed file, a stored one, an empty one and
// a larger compressed one.
class ReadJobArchive : public RepackJobFixture {
protected:
    // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow. The member initialisers have already run here, so text and noise
    // hold their data before the archive is written.
    ReadJobArchive()
    {
        path = folder.File("source.qpk");
        EXPECT_TRUE(WriteTestArchive(path, {{"text.txt", text, true},
                                            {"plain.bin", noise, false},
                                            {"empty.txt", "", true},
                                            {"big.txt", TestText(100000), true}}));
        EXPECT_EQ(archive.OpenFromFile(path.c_str(), 2000, 0).code, 0);
    }
    ~ReadJobArchive() override
    {
        // Faults go first, so that none still set for source.qpk can hit the calls that close the
        // archive.
        Corvalde::Test::FaultLayer::Reset();
        archive.Close();
    }

    // Opens a member into the handle slot of a new job input. The stored side of a chain uses
    // flags 0x400 and the decoded side uses flags 0 with detached set. A failed open is recorded
    // as a test failure, but the data is still returned with whatever its slot holds.
    RefPtr<HQFileJobData> Open(const char* name, uint32_t flags, bool detached = false)
    {
        RefPtr<HQFileJobData> data(new HQFileJobData);
        const InstallerResult opened =
            detached ? QPKFile::OpenFromArchiveDetached(name, ContentDigest{}, archive.GetHandle(), flags,
                                                        data->GetHandleSlot())
                     : QPKFile::OpenFromArchive(name, ContentDigest{}, archive.GetHandle(), flags, data->GetHandleSlot());
        EXPECT_EQ(opened.code, 0) << Text(opened.message);
        return data;
    }
    // read (and decompress when asked) into a capture; the statuses.
    std::vector<InstallerStatus> Run(const char* name, bool decompress, CaptureJob& capture,
                                     RefPtr<HQFileJobData> stored = {}, RefPtr<HQFileJobData> decoded = {})
    {
        // Inputs that the caller passes are used as they are. Tests with faults open theirs
        // beforehand, because an open made here would already run under the fault.
        if (!stored) stored = Open(name, 0x400);
        RefPtr<Jobs::Job> read(new ReadJob(0));
        read->SetInput(0, stored.Get());
        std::vector<std::pair<RefPtr<Jobs::Job>, int32_t>> chain{{read, 0}};
        if (decompress) {
            if (!decoded) decoded = Open(name, 0, true);
            RefPtr<Jobs::Job> decode(new DecompressJob(0));
            decode->SetInput(0, decoded.Get());
            // The decode job takes two inputs: slot 0 is the decoded file's handle, set directly,
            // and slot 1 is the buffer that the read job puts out.
            chain.push_back({decode, 1});
        }
        // The chain takes only a reference of its own to the capture. The caller must hold a
        // RefPtr as well, or the job would be gone before its bytes can be checked.
        chain.push_back({RefPtr<Jobs::Job>(&capture), 0});
        EXPECT_TRUE(SubmitChain(chain));
        RunDry();
        // Taking the statuses empties the queue, so a second Run in the same test returns only its
        // own.
        return TakeStatuses();
    }

    // Declared first and therefore destroyed last, after the archive object that has a file open
    // inside it.
    TempFolder folder;
    std::string path;
    std::string text = TestText(20000);
    std::string noise = TestNoise(5000);
    QPKArchive archive;
};

TEST_F(ReadJobArchive, StoredBytesPassOnAndDecodeToTheFullSize)
{
    RefPtr<CaptureJob> plain(new CaptureJob);
    EXPECT_TRUE(Run("plain.bin", false, *plain).empty());
    EXPECT_TRUE(plain->bytes == noise) << "an uncompressed member's stored bytes are its data";
    EXPECT_EQ(plain->handle, nullptr);

    RefPtr<CaptureJob> stored(new CaptureJob);
    EXPECT_TRUE(Run("text.txt", false, *stored).empty());
    EXPECT_LT(stored->bytes.size(), text.size());
    // Being shorter is not enough, since a cut-off plain read would be shorter too. Differing from
    // the start of the text shows that these are the encoded bytes.
    EXPECT_NE(stored->bytes, text.substr(0, stored->bytes.size()));

    RefPtr<CaptureJob> decoded(new CaptureJob);
    EXPECT_TRUE(Run("text.txt", true, *decoded).empty());
    EXPECT_EQ(decoded->bytes, text);

    RefPtr<CaptureJob> empty(new CaptureJob);
    EXPECT_TRUE(Run("empty.txt", false, *empty).empty());
    // The next stage must still run for an empty member; a read job that put out nothing would
    // leave the capture untouched.
    EXPECT_TRUE(empty->ran);
    EXPECT_FALSE(empty->hadArray) << "size 0 has no byte array";
    EXPECT_TRUE(GetHtmlInstallLog().IsEmpty());
}

// A short read that the file layer reports as a success, as at the end
// of a file that shrank, is a failed read: retried once with the retry
// line, and its uninitialised tail is never passed on. (The archive
// library turns a short read of an archive into a failure itself.)
TEST_F(ReadJobArchive, ShortReadIsRetriedAndNeverPassedOn)
{
    const std::string loose = folder.Write("loose.bin", noise);
    RefPtr<HQFileJobData> stored(new HQFileJobData);
    ASSERT_TRUE(QFileOpenIOUnit(loose.c_str(), 0x1005, stored->GetHandleSlot()));
    Corvalde::Test::FaultScope faults;
    Corvalde::Test::FaultLayer::ShortTransfer(kReadAt, 1, 100, kEndOfFile, "loose.bin");
    RefPtr<CaptureJob> capture(new CaptureJob);
    // The empty name is never opened, because the stored input is given and no decoding is asked
    // for.
    EXPECT_TRUE(Run("", false, *capture, stored).empty());
    // All 5000 bytes must match, so the second read has to fill the whole buffer and not just the
    // part after the short one.
    EXPECT_TRUE(capture->bytes == noise);
    const std::string log = Text(GetHtmlInstallLog().GetEntryText());
    EXPECT_EQ(CountOf(log, "Error encountered. Retrying: Media error "), 1) << log;
    EXPECT_NE(log.find("loose.bin"), std::string::npos) << log;
}

TEST_F(ReadJobArchive, ReadsThatKeepFailingEndWithOneMediaError)
{
    // Both handles are opened before the fault is set, so that the first failing read is the one
    // made by the read job.
    RefPtr<HQFileJobData> stored = Open("text.txt", 0x400);
    RefPtr<HQFileJobData> decoded = Open("text.txt", 0, true);
    Corvalde::Test::FaultScope faults;
    Corvalde::Test::FaultLayer::FailFrom(kReadAt, 1, 8, "source.qpk");
    std::atomic<int> runs{0};
    RefPtr<CaptureJob> capture(new CaptureJob(&runs));
    const std::vector<InstallerStatus> statuses = Run("text.txt", true, *capture, stored, decoded);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].code, kResultError);
    const std::string message = Text(statuses[0].message);
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the message begins with the text.
    EXPECT_EQ(message.rfind("Media error ", 0), 0u) << message;
    EXPECT_NE(message.find("text.txt"), std::string::npos);
    EXPECT_NE(message.find("Call support. (ReadJob::Execute)"), std::string::npos) << message;
    // A failed read puts out no buffer, so the stage behind it must not run at all.
    EXPECT_EQ(runs.load(), 0);
    // Two reads: without product data the media step gives up at once.
    EXPECT_EQ(CountOf(Text(GetHtmlInstallLog().GetEntryText()), "Error encountered. Retrying:"), 1);
    EXPECT_EQ(bridge.CountCalls("RequestDisc"), 0u);
}

TEST_F(ReadJobArchive, StopBeforeTheSecondReadReportsTheFirstError)
{
    RefPtr<HQFileJobData> stored = Open("plain.bin", 0x400);
    Corvalde::Test::FaultScope faults;
    Corvalde::Test::FaultLayer::FailFrom(kReadAt, 1, 8, "source.qpk");
    // The stop is already set when the chain is submitted, yet the failed read must still come out
    // as one error that names the file. The empty log below shows that no retry was begun.
    InstallerEngine::RequestStop();
    RefPtr<CaptureJob> capture(new CaptureJob);
    const std::vector<InstallerStatus> statuses = Run("plain.bin", false, *capture, stored);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].code, kResultError);
    EXPECT_NE(Text(statuses[0].message).find("plain.bin"), std::string::npos);
    EXPECT_FALSE(capture->ran);
    EXPECT_TRUE(GetHtmlInstallLog().IsEmpty());
}

// The installer's data disc is asked for when its volume is missing; a
// supplied disc reopens the archive and reads again, a cancel gives up.
TEST_F(ReadJobArchive, MissingDataDiscIsRequestedUntilTheUserCancels)
{
    Global::InstallerProductData().Set("MacOS_InstallerData", "Product Disc:PRODDISC1:Data\\z.qpk");
    // Only one answer is queued. The first request gets the folder, and the second finds no answer
    // left, which counts as the cancel.
    bridge.QueueDiscAnswer(folder.Path());
    RefPtr<HQFileJobData> stored = Open("plain.bin", 0x400);
    Corvalde::Test::FaultScope faults;
    Corvalde::Test::FaultLayer::FailFrom(kReadAt, 1, 8, "source.qpk");
    RefPtr<CaptureJob> capture(new CaptureJob);
    const std::vector<InstallerStatus> statuses = Run("plain.bin", false, *capture, stored);
    // The fixture's destructor does not reset the product data. It is done before the ASSERT
    // below, which would leave the test early and let the entry reach later tests.
    Global::InstallerProductData().Reset();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(Text(statuses[0].message).find("(ReadJob::Execute)"), std::string::npos);
    const std::vector<BridgeCall> calls = bridge.Calls();
    std::vector<std::vector<std::string>> requests;
    for (const BridgeCall& call : calls)
        if (call.name == "RequestDisc") requests.push_back(call.texts);
    // The product data reads label, volume, path, split at the colons, while the request passes
    // volume, path, label.
    const std::vector<std::string> expected{"PRODDISC1", "Data\\z.qpk", "Product Disc"};
    EXPECT_EQ(requests, (std::vector<std::vector<std::string>>{expected, expected}));
    EXPECT_EQ(CountOf(Text(GetHtmlInstallLog().GetEntryText()), "Error encountered. Retrying:"), 1);
}

// Sizes from the block table are checked before the buffer is made: a
// damaged table must not reach the allocator, and nothing is retried.
TEST_F(ReadJobArchive, ImpossibleSizesFailWithoutAllocating)
{
    struct Case {
        const char* what;
        bool decompress;
        uint64_t storedSize;  // 0: keep
        uint64_t fileSize;    // 0: keep
        const char* expected;
    };
    // 1 << 32 is one more than 32 bits can hold and would be cut to 0, the size of an empty
    // member. 1 << 31 fits in 32 bits, so only a comparison with the archive can reject it. 30000
    // is a plausible size, but text.txt has 20000 bytes, so the mismatch shows only in decoding.
    const Case cases[] = {
        {"stored 4 GiB", false, 1ull << 32, 0, "File text.txt is over 4 GB. Call support. (ReadJob::Execute)"},
        {"stored beyond the archive", false, 1ull << 31, 0, "(ReadJob::Execute)"},
        {"decoded 4 GiB", true, 0, 1ull << 32, "File text.txt is over 4 GB. Call support. (DecompressJob::Execute)"},
        {"decoded longer than stored", true, 0, 30000, " : DecompressJob::Execute()"},
    };
    for (const Case& c : cases) {
        // Handles are opened anew for each case. The last two need an intact stored size, since
        // their failure has to come from the decompress job and not from the read before it.
        RefPtr<HQFileJobData> stored = Open("text.txt", 0x400);
        RefPtr<HQFileJobData> decoded = Open("text.txt", 0, true);
        if (c.storedSize != 0) IOUnitBlockRecord(stored->GetHandle())->storedSize = c.storedSize;
        if (c.fileSize != 0) IOUnitBlockRecord(decoded->GetHandle())->fileSize = c.fileSize;
        RefPtr<CaptureJob> capture(new CaptureJob);
        const std::vector<InstallerStatus> statuses = Run("text.txt", c.decompress, *capture, stored, decoded);
        ASSERT_EQ(statuses.size(), 1u) << c.what;
        EXPECT_EQ(statuses[0].code, kResultError) << c.what;
        const std::string message = Text(statuses[0].message);
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
        EXPECT_FALSE(capture->ran) << c.what;
    }
    // Checked before the empty handle below, which takes the media error path.
    EXPECT_TRUE(GetHtmlInstallLog().IsEmpty()) << "no retry";

    // An empty handle is a media error.
    RefPtr<CaptureJob> capture(new CaptureJob);
    // Run tests the reference and not the handle inside it, so this empty input reaches the read
    // job and is not replaced by a fresh open.
    const std::vector<InstallerStatus> statuses = Run("", false, *capture, RefPtr<HQFileJobData>(new HQFileJobData));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(Text(statuses[0].message).find("Media error"), std::string::npos);
}

// Adds nothing to its base; TEST_F takes the suite name from the class, so this lists the test
// under the decompress job.
class DecompressJobArchive : public ReadJobArchive {};

// Damaged stored bytes are a decoding failure of the decompress job.
TEST_F(DecompressJobArchive, CorruptStoredBytesFailToDecode)
{
    RefPtr<HQFileJobData> stored = Open("big.txt", 0x400);
    RefPtr<HQFileJobData> decoded = Open("big.txt", 0, true);
    Corvalde::Test::FaultScope faults;
    // The read itself succeeds with altered bytes, so the read job passes them on and the one
    // status has to name the decompress job.
    Corvalde::Test::FaultLayer::CorruptRead(kReadAt, 1, "source.qpk");
    RefPtr<CaptureJob> capture(new CaptureJob);
    const std::vector<InstallerStatus> statuses = Run("big.txt", true, *capture, stored, decoded);
    ASSERT_EQ(statuses.size(), 1u);
    const std::string message = Text(statuses[0].message);
    EXPECT_NE(message.find("big.txt"), std::string::npos) << message;
    EXPECT_NE(message.find(" : DecompressJob::Execute()"), std::string::npos) << message;
    EXPECT_FALSE(capture->ran);
}

// A file on disk has no archive: its own size bounds the stored size.
TEST_F(ReadJobArchive, FileOnDiskIsReadAndCheckedAgainstItsOwnSize)
{
    const std::string loose = folder.Write("loose.bin", noise);
    for (const bool damaged : {false, true}) {
        RefPtr<HQFileJobData> data(new HQFileJobData);
        ASSERT_TRUE(QFileOpenIOUnit(loose.c_str(), 0x1005, data->GetHandleSlot()));
        // One byte more than the file holds, 5001 against 5000, is the smallest excess the check
        // must catch.
        if (damaged) IOUnitBlockRecord(data->GetHandle())->storedSize = noise.size() + 1;
        RefPtr<CaptureJob> capture(new CaptureJob);
        const std::vector<InstallerStatus> statuses = Run("", false, *capture, data);
        EXPECT_EQ(statuses.size(), damaged ? 1u : 0u);
        // The capture never runs in the damaged case, so its bytes stay empty.
        EXPECT_TRUE(capture->bytes == (damaged ? std::string() : noise));
        if (damaged) {
            EXPECT_NE(Text(statuses[0].message).find("loose.bin"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
