// The installer's entry to the Ogg decoder: a WAV image plus a result with
// a text for each failure. Patches' Ogg transform and the installer's own
// data files call this; the decoder itself lives in the shared converter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvalde/Sys/Buffer.h"
#include "Engine/InstallerResult.h"
#include "OggConverter/OggConverter.h"

namespace Corvalde::Installer {

// Decodes count bytes of Ogg Vorbis into output; result is {0, ""} or code
// 3 with the failure's text.
void InstallerDecompressOgg(InstallerResult& result, const void* bytes, std::size_t count,
                            Util::Buffer<0, uint8_t>& output);

// The result that InstallerDecompressOgg reports for a decoder record.
InstallerResult InstallerOggResult(const Ogg::OggDecodeResult& decoded);

}  // namespace Corvalde::Installer
