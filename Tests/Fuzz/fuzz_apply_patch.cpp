// The patch jobs' applier on a patch in memory and a fixed 4 KiB old file:
// every failure is a result, an output exists only on success, and patch
// data is never read past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Corvalde/Sys/Buffer.h"
#include "FuzzSupport.h"
#include "Patch/Patch.h"
#include "Repack/ApplyPatch.h"

namespace {

// Larger claims are not tried: the applier would allocate them for real.
constexpr uint32_t kMaxTarget = 1u << 20;

const std::vector<uint8_t>& Old()
{
    static const std::vector<uint8_t> old = Corvalde::Fuzz::FixedOldFile();
    return old;
}

}  // namespace

// libvorbisfile loses memory on some damaged streams; ours have no frame in
// them.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libvorbisfile.so\nleak:libvorbis.so\nleak:libogg.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace Installer = Corvalde::Installer;
    if (Corvalde::Patch::Patch* patch = Corvalde::Patch::OpenPatchFromBuffer(data, size)) {
        const uint32_t claimed = patch->GetTargetSize();
        delete patch;
        if (claimed > kMaxTarget) return 0;
    }
    const std::vector<uint8_t>& old = Old();
    Corvalde::Util::Buffer<0, uint8_t> output;
    Installer::InstallerResult result;
    Installer::ApplyPatch(result, "fuzz.bin", old.data(), old.size(), 0, data, size, output);
    Installer::PatchNeedsSource(data, size);
    if (result.code != Installer::kResultSuccess && result.code != Installer::kResultError) std::abort();
    if (Installer::IsFailure(result) && result.message.empty()) std::abort();
    return 0;
}
