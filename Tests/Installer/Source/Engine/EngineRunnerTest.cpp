// The phase runner, the result handler and the job drain, over operation
// lists built in the test.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvalde/Sys/Jobs.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/FileOperation.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallProgress.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerState.h"
#include "Engine/LauncherConnection.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/OperationList.h"
#include "Engine/StreamingServices.h"
#include "ScriptedBridge.h"

namespace Corvalde::Installer {
namespace {

using Testing::ScriptedBridge;

// An operation whose phases return set results and may run a hook first.
class ScriptedOperation : public FileOperation {
public:
    using Hook = std::function<void()>;

    InstallerResult Validate() override { return Run(OperationPhase::Validate); }
    InstallerResult CalculateDiskSpaceAndInstallDuration() override
    {
        return Run(OperationPhase::CalculateDiskSpace);
    }
    InstallerResult ConflictCheck() override { return Run(OperationPhase::ConflictCheck); }
    InstallerResult Preflight() override { return Run(OperationPhase::Preflight); }
    InstallerResult Preload() override { return Run(OperationPhase::Preload); }
    InstallerResult Execute() override { return Run(OperationPhase::Execute); }
    InstallerResult Postflight() override { return Run(OperationPhase::Postflight); }
    uint32_t GetJobSyncFlags() override { return syncFlags; }

    // Looks up without inserting, so a phase that was not run counts as 0 and the map stays
    // unchanged.
    int CallsOf(OperationPhase phase) const
    {
        const auto found = calls.find(phase);
        return found == calls.end() ? 0 : found->second;
    }

    // A phase without an entry returns a default result, which lets the run go on.
    std::map<OperationPhase, InstallerResult> results;
    std::map<OperationPhase, Hook> hooks;
    std::map<OperationPhase, int> calls;
    uint32_t syncFlags = 0;

private:
    // The call is counted first, then the hook runs, and only then is the result looked up. A hook
    // can therefore request a stop or change the scripted results and still affect the very call
    // it runs in.
    InstallerResult Run(OperationPhase phase)
    {
        ++calls[phase];
        if (const auto hook = hooks.find(phase); hook != hooks.end()) hook->second();
        const auto found = results.find(phase);
        return found == results.end() ? InstallerResult{} : found->second;
    }
};

// A job on the CPU pool that pushes one status; run inline, it finishes
// inside the Update that starts it.
class StatusJob : public Jobs::Job {
public:
    // Only the pointer to the text is stored, so the text must outlive the job; the tests pass
    // string literals.
    StatusJob(int32_t code, const char* text, bool inlineJob) : Job(0), code_(code), text_(text)
    {
        SetRunInline(inlineJob);
    }
    bool Execute() override
    {
        // The status is pushed before Execute returns, so it is already in the queue when the
        // controller sees the job as finished. The return value carries no text, which leaves the
        // queue as the way the message reaches the drain.
        GetInstallerState().statusQueue.Push(InstallerStatus{code_, STL::String(text_)});
        return code_ <= kResultWarning;
    }
    uint32_t GetType() override { return Jobs::MakeType("dcmp"); }

private:
    int32_t code_;
    const char* text_;
};

// Needs configured job queues, which SetUp and Restart provide. By default the job runs on a pool
// thread, so its status may arrive at any time after this call.
void QueueStatusJob(int32_t code, const char* text, bool inlineJob = false)
{
    GetInstallerState().GetJobController().Enqueue(Jobs::RefPtr<Jobs::Job>(new StatusJob(code, text, inlineJob)));
}

// Reports streaming as initialized, which changes the text of a stop from "Install canceled." to
// "Installation halted."
class FakeStreaming : public StandInStreamingServices {
public:
    bool IsStreamingInitialized() override { return true; }
};

class EngineRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These two texts are what a stop result is filled with, so the expected messages below
        // depend on them.
        Global::InstallerLocalization().Define("InstallCanceled", "Install canceled.");
        Global::InstallerLocalization().Define("InstallationHalted", "Installation halted.");
        SetMainThreadBridge(&bridge);
        InstallerEngine::Reset();
        GetInstallerState().GetJobController().ConfigureJobQueues();
    }
    void TearDown() override
    {
        // Jobs are aborted before the state they push into is reset. The stop block is cleared by
        // hand because Reset leaves it alone, and the bridge pointer must go because the bridge is
        // a member of this fixture and dies with it.
        InstallerEngine::AbortJobs();
        InstallerEngine::Reset();
        GetInstallerEngine().stopBlocked.store(false);
        SetStreamingServices(nullptr);
        SetMainThreadBridge(nullptr);
    }

    // A fresh run: an abort leaves the pools refusing work until then.
    void Restart()
    {
        InstallerEngine::Reset();
        list.Clear();
        results.clear();
        GetInstallerState().GetJobController().ConfigureJobQueues();
    }

    // The new operation is handed to the list and is not deleted here. The returned pointer serves
    // to script the operation and count its calls; tests that call Restart add new operations
    // rather than reuse old pointers.
    ScriptedOperation* Add(std::map<OperationPhase, InstallerResult> results = {}, uint32_t syncFlags = 0)
    {
        auto* operation = new ScriptedOperation;
        operation->results = std::move(results);
        operation->syncFlags = syncFlags;
        list.Add(operation);
        return operation;
    }

    ScriptedBridge bridge;
    OperationList list;
    ResultList results;
};

TEST_F(EngineRunner, EmptyListRunsEveryPhaseToTheDrain)
{
    // A value other than 0 makes the reset at the end of a phase visible.
    GetInstallerState().passNumber = 3;
    EXPECT_TRUE(list.Validate(results));
    EXPECT_TRUE(list.CalculateDiskSpaceAndInstallDurations(results));
    EXPECT_TRUE(list.ConflictCheck(results));
    EXPECT_TRUE(list.Preflight(results));
    EXPECT_TRUE(list.Preload(results));
    EXPECT_TRUE(list.Execute(results));
    EXPECT_TRUE(list.Postflight(results));
    EXPECT_EQ(list.totalDiskSpace, 0u);
    EXPECT_TRUE(results.empty());
    // Every phase ends with the script state reset.
    EXPECT_EQ(GetInstallerState().passNumber, 0);

    // The final drain is judged too: a job's failure fails an empty phase.
    QueueStatusJob(kResultError, "late job");
    // The list is still empty, so no operation could have reported this; the error can only come
    // from the drain that closes the phase.
    EXPECT_FALSE(list.Execute(results));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message, "late job");
}

// One operation of three returns the result, in a phase with progress
// ranges and in one without; the nonfatal cases wrap it in a block.
struct HandlerCase {
    const char* name;
    int32_t code;
    bool nonfatal;
    bool goesOn;
    int32_t collectedCode;  // -1: nothing collected
};

TEST_F(EngineRunner, ResultsAreJudgedAndCollected)
{
    // Two rows show the limits of a nonfatal block: an error inside it is neither collected nor
    // stops the phase, while a cancel stops the phase with or without the block.
    const HandlerCase cases[] = {
        {"warning", kResultWarning, false, true, kResultWarning},
        {"warning in a nonfatal block", kResultWarning, true, true, kResultWarning},
        {"error", kResultError, false, false, kResultError},
        {"error in a nonfatal block", kResultError, true, true, -1},
        {"cancel", kResultCancel, false, false, -1},
        {"cancel in a nonfatal block", kResultCancel, true, false, -1},
        {"message", kResultMessage, false, true, -1},
    };
    for (const OperationPhase phase : {OperationPhase::Execute, OperationPhase::Validate}) {
        for (const HandlerCase& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(phase == OperationPhase::Execute ? "execute" : "validate");
            // A cancel case leaves the stop requested, which would end the next case at its first
            // result.
            Restart();
            ScriptedOperation* enter = Add();
            // The block is entered by the first operation and left by the last, so the result of
            // the middle one is judged inside it.
            if (c.nonfatal) enter->hooks[phase] = [] { GetInstallerState().EnterNonfatal(); };
            Add({{phase, InstallerResult{c.code, STL::String("the result")}}});
            ScriptedOperation* last = Add();
            last->hooks[phase] = [] { GetInstallerState().LeaveNonfatal(); };

            const bool goesOn = phase == OperationPhase::Execute ? list.Execute(results) : list.Validate(results);
            EXPECT_EQ(goesOn, c.goesOn);
            // The last operation is the witness: it runs only if the middle result let the phase
            // go on.
            EXPECT_EQ(last->CallsOf(phase), c.goesOn ? 1 : 0);
            if (c.collectedCode < 0) {
                EXPECT_TRUE(results.empty());
            } else {
                ASSERT_EQ(results.size(), 1u);
                EXPECT_EQ(results[0].code, c.collectedCode);
                EXPECT_EQ(results[0].message, "the result");
            }
            // The log gets the lowered error too.
            EXPECT_NE(GetHtmlInstallLog().GetEntryText().find("the result"), STL::String::npos);
            // A cancel becomes the run's stop; an error does not.
            EXPECT_EQ(InstallerEngine::IsStopRequested(), c.code == kResultCancel);
        }
    }
}

TEST_F(EngineRunner, StopDuringTheThirdOfFiveOperationsEndsThePhase)
{
    struct Case {
        bool streaming;
        const char* text;
    };
    for (const Case& c : {Case{false, "Install canceled."}, Case{true, "Installation halted."}}) {
        SCOPED_TRACE(c.text);
        Restart();
        // Lives for one round only, so the global pointer to it is cleared at the end of the loop
        // body.
        FakeStreaming streaming;
        SetStreamingServices(c.streaming ? &streaming : nullptr);
        std::vector<ScriptedOperation*> operations;
        for (int i = 0; i < 5; ++i) operations.push_back(Add());
        operations[0]->results[OperationPhase::Execute] = InstallerResult{kResultWarning, STL::String("early")};
        // The operation requests the stop and then still returns its own warning "mine". The stop
        // takes precedence: that warning is missing from the results, and the log gets the stop
        // text.
        operations[2]->hooks[OperationPhase::Execute] = [] { InstallerEngine::RequestStop(); };
        operations[2]->results[OperationPhase::Execute] = InstallerResult{kResultWarning, STL::String("mine")};

        EXPECT_FALSE(list.Execute(results));
        EXPECT_EQ(operations[2]->CallsOf(OperationPhase::Execute), 1);
        EXPECT_EQ(operations[3]->CallsOf(OperationPhase::Execute), 0);
        EXPECT_EQ(operations[4]->CallsOf(OperationPhase::Execute), 0);
        // What came before stays; the stop result itself is not collected.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].message, "early");
        EXPECT_NE(GetHtmlInstallLog().GetEntryText().find(c.text), STL::String::npos);
        EXPECT_TRUE(InstallerEngine::IsStopRequested());
        SetStreamingServices(nullptr);
    }
}

TEST_F(EngineRunner, HandlerGivesTheStopTextOnlyWhereItHasNone)
{
    // Passed by reference through the whole sequence, as one phase would do, so the order of the
    // calls below matters.
    bool stopSeen = false;
    // A cancel without text is what the job drain returns on a stop; the handler fills in the
    // localized message in place.
    InstallerResult drained{kResultCancel, STL::String()};
    EXPECT_FALSE(InstallerEngine::HandleResult(drained, results, stopSeen));
    EXPECT_EQ(drained.message, "Install canceled.");

    InstallerEngine::RequestStop();
    InstallerResult own{kResultCancel, STL::String("User cancelled the disc request.")};
    EXPECT_FALSE(InstallerEngine::HandleResult(own, results, stopSeen));
    EXPECT_EQ(own.message, "User cancelled the disc request.");
    // A plain success that comes in after a stop request is rewritten into a cancel, so the
    // operation after it does not start.
    InstallerResult success;
    EXPECT_FALSE(InstallerEngine::HandleResult(success, results, stopSeen));
    EXPECT_EQ(success.code, kResultCancel);
    EXPECT_EQ(success.message, "Install canceled.");
    EXPECT_TRUE(stopSeen);
    // Once the phase has seen the stop, every later result stops it as it is.
    InstallerResult later{kResultWarning, STL::String("w")};
    // A warning would normally let the phase go on. Here it returns false, yet it keeps its code
    // and is still collected.
    EXPECT_FALSE(InstallerEngine::HandleResult(later, results, stopSeen));
    EXPECT_EQ(later.code, kResultWarning);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message, "w");
}

// A job fails before the second of three operations executes; what the
// second operation asks for decides when the failure is seen.
TEST_F(EngineRunner, SyncFlagsDecideWhereAFailedJobIsSeen)
{
    struct Case {
        uint32_t flags;
        bool secondExecutes;
        bool thirdExecutes;
    };
    // Flag 2 waits for the jobs before the operation executes, flag 4 waits after it. With 0 the
    // failure surfaces only in the final drain, so all three run; with 2 or 6 the second is not
    // reached; with 4 the second runs and the third does not.
    for (const Case& c : {Case{0, true, true}, Case{2, false, false}, Case{6, false, false}, Case{4, true, false}}) {
        SCOPED_TRACE(c.flags);
        Restart();
        ScriptedOperation* first = Add();
        // Queued while the first operation executes, so the job exists before the flags of the
        // second are looked at.
        first->hooks[OperationPhase::Execute] = [] { QueueStatusJob(kResultError, "job failed"); };
        ScriptedOperation* second = Add({}, c.flags);
        ScriptedOperation* third = Add();

        EXPECT_FALSE(list.Execute(results));
        EXPECT_EQ(second->CallsOf(OperationPhase::Execute), c.secondExecutes ? 1 : 0);
        EXPECT_EQ(third->CallsOf(OperationPhase::Execute), c.thirdExecutes ? 1 : 0);
        // Wherever the failure is noticed, it is collected exactly once.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].code, kResultError);
        EXPECT_EQ(results[0].message, "job failed");
        // A failed job ends the phase but does not count as a request to stop the run.
        EXPECT_FALSE(InstallerEngine::IsStopRequested());
    }
}

TEST_F(EngineRunner, DrainKeepsTheWorstStatusAndTheLastOfEqualOnes)
{
    QueueStatusJob(kResultMessage, "one");
    QueueStatusJob(kResultWarning, "two");
    // This job runs inline while the other two go to the pool, so the order in which "two" and
    // "three" push their statuses is not fixed. Both are warnings and the later one wins, hence
    // the check accepts either text; "one" must lose to them.
    QueueStatusJob(kResultWarning, "three", true);
    const InstallerResult drained = InstallerEngine::WaitForJobs(false);
    EXPECT_EQ(drained.code, kResultWarning);
    EXPECT_TRUE(drained.message == "two" || drained.message == "three");
    EXPECT_TRUE(GetInstallerState().statusQueue.Empty());
}

// Should the drain pause, the pause lasts until no job is executing any
// more, so that the next Update finds the job finished and reports that no
// work is left.
void PauseUntilJobsFinished(uint64_t)
{
    while (GetInstallerState().GetJobController().GetExecutingCount() != 0) sched_yield();
}

TEST_F(EngineRunner, DrainSeesTheStatusOfTheLastJobToFinish)
{
    // With this pause in place, the job has pushed its status and finished by the time the drain
    // wakes, and the next Update reports no work left. A drain that stopped there without reading
    // the queue once more would lose the error.
    const Thread::SleepPrimitive previous = Thread::SetSleepPrimitiveForTesting(&PauseUntilJobsFinished);
    QueueStatusJob(kResultError, "immediate");
    const InstallerResult drained = InstallerEngine::WaitForJobs(false);
    // Restored before the checks, so that a failing expectation cannot leave the test pause
    // installed.
    Thread::SetSleepPrimitiveForTesting(previous);
    EXPECT_EQ(drained.code, kResultError);
    EXPECT_EQ(drained.message, "immediate");
}

// Runs on the one write worker until the job queued behind it has been
// dropped, which only the drain's abort does.
class HeldWriteJob : public Jobs::Job {
public:
    HeldWriteJob() : Job(0) {}
    bool Execute() override
    {
        // Yielding until the write pool has nothing pending keeps the worker occupied, so the
        // second job stays queued behind this one.
        InstallerJobController& controller = GetInstallerState().GetJobController();
        while (controller.GetPendingCount(controller.GetWritePool()) != 0) sched_yield();
        return true;
    }
    uint32_t GetType() override { return Jobs::MakeType("writ"); }
};

TEST_F(EngineRunner, DrainEndsWithAnEmptyCancelOnAStop)
{
    InstallerJobController& controller = GetInstallerState().GetJobController();
    controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new HeldWriteJob));
    // This is the pending job that the first one waits on.
    controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new HeldWriteJob));
    // Must come before the wait: without a stop the drain would not abort, the second job would
    // stay pending and the first would not return.
    InstallerEngine::RequestStop();
    const InstallerResult drained = InstallerEngine::WaitForJobs(false);
    EXPECT_EQ(drained.code, kResultCancel);
    // The drain leaves the text empty; HandleResult supplies it later.
    EXPECT_EQ(drained.message, "");
    // False means no work is left, so neither job survived the drain.
    EXPECT_FALSE(controller.Update());
}

TEST_F(EngineRunner, DiskSpacePhaseSumsBytesAndScalesWeights)
{
    ScriptedOperation* small = Add();
    ScriptedOperation* large = Add();
    // The sum 0xFFFFFFFF + 2 is 0x100000001, which needs 64 bits; a 32-bit total would wrap to 1.
    // The weights 1 and 3 are divided by their sum 4, giving 0.25 and 0.75.
    small->hooks[OperationPhase::CalculateDiskSpace] = [small] {
        small->weight = 1.0f;
        small->byteCount = 0xFFFFFFFFu;
    };
    large->hooks[OperationPhase::CalculateDiskSpace] = [large] {
        large->weight = 3.0f;
        large->byteCount = 2;
    };
    EXPECT_TRUE(list.CalculateDiskSpaceAndInstallDurations(results));
    EXPECT_FLOAT_EQ(small->weight, 0.25f);
    EXPECT_FLOAT_EQ(large->weight, 0.75f);
    EXPECT_EQ(list.totalDiskSpace, 0x100000001ull);

    // No estimates at all: the weights stay 0.
    small->hooks.clear();
    large->hooks.clear();
    small->weight = 0.0f;
    large->weight = 0.0f;
    small->byteCount = 0;
    large->byteCount = 0;
    // The sum of the weights is 0 here, so scaling by it would divide by zero and give NaN instead
    // of 0. The total also starts over rather than adding to the previous one.
    EXPECT_TRUE(list.CalculateDiskSpaceAndInstallDurations(results));
    EXPECT_EQ(small->weight, 0.0f);
    EXPECT_EQ(large->weight, 0.0f);
    EXPECT_EQ(list.totalDiskSpace, 0u);

    // A failed phase changes nothing else.
    small->hooks[OperationPhase::CalculateDiskSpace] = [small] { small->byteCount = 7; };
    large->results[OperationPhase::CalculateDiskSpace] = InstallerResult{kResultError, STL::String("no")};
    // 5 is a marker. The first operation reports 7 bytes before the second fails, and the total
    // must show neither 7 nor 12.
    list.totalDiskSpace = 5;
    EXPECT_FALSE(list.CalculateDiskSpaceAndInstallDurations(results));
    EXPECT_EQ(list.totalDiskSpace, 5u);
}

TEST_F(EngineRunner, RangedPhasesGiveEachOperationItsShare)
{
    ScriptedOperation* first = Add();
    ScriptedOperation* second = Add();
    // The weights are shares of the phase laid end to end: the first covers 0 to 0.25, so the
    // second starts at 0.25 and is 0.75 long.
    first->weight = 0.25f;
    second->weight = 0.75f;
    InstallProgress& progress = GetInstallProgress();
    // Negative start values show whether the hook ran at all, since the expected ones are
    // positive.
    float seenStart = -1.0f;
    float seenLength = -1.0f;
    second->hooks[OperationPhase::Preflight] = [&] {
        seenStart = progress.GetInnermost().start;
        seenLength = progress.GetInnermost().length;
    };
    // The depth is compared after each phase, because a range left on the stack would shift the
    // progress of whatever follows.
    const std::size_t depth = progress.GetDepth();
    EXPECT_TRUE(list.Preflight(results));
    EXPECT_FLOAT_EQ(seenStart, 0.25f);
    EXPECT_FLOAT_EQ(seenLength, 0.75f);
    EXPECT_EQ(progress.GetDepth(), depth);

    // The execute phase sets the counters the operations count against.
    first->hooks[OperationPhase::Execute] = [first] { first->CountExecuted(); };
    EXPECT_TRUE(list.Execute(results));
    EXPECT_EQ(GetInstallerState().phaseOperationCount, 2);
    EXPECT_EQ(GetInstallerState().executedOperations, 1);
    EXPECT_EQ(progress.GetDepth(), depth);
}

TEST_F(EngineRunner, StopRequestsWhileBlockedAreIgnored)
{
    InstallerEngine& engine = GetInstallerEngine();
    // While the block is set, both ways of stopping are ignored, and Cancel does not even disable
    // the stop button through the bridge.
    engine.stopBlocked.store(true);
    InstallerEngine::RequestStop();
    InstallerEngine::Cancel();
    EXPECT_FALSE(InstallerEngine::IsStopRequested());
    EXPECT_EQ(bridge.CountCalls("DisableProgressStop"), 0u);
    engine.stopBlocked.store(false);
    InstallerEngine::Cancel();
    EXPECT_TRUE(InstallerEngine::IsStopRequested());
    // Reset clears the stop but not the block or the busy flag.
    engine.stopBlocked.store(true);
    engine.busy.store(true);
    InstallerEngine::Reset();
    EXPECT_FALSE(InstallerEngine::IsStopRequested());
    EXPECT_TRUE(engine.stopBlocked.load());
    EXPECT_TRUE(InstallerEngine::IsBusy());
    // Neither Reset nor TearDown clears the busy flag, so it has to be cleared here or later tests
    // would find the engine busy.
    engine.busy.store(false);
}

// A launcher connection that records what it is asked.
class RecordingConnection : public LauncherConnection {
public:
    // Static because the engine creates the connection through the factory, so the test has no
    // object to configure beforehand. The shared log also keeps the order of calls across several
    // connections.
    static inline bool accept = true;
    static inline std::vector<std::string> log;
    bool Connect(int32_t clientId, void*) override
    {
        log.push_back("connect " + std::to_string(clientId));
        return accept;
    }
    void Close() override { log.push_back("close"); }
    bool SendFinished() override
    {
        log.push_back("finished");
        return true;
    }
    bool SendProgress(uint32_t first, uint32_t second) override
    {
        log.push_back("progress " + std::to_string(first) + "/" + std::to_string(second));
        return true;
    }
    bool SendText(const char* text, uint32_t value, int32_t flag) override
    {
        log.push_back("text " + std::string(text) + " " + std::to_string(value) + " " + std::to_string(flag));
        return true;
    }
};

// The argument is ignored, since nothing is really opened.
std::unique_ptr<LauncherConnection> MakeRecordingConnection(uint16_t)
{
    return std::make_unique<RecordingConnection>();
}

TEST_F(EngineRunner, ClientChannelConnectsWithItsIdAndSendsOnlyWhenConnected)
{
    InstallerEngine& engine = GetInstallerEngine();
    const LauncherConnectionFactory previous = SetLauncherConnectionFactory(&MakeRecordingConnection);
    // The log is static and would otherwise keep entries from an earlier run in the same process.
    RecordingConnection::log.clear();

    // With the channel switched off the call succeeds without creating a connection, but the last
    // argument is still stored in toolsFlag.
    EXPECT_TRUE(InstallerEngine::StartClientChannel(false, 9112, true));
    EXPECT_EQ(engine.launcherConnection, nullptr);
    EXPECT_TRUE(engine.toolsFlag.load());

    RecordingConnection::accept = false;
    // A refused connect returns false and keeps the object, so a non-null pointer does not mean
    // connected; launcherConnected is what tells.
    EXPECT_FALSE(InstallerEngine::StartClientChannel(true, 9112, false));
    EXPECT_NE(engine.launcherConnection, nullptr);  // kept until exit
    EXPECT_FALSE(engine.launcherConnected.load());
    // Both sends are dropped silently, which the log comparison below proves by having no
    // "progress 1/2" and no "quiet".
    InstallerEngine::SendProgress(1, 2);
    InstallerEngine::SendText("quiet");

    RecordingConnection::accept = true;
    EXPECT_TRUE(InstallerEngine::StartClientChannel(true, 9112, false));
    EXPECT_TRUE(engine.launcherConnected.load());
    InstallerEngine::SendProgress(3, 4);
    InstallerEngine::SendText("hello");
    // The client id sent is 1001, not the 9112 passed in. One close lies between the two connects,
    // so the refused connection is closed before the second attempt connects.
    EXPECT_EQ(RecordingConnection::log, (std::vector<std::string>{"connect 1001", "close", "connect 1001",
                                                                  "progress 3/4", "text hello 0 0"}));

    // Leave no connection behind for the other tests.
    engine.launcherConnected.store(false);
    engine.launcherConnection->Close();
    delete engine.launcherConnection;
    engine.launcherConnection = nullptr;
    SetLauncherConnectionFactory(previous);
}

}  // namespace
}  // namespace Corvalde::Installer
