/*
 * Passes the object at input 1, the stored bytes, on as the output after attaching the handle of
 * the member at input 0; a missing input is reported and ends the job first.
 */
#include "Repack/BlockEntryJob.h"

#include "Repack/HQFileJobData.h"
#include "Repack/ManagedBuffer.h"

namespace Corvalde::Installer {

bool BlockEntryJob::Execute()
{
    HQFileJobData* member = InputAs<HQFileJobData>(0);
    ManagedBuffer<0>* stored = InputAs<ManagedBuffer<0>>(1);
    if (member == nullptr || stored == nullptr) {
        ReportStatus(MissingInput("BlockEntryJob::Execute"));
        return false;
    }
    stored->AttachHandle(member->GetHandle());
    SetOutput(stored);
    return true;
}

}  // namespace Corvalde::Installer
