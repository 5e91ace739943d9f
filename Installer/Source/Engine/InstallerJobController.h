// The installer's job controller: three worker pools (reading, computing,
// writing), the mapping of job type codes to them and two marks of pending
// jobs that throttle the repack operations.
//
// 1. Unconfigured (no pools, marks 0) until the first install run calls
//    ConfigureJobQueues; later runs keep the pools and the mapping and only
//    reset the queues.
// 2. Pools are made in the order read, CPU, write, so their indexes are 0,
//    1 and 2. A type without a mapping ("psup", say) goes to pool 0.
// 3. Every job that writes through a repack target runs on the one write
//    worker, so no two items of one target are open at once.
// 4. The marks and pool indexes are written and read on the install thread
//    only, before any repack job exists; the pools themselves are guarded
//    by the base controller's mutex.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/JobController.h"

namespace Corvalde::Installer {

class InstallerJobController : public Jobs::JobController {
public:
    InstallerJobController() = default;
    ~InstallerJobController() override = default;

    // Once per controller: the three pools and the type mapping. Later
    // calls only reset the queues (cancelled pools accept work again).
    void ConfigureJobQueues();
    // The CPU pool's worker count for the first ConfigureJobQueues (0:
    // from the processor count); tools and benchmarks set it before the
    // first run, later calls change nothing that exists.
    void SetCpuWorkerCount(uint32_t count) { cpuWorkerCount_ = count; }
    // Stores the marks; false, nothing stored, when either is negative or
    // low is above high.
    bool SetQueueLimits(int32_t low, int32_t high);
    // The largest backlog is above the high mark: a repack should wait.
    bool IsAboveHighWaterMark();
    // The largest backlog is at or below the low mark: the wait may end.
    bool IsBelowLowWaterMark();
    // The largest number of jobs queued and not yet started in the write,
    // CPU and read pools.
    virtual int32_t GetLargestBacklog();

    int32_t GetLowMark() const { return lowMark_; }
    int32_t GetHighMark() const { return highMark_; }
    uint32_t GetReadPool() const { return readPool_; }
    uint32_t GetCpuPool() const { return cpuPool_; }
    uint32_t GetWritePool() const { return writePool_; }
    bool IsConfigured() const { return configured_; }

private:
    int32_t highMark_ = 0;
    int32_t lowMark_ = 0;
    uint32_t readPool_ = 0;
    uint32_t writePool_ = 0;
    uint32_t cpuPool_ = 0;
    uint32_t cpuWorkerCount_ = 0;
    bool configured_ = false;
};

}  // namespace Corvalde::Installer
