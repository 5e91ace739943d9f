// The "ogg" converter: an Ogg Vorbis input decoded to a WAV item in memory.
// (The decoder itself is Shared/OggConverter's, included by its folder.)
#pragma once

#include "Repack/Converter.h"

namespace Corvalde::Installer {

class OggConverter : public Converter {
public:
    InstallerResult Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackProgress& progress) override;
    uint32_t GetJobSyncFlags() override { return kJobSyncNone; }
    float GetDiskSpaceFactor() override { return 1.9f; }
    float GetDurationFactor() override { return 18.0f; }
};

}  // namespace Corvalde::Installer
