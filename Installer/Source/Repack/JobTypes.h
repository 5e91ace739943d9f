// The type codes of the installer's jobs. The job controller sends each
// code to its worker pool; "psup" has no pool and runs inline.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Jobs.h"

namespace Corvalde::Installer::JobTypes {

inline constexpr uint32_t kRead = Jobs::MakeType("read");
inline constexpr uint32_t kDecompress = Jobs::MakeType("dcmp");
inline constexpr uint32_t kOggVorbisToWav = Jobs::MakeType("ogwa");
inline constexpr uint32_t kPatch = Jobs::MakeType("ptch");
inline constexpr uint32_t kCompress = Jobs::MakeType("cmpr");
inline constexpr uint32_t kBlockEntry = Jobs::MakeType("blke");
inline constexpr uint32_t kWrite = Jobs::MakeType("writ");
inline constexpr uint32_t kPassThrough = Jobs::MakeType("psst");
inline constexpr uint32_t kCopyPatch = Jobs::MakeType("cppt");
inline constexpr uint32_t kPatchSetup = Jobs::MakeType("psup");

}  // namespace Corvalde::Installer::JobTypes
