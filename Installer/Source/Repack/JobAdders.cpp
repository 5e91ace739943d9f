#include "Repack/JobAdders.h"

namespace Corvalde::Installer {

namespace {
InstallerResult NotBuilt() { return InstallerResult{kResultError, "not built yet"}; }
}  // namespace

InstallerResult AddReadJob(Jobs::JobGraph&, HQFileJobData*, int32_t&, uint32_t) { return NotBuilt(); }
InstallerResult AddDecompressJob(Jobs::JobGraph&, const char*, const ContentDigest&, Quarry::Archive*, int32_t,
                                 int32_t&, uint32_t)
{
    return NotBuilt();
}
InstallerResult AddOggVorbisToWavJob(Jobs::JobGraph&, int32_t, int32_t&, uint32_t) { return NotBuilt(); }
InstallerResult AddCompressJob(Jobs::JobGraph&, RepackTarget*, uint32_t, uint32_t, int32_t, int32_t&, uint32_t)
{
    return NotBuilt();
}
InstallerResult AddWriteJob(Jobs::JobGraph&, const char*, const char*, RepackTarget*, const char*, float, int32_t,
                            int32_t&, uint32_t)
{
    return NotBuilt();
}
InstallerResult AddBlockEntryJob(Jobs::JobGraph&, HQFileJobData*, int32_t, int32_t&, uint32_t) { return NotBuilt(); }
InstallerResult ConnectToChain(Jobs::JobGraph&, int32_t, int32_t, int32_t&) { return NotBuilt(); }
InstallerResult SubmitChain(InstallerState&, Jobs::JobGraph&) { return NotBuilt(); }
InstallerResult EnqueueJob(InstallerState&, const Jobs::RefPtr<Jobs::Job>&) { return NotBuilt(); }
void SetJobChainFaults(const JobChainFaults&) {}

}  // namespace Corvalde::Installer
