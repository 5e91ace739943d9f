// The phase runner: one walk of the operation list per phase.
//
// 1. Every result goes through one handler, which turns the first result
//    after a stop request into the stop result, lowers errors inside a
//    nonfatal block to messages, collects warnings and errors, and hands
//    every result to the HTML install log.
// 2. The first fatal result ends the phase: a cancel is made the run's
//    stop request, the jobs and their queued statuses are abandoned, and
//    the script state is reset. Later operations are not called.
// 3. A phase that reaches the end drains the jobs and judges the drain.
// 4. Every phase ends with the script state reset, so archives, repack
//    target, paths and pass number never leak into the next phase.
// 5. The job drain polls. Between rounds it rests until a job finishes,
//    for at most the pause (1 to 3 ms by processor count): while jobs
//    finish the next round follows at once, and while long jobs run a stop
//    request is still seen every pause.
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/JobController.h"
#include "Corvalde/Sys/System.h"
#include "Engine/FileOperation.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallProgress.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/OperationList.h"
#include "Engine/StreamingServices.h"

namespace Corvalde::Installer {
namespace {

bool HasProgressRanges(OperationPhase phase)
{
    return phase == OperationPhase::Preflight || phase == OperationPhase::Preload ||
           phase == OperationPhase::Execute || phase == OperationPhase::Postflight;
}

InstallerResult CallPhase(FileOperation& operation, OperationPhase phase)
{
    switch (phase) {
        case OperationPhase::Validate: return operation.Validate();
        case OperationPhase::CalculateDiskSpace: return operation.CalculateDiskSpaceAndInstallDuration();
        case OperationPhase::ConflictCheck: return operation.ConflictCheck();
        case OperationPhase::Preflight: return operation.Preflight();
        case OperationPhase::Preload: return operation.Preload();
        case OperationPhase::Execute: return operation.Execute();
        case OperationPhase::Postflight: return operation.Postflight();
    }
    return InstallerResult{};
}

// A drain before Execute when the operation asks for it; a failed drain
// keeps the operation from running. A second drain after it, unless the
// result is already a failure.
InstallerResult ExecuteOne(FileOperation& operation)
{
    InstallerResult result;
    if ((operation.GetJobSyncFlags() & kJobSyncBefore) != 0) result = InstallerEngine::WaitForJobs(false);
    if (IsFailure(result)) return result;
    bool pushed = false;
    operation.BeginProgress(pushed);
    FoldResult(result, operation.Execute());
    if (!IsFailure(result) && (operation.GetJobSyncFlags() & kJobSyncAfter) != 0)
        FoldResult(result, InstallerEngine::WaitForJobs(false));
    if (pushed) GetInstallProgress().PopRange();
    return result;
}

// 1 ms with more than two processors, 2 ms with two, 3 ms with one: more
// cores react faster, a single core leaves the workers more time.
uint32_t PollingPause()
{
    static const uint32_t pause = [] {
        const uint32_t processors = System::GetProcessorCount();
        return processors > 2 ? 1u : processors == 2 ? 2u : 3u;
    }();
    return pause;
}

void FoldStatuses(InstallerResult& kept)
{
    InstallerStatus status;
    while (GetInstallerState().statusQueue.TryPop(status)) FoldResult(kept, std::move(status));
}

}  // namespace

STL::String InstallerEngine::StopText()
{
    return FormatLocalizedMessage(IsStreamingInitialized() ? "{InstallationHalted}" : "{InstallCanceled}");
}

bool InstallerEngine::HandleResult(InstallerResult& result, ResultList& results, bool& stopSeen)
{
    bool goOn = !stopSeen;
    if (!stopSeen && IsStopRequested() && result.code != kResultCancel) {
        stopSeen = true;
        result = InstallerResult{kResultCancel, StopText()};
    } else if (result.code == kResultCancel && result.message.empty()) {
        // A drain ended by a stop carries no text of its own.
        result.message = StopText();
    }
    if (result.code > kResultWarning) {
        if (result.code == kResultError && GetInstallerState().IsNonfatal())
            result.code = kResultMessage;
        else
            goOn = false;
    }
    if (result.code == kResultWarning || result.code == kResultError) results.push_back(result);
    GetHtmlInstallLog().AppendStatus(result);
    return goOn;
}

bool InstallerEngine::RunPhase(OperationList& list, OperationPhase phase, ResultList& results)
{
    InstallerState& state = GetInstallerState();
    bool stopSeen = false;
    GetInstallProgress().SetWeight(0.0f);
    if (phase == OperationPhase::Execute) {
        state.phaseOperationCount = static_cast<int32_t>(list.operations.size());
        state.executedOperations = 0;
    }
    const bool ranges = HasProgressRanges(phase);
    for (FileOperation* operation : list.operations) {
        if (operation == nullptr) continue;
        InstallerResult result;
        if (phase == OperationPhase::Execute) {
            result = ExecuteOne(*operation);
        } else {
            bool pushed = false;
            if (ranges) operation->BeginProgress(pushed);
            result = CallPhase(*operation, phase);
            if (pushed) GetInstallProgress().PopRange();
        }
        if (!HandleResult(result, results, stopSeen)) {
            // A cancel becomes the run's stop, so every other thread sees
            // it; an error ends only this phase and is reported as a
            // failure.
            if (result.code == kResultCancel) RequestStop();
            AbortJobs();
            state.ResetScriptState();
            return false;
        }
    }
    InstallerResult drained = WaitForJobs(false);
    const bool goOn = HandleResult(drained, results, stopSeen);
    state.ResetScriptState();
    return goOn;
}

InstallerResult InstallerEngine::WaitForJobs(bool stopAtLowMark)
{
    const uint32_t pause = PollingPause();
    InstallerState& state = GetInstallerState();
    InstallerJobController& controller = state.GetJobController();
    InstallerResult kept;
    for (;;) {
        if (!controller.Update()) {
            // The last jobs may have pushed their statuses just before they
            // finished: take them, or their failure would be lost.
            FoldStatuses(kept);
            return kept;
        }
        if (stopAtLowMark && controller.IsBelowLowWaterMark()) return kept;
        FoldStatuses(kept);
        if (IsStopRequested()) FoldResult(kept, InstallerResult{kResultCancel, STL::String()});
        if (IsFailure(kept)) {
            controller.Abort();
            // Jobs that were still running may have failed as well; left
            // queued, their statuses would be a later drain's result.
            FoldStatuses(kept);
            // The aborted pools refuse work until they are reset. Inside a
            // nonfatal block the run goes on, and jobs queued later would
            // never start, so no later drain could end: drop what the abort
            // left behind and take work again. A phase that ends abandons
            // the jobs afresh.
            while (controller.Update()) {
            }
            controller.ResetQueues();
            return kept;
        }
        // Rests until a job finishes, so the jobs queued behind it start at
        // once, but never longer than the pause: a stop request is seen
        // while long jobs run.
        controller.WaitForFinished(pause);
    }
}

void InstallerEngine::AbortJobs()
{
    InstallerState& state = GetInstallerState();
    state.GetJobController().Abort();
    state.statusQueue.Clear();
}

bool OperationList::Validate(ResultList& results)
{
    return InstallerEngine::RunPhase(*this, OperationPhase::Validate, results);
}

bool OperationList::CalculateDiskSpaceAndInstallDurations(ResultList& results)
{
    if (!InstallerEngine::RunPhase(*this, OperationPhase::CalculateDiskSpace, results)) return false;
    totalDiskSpace = 0;
    double sum = 0.0;
    for (const FileOperation* operation : operations) {
        if (operation == nullptr) continue;
        totalDiskSpace += operation->byteCount;
        sum += static_cast<double>(operation->weight);
    }
    // With no estimate at all the weights stay 0: nothing to scale.
    if (sum != 0.0) {
        const double scale = 1.0 / sum;
        for (FileOperation* operation : operations)
            if (operation != nullptr)
                operation->weight = static_cast<float>(static_cast<double>(operation->weight) * scale);
    }
    return true;
}

bool OperationList::ConflictCheck(ResultList& results)
{
    // The plan is made against one snapshot of the folders it asks: the
    // registrations change nothing on disk, and the creates and the commit
    // that follow look again in their own batches.
    File::AnswerBatch batch;
    return InstallerEngine::RunPhase(*this, OperationPhase::ConflictCheck, results);
}

bool OperationList::Preflight(ResultList& results)
{
    return InstallerEngine::RunPhase(*this, OperationPhase::Preflight, results);
}

bool OperationList::Preload(ResultList& results)
{
    return InstallerEngine::RunPhase(*this, OperationPhase::Preload, results);
}

bool OperationList::Execute(ResultList& results)
{
    return InstallerEngine::RunPhase(*this, OperationPhase::Execute, results);
}

bool OperationList::Postflight(ResultList& results)
{
    return InstallerEngine::RunPhase(*this, OperationPhase::Postflight, results);
}

}  // namespace Corvalde::Installer
