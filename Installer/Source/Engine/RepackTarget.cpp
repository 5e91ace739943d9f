/*
 * Supplies the base-class answers for the operations that need an archive: a target that does not
 * override them returns an error naming the method that was called.
 */
#include "Engine/RepackTarget.h"

namespace Corvalde::Installer {

namespace {

InstallerResult NotAnArchive(const char* where)
{
    STL::String text("Current target is not an QPK archive. (RepackTarget::");
    text += where;
    text += ")";
    return InstallerResult{kResultError, std::move(text)};
}

}  // namespace

InstallerResult RepackTarget::OpenCompressor(uint32_t, uint32_t, QFileHandle** out)
{
    // Cleared before failing, so the caller finds null there rather than an old handle.
    if (out != nullptr) *out = nullptr;
    return NotAnArchive("OpenCompressor");
}

InstallerResult RepackTarget::DoQPKCopy(QFileHandle*, const char*) { return NotAnArchive("DoQPKCopy"); }

InstallerResult RepackTarget::GetQPKArchive(Quarry::Archive** out)
{
    if (out != nullptr) *out = nullptr;
    return NotAnArchive("GetQPKArchive");
}

}  // namespace Corvalde::Installer
