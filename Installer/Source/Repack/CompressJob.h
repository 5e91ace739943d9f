// Encodes raw bytes for an archive target in memory, with the target
// archive's own sector encoding, so the write worker only copies finished
// bytes.
//
// 1. The compressor handle is given the raw size; the room it reports for
//    the encoded form is allocated before the memory unit over it is made,
//    so the unit never grows in small steps. The unit reaches the bytes
//    through the buffer object, never through a copy of its pointer.
// 2. The encoding is complete once the raw size is written: its stored
//    size is known and the compressor's unit holds the block attributes,
//    CRC-32 and MD5 included. The data source is then dropped, so nothing
//    refers to the encoded bytes but the buffer that carries them.
// 3. An encoded form larger than the raw bytes is not kept: the handle's
//    block becomes a plain one (not compressed, not a single unit, both
//    sizes the raw size) and travels with the raw bytes. An encoded form
//    as large as the raw bytes is kept.
// 4. Sizes are checked before they are narrowed to 32 bits.
#pragma once

#include <cstdint>

#include "Repack/InstallerJob.h"
#include "Repack/JobTypes.h"

namespace Corvalde::Installer {

class CompressJob : public InstallerJob {
public:
    explicit CompressJob(uint32_t line) : InstallerJob(2, line) {}

    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kCompress; }
};

}  // namespace Corvalde::Installer
