// What the patch setup job needs to build the rest of a patch chain: the
// repack's inputs, which of them is the patch, and the output. The texts
// are copies, so nothing points into the repack operation.
#pragma once

#include <array>
#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Jobs.h"
#include "Engine/QPKFile.h"

namespace Corvalde::Installer {

class RepackTarget;

class PatchSetupData : public Jobs::JobData {
public:
    static constexpr int32_t kInputCount = 8;

    std::array<uint32_t, kInputCount> channel{};
    std::array<STL::String, kInputCount> path;
    // All zero: no digest.
    std::array<ContentDigest, kInputCount> digest{};
    // 1 to 7.
    uint32_t patchInput = 1;
    // Not owned: it lives until the engine has waited for every job.
    RepackTarget* target = nullptr;
    // The repack's "to" and "options", and input 0's located name, which
    // the write job hands on as the item's source name.
    STL::String name;
    STL::String sourceName;
    STL::String options;
    float weight = 0.0f;
};

}  // namespace Corvalde::Installer
