// What every installer job shares: its job record (the status queue it
// reports to and the line of its script element), the one failure report
// to the engine, and the progress step of the jobs that finish an item.
//
// 1. A failing job calls ReportStatus once and returns false; the job
//    system then skips the rest of its chain, which reports nothing.
// 2. The status is pushed as it is: every repack job's line is 0, so a
//    line text could never reach the user.
// 3. AdvanceProgress runs on the single write worker only. While jobs run
//    the install thread pushes no progress range, so the progress needs
//    no lock as long as every progress step stays on the write pool.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Jobs.h"
#include "Engine/InstallerResult.h"
#include "Engine/InstallerState.h"

namespace Corvalde::Installer {

class InstallerJob : public Jobs::Job {
public:
    // Reports to the installer state's status queue.
    InstallerJob(int32_t inputCount, uint32_t line);
    ~InstallerJob() override = default;

    uint32_t GetLine() const { return record.line; }
    // Pushes a copy of status onto the status queue.
    void ReportStatus(const InstallerResult& status);

    // Moves the progress bar by weight (nothing for 0 or less).
    static void AdvanceProgress(float weight);

protected:
    // The data in slot when it is of class T, else null (a chain built
    // wrongly must fail, not misread its inputs).
    template <class T>
    T* InputAs(int32_t slot) const
    {
        return dynamic_cast<T*>(GetInput(slot));
    }
    // The code 3 result a job reports when an input is missing or of the
    // wrong class; where names the job.
    static InstallerResult MissingInput(const char* where);

private:
    struct JobRecord {
        StatusQueue* statusQueue;
        uint32_t line;
    };
    JobRecord record;
};

}  // namespace Corvalde::Installer
