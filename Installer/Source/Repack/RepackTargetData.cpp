#include "Repack/RepackTargetData.h"

#include "Engine/RepackTarget.h"

namespace Corvalde::Installer {

namespace {
// The item takes its bytes as they come (stored or raw), never re-encoded.
constexpr uint32_t kOpenFlags = 0x400;
}  // namespace

InstallerResult RepackTargetData::Open(const char* name, const char* sourceName, uint32_t size, const char* options)
{
    RepackTarget::OpenResult opened = target->Open(name, sourceName, size, options, kOpenFlags);
    file = opened.handle;
    return opened.result;
}

}  // namespace Corvalde::Installer
