#include "Repack/PassThroughJob.h"

namespace Corvalde::Installer {

PassThroughJob::PassThroughJob(RepackTarget* target, const char* name, const char* sourceName, const char* options,
                               float weight, uint32_t line)
    : InstallerJob(1, line), record{target, name, sourceName, options, weight}
{
}

bool PassThroughJob::Execute()
{
    ReportStatus(InstallerResult{kResultError, "not built yet"});
    return false;
}

bool PassThroughJob::ReadPiece(QFileHandle*, void*, uint32_t, uint32_t& read)
{
    read = 0;
    return false;
}
void PassThroughJob::ReopenArchive(QFileHandle*) {}
bool PassThroughJob::IsNotStreaming() { return true; }

}  // namespace Corvalde::Installer
