/*
 * Fetches its three inputs, runs ApplyPatch into a fresh buffer and sets that buffer as the job's
 * output only when the patch did not fail.
 */
#include "Repack/PatchJob.h"

#include "Repack/ApplyPatch.h"
#include "Repack/ManagedBuffer.h"
#include "Repack/PatchJobParams.h"

namespace Corvalde::Installer {

bool PatchJob::Execute()
{
    ManagedBuffer<0>* source = InputAs<ManagedBuffer<0>>(0);
    ManagedBuffer<0>* patch = InputAs<ManagedBuffer<0>>(1);
    PatchJobParams* params = InputAs<PatchJobParams>(2);
    // A patch that needs no old file still gets an empty buffer, so a null source is an error.
    if (source == nullptr || patch == nullptr || params == nullptr) {
        ReportStatus(MissingInput("PatchJob::Execute"));
        return false;
    }
    Jobs::RefPtr<ManagedBuffer<0>> output(new ManagedBuffer<0>());
    InstallerResult result;
    ApplyPatch(result, params->name.c_str(), source->data, source->size, params->word, patch->data, patch->size,
               *output);
    if (IsFailure(result)) {
        ReportStatus(result);
        return false;
    }
    SetOutput(output.Get());
    return true;
}

}  // namespace Corvalde::Installer
