// Patch application for the patch jobs: the new file from an old file held
// in memory and the bytes of a patch.
//
// 1. Data that is no patch comes through unchanged. Data that begins with
//    "PTCH" but that detection refuses is a damaged patch and fails.
// 2. A target size of 0 leaves the output as it was.
// 3. Difference patches (BSD0, BSDP, COUP) check the source before the
//    output is sized, so a damaged header on the wrong file costs nothing.
//    The output comes from an allocation that may fail: the target size is
//    outside input.
// 4. COPY: the payload's first target-size bytes are the new file; a
//    shorter payload fails. A new-style COPY with an empty payload and equal
//    sizes is a copy of the source, applied as a difference patch.
// 5. CPOG: the payload is Ogg Vorbis, the new file its WAV image, sized by
//    the decoder.
// 6. BSD0, BSDP and COPY results of a new-style patch are checked against
//    its target digest unless that digest is all zero.
// Texts are built in pieces: no patch or name text is ever used as a format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvalde/Sys/Buffer.h"
#include "Engine/InstallerResult.h"
#include "Patch/Patch.h"

namespace Corvalde::Installer {

// name names the output in messages; word is handed on and not read.
void ApplyPatch(InstallerResult& result, const char* name, const void* source, std::size_t sourceSize,
                uint32_t word, const void* patch, std::size_t patchSize, Util::Buffer<0, uint8_t>& output);

// Whether applying the data needs the old file: false for data that is no
// patch and for COPY and CPOG patches (except the copy-of-the-source form).
bool PatchNeedsSource(const void* patch, std::size_t patchSize);

// The failure texts, shared with the streamed copy of a patch: code 3,
// "{ErrorApplyingPatch%s} " with the name, middle as it is, then tail.
void FailPatch(InstallerResult& result, const char* name, const STL::String& middle, const char* tail);
// A COPY payload that holds less than the target.
void FailShortPayload(InstallerResult& result, const char* name);
// Fails result with the MD5 mismatch text when actual is not expected;
// where names the step in the text.
void CheckTargetDigest(InstallerResult& result, const char* name, const uint8_t* expected, const uint8_t* actual,
                       const char* where);

namespace NXUpdate {

// Sizes output and applies patch by its transform type.
void PTCApply(InstallerResult& result, const char* name, Patch::Patch& patch, Util::Buffer<0, uint8_t>& output,
              const void* source, std::size_t sourceSize);

// Verify, size the output, Apply. With targetDigest (16 bytes) the MD5 of
// the output is taken as it is written; meaningful only on success.
void PTCApply_BSDiff(InstallerResult& result, const char* name, Patch::Patch& patch,
                     Util::Buffer<0, uint8_t>& output, const void* source, std::size_t sourceSize,
                     uint8_t* targetDigest = nullptr);

}  // namespace NXUpdate

}  // namespace Corvalde::Installer
