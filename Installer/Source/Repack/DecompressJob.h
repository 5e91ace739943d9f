// Decodes a member's stored bytes in memory with the archive's own sector
// decoding: the member's second, detached handle takes its stored bytes
// from the read job's buffer.
//
// 1. The decoded size is checked before anything is allocated: 2^32 or
//    more fails with the over-4-GB text, an empty handle with the decoding
//    error.
// 2. The whole decoded size must come back; a short read is a decoding
//    failure, reported once with code 3. The job does not retry.
// 3. The member's handle is closed once decoded, so nothing refers to the
//    stored bytes when they are freed.
#pragma once

#include <cstdint>

#include "Repack/InstallerJob.h"
#include "Repack/JobTypes.h"

namespace Corvalde::Installer {

class DecompressJob : public InstallerJob {
public:
    explicit DecompressJob(uint32_t line) : InstallerJob(2, line) {}

    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kDecompress; }
};

}  // namespace Corvalde::Installer
