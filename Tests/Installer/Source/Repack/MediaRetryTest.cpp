// The retry of failed reads: the ladder of attempts through fakes of every
// service it calls, and the media step against the product data, the
// mounted volumes and the disc dialog.
#include "Repack/MediaRetry.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/ApplicationServices.h"
#include "RepackJobFixture.h"
#include "Repack/HQFileJobData.h"
#include "Repack/ReadJob.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

// Every step the read job takes, in order.
using Steps = std::vector<std::string>;

// Writes into the same list as FakeReadJob, which puts the calls of both into one order. The list
// is held by reference and must outlive them.
class FakeRetry : public MediaRetry {
public:
    explicit FakeRetry(Steps& steps) : steps(steps) {}
    bool IsStopRequested() override
    {
        steps.push_back("stop?");
        return stopAnswer;
    }
    bool CheckMedia(bool notStreaming, bool& reopen) override
    {
        steps.push_back(notStreaming ? "media" : "media streaming");
        // The return value and reopen follow one flag, so a fake either supplies the disc and has
        // the archive reopened, or does neither.
        reopen = mediaAnswer;
        return mediaAnswer;
    }
    void AppendRetryLine(const STL::String& line) override { steps.push_back("log " + Text(line)); }

    Steps& steps;
    bool stopAnswer = false;
    bool mediaAnswer = true;
};

// Fails every read before number goodRead.
class FakeReadJob : public ReadJob {
public:
    FakeReadJob(Steps& steps, uint32_t goodRead) : ReadJob(0), steps(steps), goodRead(goodRead) {}

    Steps& steps;
    uint32_t goodRead;
    uint32_t reads = 0;

protected:
    bool ReadStored(QFileHandle*, void*, uint32_t) override
    {
        ++reads;
        steps.push_back("read " + std::to_string(reads));
        // Reads are counted from 1: with goodRead at 52, reads 1 to 51 fail and the 52nd succeeds.
        return reads >= goodRead;
    }
    void ReopenArchive(QFileHandle*) override { steps.push_back("reopen"); }
    bool IsNotStreaming() override { return true; }
};

class MediaRetryLadder : public RepackJobFixture {
protected:
    // Runs the job alone; true when it succeeded.
    bool Run(FakeReadJob& job, FakeRetry& retry)
    {
        // An empty memory file is enough as input, because FakeReadJob answers the read itself and
        // never looks at the contents.
        QFileHandle* memory = nullptr;
        EXPECT_TRUE(QFileCreateMemoryIOUnit(&memory, nullptr));
        RefPtr<HQFileJobData> data(new HQFileJobData(memory));
        job.SetInput(0, data.Get());
        job.SetMediaRetry(&retry);
        return job.Execute();
    }
    // Takes the wording from MediaError on an equally empty memory file, so the expectation
    // follows the message text. The leading "log " is what FakeRetry puts before each line.
    std::string ErrorLine()
    {
        QFileHandle* memory = nullptr;
        EXPECT_TRUE(QFileCreateMemoryIOUnit(&memory, nullptr));
        const std::string text = Text(ReadJob::MediaError(memory, "ReadJob::Execute").message);
        QFileCloseFile(memory);
        return "log Error encountered. Retrying: " + text;
    }
};

TEST_F(MediaRetryLadder, AttemptsOneToFiftyTwo)
{
    Steps steps;
    FakeRetry retry(steps);
    RefPtr<FakeReadJob> job(new FakeReadJob(steps, 52));
    ASSERT_TRUE(Run(*job, retry));
    // The first retry differs from the later ones: it writes the log line, the only one of the
    // whole ladder, and reads again without asking for media or reopening the archive.
    Steps expected{"read 1", "stop?", ErrorLine(), "read 2"};
    for (int attempt = 3; attempt <= 52; ++attempt) {
        // Attempt 50 asks for the disc even after a stop request.
        if (attempt != 50) expected.push_back("stop?");
        expected.push_back("media");
        expected.push_back("reopen");
        expected.push_back("read " + std::to_string(attempt));
    }
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(TakeStatuses().empty());
    EXPECT_NE(job->GetOutput(), nullptr);
}

TEST_F(MediaRetryLadder, GivingUpReportsTheLastReadsError)
{
    struct Case {
        const char* what;
        bool stop;
        bool media;
        Steps expected;
    };
    // In the second row the stop question is answered with no both times, and it is the refused
    // media check that ends the ladder, with no reopen and no third read.
    const Case cases[] = {
        {"stop before the second read", true, true, {"read 1", "stop?"}},
        {"no disc to ask for", false, false, {"read 1", "stop?", "LOG", "read 2", "stop?", "media"}},
    };
    for (const Case& c : cases) {
        Steps steps;
        FakeRetry retry(steps);
        retry.stopAnswer = c.stop;
        retry.mediaAnswer = c.media;
        // A good read at 1000 is out of reach, so the job can only end by giving up.
        RefPtr<FakeReadJob> job(new FakeReadJob(steps, 1000));
        EXPECT_FALSE(Run(*job, retry)) << c.what;
        Steps expected = c.expected;
        // ErrorLine builds its text at run time, so the table holds the word LOG and the real line
        // is put in here.
        for (std::string& step : expected)
            if (step == "LOG") step = ErrorLine();
        EXPECT_EQ(steps, expected) << c.what;
        const std::vector<InstallerStatus> statuses = TakeStatuses();
        // Two failed reads still leave a single status: the error is reported when the job gives
        // up, not at each attempt.
        ASSERT_EQ(statuses.size(), 1u) << c.what;
        EXPECT_EQ(statuses[0].code, kResultError);
        EXPECT_EQ("log Error encountered. Retrying: " + Text(statuses[0].message), ErrorLine());
        EXPECT_EQ(job->GetOutput(), nullptr);
    }
}

// The media step itself: what MacOS_InstallerData names, whether that
// volume is mounted, and what the user answers.
class MediaRetryDisc : public RepackJobFixture {
protected:
    ~MediaRetryDisc() override
    {
        // Product data and application services are global, so a disc name or volumes folder left
        // behind would reach later tests.
        Global::InstallerProductData().Reset();
        GetStandInApplicationServices().ClearConfiguration();
    }
    TempFolder volumes;
};

TEST_F(MediaRetryDisc, TheDataDiscIsAskedForOnlyWhenItIsMissing)
{
    GetStandInApplicationServices().SetVolumesFolder(volumes.Path().c_str());
    // MOUNTED is the only volume in this folder, so PRODDISC1 counts as missing. In the symbol,
    // the part between the colons is the volume.
    std::filesystem::create_directories(volumes.File("MOUNTED/Data"));
    volumes.Write("MOUNTED/Data/z.qpk", "");
    struct Case {
        const char* what;
        const char* symbol;  // null: none
        bool notStreaming;
        const char* answer;  // what the user answers when asked; null: cancel
        bool expected;
        int requests;
    };
    const Case cases[] = {
        {"streaming", "Product Disc:PRODDISC1:Data\\z.qpk", false, "/disc", false, 0},
        {"no symbol", nullptr, true, "/disc", false, 0},
        {"volume mounted", "Product Disc:MOUNTED:Data\\z.qpk", true, "/disc", false, 0},
        {"disc supplied", "Product Disc:PRODDISC1:Data\\z.qpk", true, "/disc", true, 1},
        {"cancelled", "Product Disc:PRODDISC1:Data\\z.qpk", true, nullptr, false, 1},
    };
    for (const Case& c : cases) {
        Global::InstallerProductData().Reset();
        if (c.symbol != nullptr) Global::InstallerProductData().Set("MacOS_InstallerData", c.symbol);
        // An answer is queued only when a request is expected, since an unused one would be left
        // for a later row. A request that finds no answer counts as cancelled.
        if (c.answer != nullptr && c.requests != 0) bridge.QueueDiscAnswer(c.answer);
        // The bridge keeps its calls across rows, so only the difference belongs to this one.
        const std::size_t before = bridge.CountCalls("RequestDisc");
        bool reopen = false;
        EXPECT_EQ(CheckInstallerDataMedia(c.notStreaming, reopen), c.expected) << c.what;
        EXPECT_EQ(reopen, c.expected) << c.what;
        EXPECT_EQ(bridge.CountCalls("RequestDisc") - before, static_cast<std::size_t>(c.requests)) << c.what;
        if (c.requests != 0) {
            const BridgeCall call = bridge.Calls().back();
            // The request rearranges the symbol's parts: "Product Disc:PRODDISC1:Data\z.qpk"
            // arrives as volume, path and then disc name.
            EXPECT_EQ(call.texts, (std::vector<std::string>{"PRODDISC1", "Data\\z.qpk", "Product Disc"})) << c.what;
        }
    }
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
