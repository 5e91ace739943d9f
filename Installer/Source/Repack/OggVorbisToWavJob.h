// Turns Ogg Vorbis bytes into a WAV image in memory, with the installer's
// one Ogg decoder. Any failure is reported with the one text of the job:
// "Couldn't decompress Ogg data. ..." (the decoder's detailed texts are
// for the installer's own data files).
#pragma once

#include <cstdint>

#include "Repack/InstallerJob.h"
#include "Repack/JobTypes.h"

namespace Corvalde::Installer {

class OggVorbisToWavJob : public InstallerJob {
public:
    explicit OggVorbisToWavJob(uint32_t line) : InstallerJob(1, line) {}

    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kOggVorbisToWav; }
};

}  // namespace Corvalde::Installer
