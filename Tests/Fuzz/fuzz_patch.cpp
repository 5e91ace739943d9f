// A patch in memory: recognised, every accessor, its check and its
// application to a fixed 4 KiB old file, the chunk readers, the one-call
// applier, and the header reader of a patch that arrives in pieces.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "FuzzSupport.h"
#include "Patch/Patch.h"

namespace {

// Targets larger than this are not built: a patch may claim 4 GiB.
constexpr uint32_t kMaxTarget = 1u << 20;

const std::vector<uint8_t>& Old()
{
    static const std::vector<uint8_t> old = Corvalde::Fuzz::FixedOldFile();
    return old;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace P = Corvalde::Patch;
    const std::vector<uint8_t>& old = Old();
    const char* why = nullptr;
    P::Patch* patch = P::OpenPatchFromBuffer(data, size, &why);
    const uint32_t claimed = patch != nullptr ? patch->GetTargetSize() : 0;
    std::vector<uint8_t> target(claimed < kMaxTarget ? claimed : kMaxTarget);
    if (patch != nullptr) {
        patch->GetSourceSize();
        patch->GetTransformTag();
        patch->GetKindName();
        patch->GetDataOffset();
        uint32_t length = 0;
        patch->GetTransformData(length);
        std::vector<uint8_t> copy(length);
        P::PatchCopyData(*patch, copy.data());
        Corvalde::STL::String message;
        patch->Verify(old.data(), old.size(), &message);
        patch->Apply(old.data(), old.size(), target.data(), target.size());
        delete patch;
    }
    uint32_t sourceSize = 0;
    uint32_t targetSize = 0;
    P::ReadPatchSizes(data, size, sourceSize, targetSize);
    uint8_t digests[32];
    P::ReadPatchDigests(data, size, digests);
    P::ApplyPatchFromBuffer(data, size, target.data(), target.size(), old.data(), old.size());
    // The first half as the first piece of the data, and the whole as the
    // first piece of a much longer patch.
    P::PatchHeader header;
    P::ReadPatchHeader(data, size / 2, size, header);
    P::ReadPatchHeader(data, size, uint64_t(size) << 12, header);
    return 0;
}
