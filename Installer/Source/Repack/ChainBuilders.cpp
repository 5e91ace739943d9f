#include "Repack/ChainBuilders.h"

namespace Corvalde::Installer {

namespace {
InstallerResult NotBuilt() { return InstallerResult{kResultError, "not built yet"}; }
}  // namespace

InstallerResult BuildPassThroughChain(const LocatedInput&, uint32_t, InstallerState&, const RepackInputs&,
                                      const RepackOutput&, const RepackProgress&)
{
    return NotBuilt();
}
InstallerResult BuildQuarryCopyChain(const LocatedInput&, uint32_t, InstallerState&, const RepackInputs&,
                                     const RepackOutput&, const RepackProgress&)
{
    return NotBuilt();
}
InstallerResult BuildOggChain(const LocatedInput&, uint32_t, InstallerState&, const RepackInputs&,
                              const RepackOutput&, const RepackProgress&)
{
    return NotBuilt();
}
void SetChainTraceHook(ChainTraceHook) {}
void TraceChain(const char*, const char*) {}

}  // namespace Corvalde::Installer
