// The write job: the item's sequence through the target for every result
// of Open, Write and Close, and real items of a file target.
#include "Repack/WriteJob.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/InstallProgress.h"
#include "RepackJobFixture.h"
#include "RepackTargetFixture.h"
#include "Repack/RepackTargetData.h"
#include "Support/FaultLayer.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

constexpr uint32_t kWriteAt = 116;

// Runs one write job to its end and returns the statuses that were reported; an empty list means
// that nothing went wrong. Input 0 is the target, set by hand, while the bytes come from a
// SourceJob placed ahead of the write job in the same chain.
std::vector<InstallerStatus> RunWrite(RepackTarget& target, const std::string& name, const std::string& bytes,
                                      float weight = 0.0f)
{
    RefPtr<Jobs::Job> write(new WriteJob(name.c_str(), ("src/" + name).c_str(), "", 0, weight));
    write->SetInput(0, new RepackTargetData(&target));
    EXPECT_TRUE(SubmitChain({{RefPtr<Jobs::Job>(new SourceJob(bytes)), 0}, {write, 1}}));
    // The jobs have to run before the statuses are taken, or an empty list would pass for success.
    RunDry();
    return TakeStatuses();
}

class WriteJobTarget : public RepackJobFixture {};

// Each row scripts the results of Open, Write and Close and lists the calls that must follow. An
// item that was opened ends in exactly one Close or Abort; an Open that made no handle gets
// neither. A warning from Open or Write aborts the item just as an error does, while a mere
// message lets it go on. A warning from Close is dropped without a status, and a failed Close is
// reported but not followed by an Abort.
TEST_F(WriteJobTarget, EveryOutcomeClosesOrAbortsTheItemOnce)
{
    using Calls = std::vector<std::string>;
    const InstallerResult good;
    const InstallerResult warned{kResultWarning, STL::String("warned")};
    const InstallerResult failed{kResultError, STL::String("failed")};
    struct Case {
        const char* what;
        InstallerResult open;
        bool openMakesHandle;
        InstallerResult write;
        InstallerResult close;
        Calls calls;
        int32_t code;  // of the one status; 0: none
    };
    // In "Open a.txt 5 1024" the 5 is the length of "hello". The expected code is 2 where a
    // warning ends the item and 3 where an error does.
    const Case cases[] = {
        {"success", good, true, good, good, {"Open a.txt 5 1024", "Write 5", "Close"}, 0},
        {"message from the write", good, true, {kResultMessage, STL::String("note")}, good,
         {"Open a.txt 5 1024", "Write 5", "Close"}, 0},
        {"open warned with the item open", warned, true, good, good, {"Open a.txt 5 1024", "Abort"}, 2},
        {"open failed", failed, false, good, good, {"Open a.txt 5 1024"}, 3},
        {"write warned", good, true, warned, good, {"Open a.txt 5 1024", "Write 5", "Abort"}, 2},
        {"write failed", good, true, failed, good, {"Open a.txt 5 1024", "Write 5", "Abort"}, 3},
        {"close failed", good, true, good, failed, {"Open a.txt 5 1024", "Write 5", "Close"}, 3},
        {"close warned", good, true, good, warned, {"Open a.txt 5 1024", "Write 5", "Close"}, 0},
    };
    for (const Case& c : cases) {
        RecordingTarget target;
        target.openResult = c.open;
        // Kept apart from the result because Open can warn and still leave an item open, and that
        // is the case which needs the Abort.
        target.openMakesHandle = c.openMakesHandle;
        target.writeResult = c.write;
        target.closeResult = c.close;
        const std::vector<InstallerStatus> statuses = RunWrite(target, "a.txt", "hello");
        EXPECT_EQ(target.calls, c.calls) << c.what;
        EXPECT_EQ(target.openHandles, 0) << c.what << ": no handle stays open";
        // The rows in which Open warns or fails never reach Write, so they have no size to
        // compare.
        if (target.sizeAtWrite >= 0) {
            EXPECT_EQ(target.sizeAtWrite, 5) << c.what << ": the length is set before the write";
        }
        if (c.code == 0) {
            EXPECT_TRUE(statuses.empty()) << c.what;
        } else {
            // Has to be an ASSERT, since the next line indexes the first status.
            ASSERT_EQ(statuses.size(), 1u) << c.what;
            EXPECT_EQ(statuses[0].code, c.code) << c.what;
        }
    }
}

TEST_F(WriteJobTarget, TheProgressMovesByTheItemsWeightBeforeTheWrite)
{
    // The progress object is shared by the whole process, so it is reset both before the first run
    // and after the last.
    InstallProgress& progress = GetInstallProgress();
    progress.Reset();
    RecordingTarget target;
    EXPECT_TRUE(RunWrite(target, "a.txt", "hello", 0.25f).empty());
    // 0.25 is exact in binary floating point, so comparing for equality works. The second run has
    // weight 0 and must leave the sum where it is.
    EXPECT_EQ(progress.GetWeight(), 0.25f);
    EXPECT_TRUE(RunWrite(target, "b.txt", "hello", 0.0f).empty());
    EXPECT_EQ(progress.GetWeight(), 0.25f);
    progress.Reset();
}

// Runs the write job against a real FileTarget. It builds on the target fixture, not on the job
// fixture, so the constructor has to set up the jobs itself.
class WriteJobFiles : public RepackTargetFixture {
protected:
    WriteJobFiles()
    {
        ConfigureJobs();
        SetJobTexts();
        // RunWrite returns whatever is reported, so a status left over from an earlier test would
        // be counted against the first item here.
        GetInstallerState().statusQueue.Clear();
    }
    // A derived destructor runs before that of its base, so the jobs are stopped while the base
    // fixture still holds its members.
    ~WriteJobFiles() override { InstallerEngine::AbortJobs(); }
};

// The item takes the data's length, an empty buffer makes an empty file,
// and a failed write leaves nothing of its item while the next item of
// the block is written as usual.
TEST_F(WriteJobFiles, ItemsAreWrittenWholeOrNotAtAll)
{
    FileTarget* target = MakeTarget();
    // All four names are announced before the first write, including the one that is going to
    // fail.
    Prepare(*target, {"full.txt", "empty.txt", "broken.txt", "after.txt"});
    const std::string full = TestText(30000);
    EXPECT_TRUE(RunWrite(*target, "full.txt", full).empty());
    EXPECT_TRUE(RunWrite(*target, "empty.txt", "").empty());
    {
        // The fault ends with this block, so after.txt is written under normal conditions. The
        // fault is also bound to the name broken.txt.
        Corvalde::Test::FaultScope faults;
        Corvalde::Test::FaultLayer::FailFrom(kWriteAt, 1, 28, "broken.txt");
        const std::vector<InstallerStatus> statuses = RunWrite(*target, "broken.txt", full);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].code, kResultError);
    }
    EXPECT_TRUE(RunWrite(*target, "after.txt", "after").empty());
    // The target is released before the commit, and the files are read only after both.
    ASSERT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long texts.
    EXPECT_TRUE(TempFolder::Read(Installed("full.txt")) == full);
    // Existence is checked apart from the content, because an item without bytes must still
    // produce a file.
    EXPECT_TRUE(std::filesystem::exists(Installed("empty.txt")));
    EXPECT_EQ(TempFolder::Read(Installed("empty.txt")), "");
    EXPECT_EQ(TempFolder::Read(Installed("broken.txt")), "") << "an aborted item keeps none of its bytes";
    EXPECT_EQ(TempFolder::Read(Installed("after.txt")), "after");
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
