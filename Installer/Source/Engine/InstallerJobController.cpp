/*
 * Sets up the worker pools that installer jobs run on and measures how far they have fallen
 * behind. ConfigureJobQueues has to run before the backlog means anything, since it creates the
 * pools that GetLargestBacklog polls. Both mark tests rest on that one number, so an override of
 * GetLargestBacklog steers them together. Until SetQueueLimits stores other marks both are 0, and
 * a single pending job already counts as above the high mark.
 */
#include "Engine/InstallerJobController.h"

#include <algorithm>

#include "Corvalde/Sys/Jobs.h"
#include "Corvalde/Sys/System.h"

namespace Corvalde::Installer {

namespace {

// Names a pool by role, because the real indexes exist only once AddWorkerPool has returned them.
struct TypeMapping {
    uint32_t type;
    enum Pool : uint8_t { Read, Cpu, Write } pool;
};

// In the order they are assigned.
constexpr TypeMapping kTypeMappings[] = {
    {Jobs::MakeType("read"), TypeMapping::Read},  {Jobs::MakeType("dcmp"), TypeMapping::Cpu},
    {Jobs::MakeType("cmpr"), TypeMapping::Cpu},   {Jobs::MakeType("ptch"), TypeMapping::Cpu},
    {Jobs::MakeType("ogwa"), TypeMapping::Cpu},   {Jobs::MakeType("blke"), TypeMapping::Cpu},
    {Jobs::MakeType("writ"), TypeMapping::Write}, {Jobs::MakeType("psst"), TypeMapping::Write},
    {Jobs::MakeType("cppt"), TypeMapping::Write},
};

}  // namespace

void InstallerJobController::ConfigureJobQueues()
{
    if (configured_) {
        ResetQueues();
        return;
    }
    uint32_t computeThreads = cpuWorkerCount_;
    if (computeThreads == 0) {
        // With 8 processors 6 threads compute, with 4 it is 2, and with 3 or fewer it is 1.
        const uint32_t processors = System::GetProcessorCount();
        // Two processors stay for the read and write workers; at least one
        // computes.
        computeThreads = processors >= 4 ? processors - 2 : 1;
    }
    readPool_ = AddWorkerPool(1);
    cpuPool_ = AddWorkerPool(computeThreads);
    writePool_ = AddWorkerPool(1);
    for (const TypeMapping& mapping : kTypeMappings) {
        const uint32_t pool = mapping.pool == TypeMapping::Read  ? readPool_
                              : mapping.pool == TypeMapping::Cpu ? cpuPool_
                                                                 : writePool_;
        AssignJobType(mapping.type, pool);
    }
    configured_ = true;
}

bool InstallerJobController::SetQueueLimits(int32_t low, int32_t high)
{
    // Equal marks pass: with 5 and 5, a backlog of 6 is above and one of 5 already lets the wait
    // end.
    if (low < 0 || high < 0 || low > high) return false;
    highMark_ = high;
    lowMark_ = low;
    return true;
}

int32_t InstallerJobController::GetLargestBacklog()
{
    uint32_t largest = 0;
    // The fullest pool counts, not the sum: pending counts of 3, 7 and 2 give 7.
    for (const uint32_t pool : {writePool_, cpuPool_, readPool_}) largest = std::max(largest, GetPendingCount(pool));
    // A backlog beyond the signed range still compares as the largest.
    return static_cast<int32_t>(std::min<uint32_t>(largest, INT32_MAX));
}

bool InstallerJobController::IsAboveHighWaterMark()
{
    return GetLargestBacklog() > highMark_;
}

bool InstallerJobController::IsBelowLowWaterMark()
{
    return GetLargestBacklog() <= lowMark_;
}

}  // namespace Corvalde::Installer
