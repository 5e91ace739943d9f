/*
 * Makes a new file in memory from a patch and, where the patch needs it, the old file. ApplyPatch
 * opens the patch bytes, copies data that is no patch, and gives a real patch to PTCApply, which
 * chooses by transform tag between a plain copy, a difference patch and an Ogg decode. Difference
 * patches go through PTCApply_BSDiff, which verifies the source, sizes the output and applies.
 * Outcomes travel in the caller's InstallerResult, so the output counts only when that is no
 * failure. PatchNeedsSource answers from the patch alone whether the old file must be supplied.
 */
#include "Repack/ApplyPatch.h"

#include <cstring>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Memory.h"
#include "Engine/MessageFormat.h"
#include "Repack/InstallerOgg.h"

namespace Corvalde::Installer {
namespace {

namespace Pt = Corvalde::Patch;
using Pt::Patch;

// The opening piece of every failure text.
STL::String ErrorPrefix(const char* name)
{
    return FormatLocalizedMessage("{ErrorApplyingPatch%s} ", name != nullptr ? name : "");
}

// The output becomes count bytes, not filled. The count comes from a patch
// header, so running out of memory is a failure of this patch, not of the
// process.
bool SizeOutput(InstallerResult& result, const char* name, Util::Buffer<0, uint8_t>& output, std::size_t count)
{
    // The former content is given up first, so neither the source nor the patch bytes may lie in
    // output. A count of 0 ends here as a success with an empty output.
    output.Allocate(0);
    if (count == 0) return true;
    void* block = Memory::AllocateUnchecked(count);
    if (block == nullptr) {
        FailPatch(result, name, "", "(Out of memory.) {ContactTechSupport} (ApplyPatch)");
        return false;
    }
    // From here the block belongs to output, which is why its fields are set directly instead of
    // through an allocation that cannot report failure.
    output.data = static_cast<uint8_t*>(block);
    output.size = static_cast<uint32_t>(count);
    return true;
}

bool IsNewStyle(const Patch& patch)
{
    return std::strcmp(patch.GetKindName(), "v2patch") == 0;
}

// The target digest of a new-style patch when it is not all zero.
bool ExpectedTargetDigest(const Patch& patch, uint8_t* digest)
{
    if (!IsNewStyle(patch)) return false;
    uint32_t length = 0;
    const uint8_t* transform = patch.GetTransformData(length);
    const uint32_t offset = patch.GetDataOffset();
    uint8_t digests[2 * Hash::MD5::kDigestSize];
    // Stepping back by the data offset gives the first byte of the patch. With offset 64 and
    // length 100, the reader gets 164 bytes from the start.
    if (!Pt::ReadPatchDigests(transform - offset, std::size_t(offset) + length, digests)) return false;
    // The second of the two digests is the target's; the first is not used here.
    std::memcpy(digest, digests + Hash::MD5::kDigestSize, Hash::MD5::kDigestSize);
    // One byte other than 0 makes the digest count. On false, digest may already have been written
    // and must be ignored.
    for (std::size_t i = 0; i < Hash::MD5::kDigestSize; ++i) {
        if (digest[i] != 0) return true;
    }
    return false;
}

// A new-style COPY with nothing in it stands for "the target is the source".
bool IsSourceCopy(const Patch& patch)
{
    uint32_t length = 0;
    patch.GetTransformData(length);
    // The new style is required, so an old-style COPY with an empty payload and a target above 0
    // is a short payload instead.
    return patch.GetTransformTag() == Pt::kTagCopy && IsNewStyle(patch) && length == 0 &&
           patch.GetSourceSize() == patch.GetTargetSize();
}

bool BeginsWithPatchTag(const void* data, std::size_t size)
{
    // The size is tested first, so data shorter than four bytes is not read past its end.
    return size >= 4 && std::memcmp(data, "PTCH", 4) == 0;
}

}  // namespace

void FailPatch(InstallerResult& result, const char* name, const STL::String& middle, const char* tail)
{
    result.code = kResultError;
    result.message = ErrorPrefix(name);
    result.message += middle;
    // tail is used as a format, so it must be fixed text; variable text belongs in middle, which
    // is appended as it is.
    result.message += FormatLocalizedMessage(tail);
}

void FailShortPayload(InstallerResult& result, const char* name)
{
    FailPatch(result, name, "",
              "(Patch payload is shorter than its target.) {ContactTechSupport} (NXUpdate::PTCApply)");
}

void CheckTargetDigest(InstallerResult& result, const char* name, const uint8_t* expected, const uint8_t* actual,
                       const char* where)
{
    // A match leaves result untouched, so the caller's earlier outcome stands.
    if (std::memcmp(expected, actual, Hash::MD5::kDigestSize) == 0) return;
    char expectedText[kDigestTextSize];
    char actualText[kDigestTextSize];
    FormatDigestHex(expected, expectedText, sizeof expectedText);
    FormatDigestHex(actual, actualText, sizeof actualText);
    STL::String middle = "(MD5 mismatch: expected 0x";
    middle += expectedText;
    middle += ", actual 0x";
    middle += actualText;
    middle += ".) ";
    FailPatch(result, name, middle, "{ContactTechSupport} ");
    // where is appended afterwards instead of being put into the tail, which would treat it as a
    // format.
    result.message += "(";
    result.message += where;
    result.message += ")";
}

namespace NXUpdate {

void PTCApply_BSDiff(InstallerResult& result, const char* name, Patch& patch, Util::Buffer<0, uint8_t>& output,
                     const void* source, std::size_t sourceSize, uint8_t* targetDigest)
{
    result = MakeSuccessResult();
    STL::String verifyText;
    bool ok = patch.Verify(source, sourceSize, &verifyText);
    // SizeOutput has already written its own failure, and returning here keeps the general text
    // below from replacing it.
    if (ok && !SizeOutput(result, name, output, patch.GetTargetSize())) return;
    if (ok) {
        Hash::MD5::Context digest;
        patch.SetTargetDigest(targetDigest != nullptr ? &digest : nullptr);
        ok = patch.Apply(source, sourceSize, output.data, output.size);
        // The context lives only in this block while the patch object lives on, so the pointer has
        // to be taken back even when Apply failed.
        patch.SetTargetDigest(nullptr);
        if (ok && targetDigest != nullptr) Hash::MD5::Final(digest, targetDigest);
    }
    if (!ok) {
        // verifyText holds what Verify reported, if anything; the space parts it from the fixed
        // text.
        if (!verifyText.empty()) verifyText += " ";
        FailPatch(result, name, verifyText, "(PTCApply_BSDiff failed.) {ContactTechSupport} (NXUpdate::PTCApply)");
    }
}

void PTCApply(InstallerResult& result, const char* name, Patch& patch, Util::Buffer<0, uint8_t>& output,
              const void* source, std::size_t sourceSize)
{
    result = MakeSuccessResult();
    uint8_t expected[Hash::MD5::kDigestSize];
    uint8_t actual[Hash::MD5::kDigestSize];
    const uint32_t tag = patch.GetTransformTag();
    switch (tag) {
    case Pt::kTagCopy:
        if (!IsSourceCopy(patch)) {
            uint32_t length = 0;
            const uint8_t* payload = patch.GetTransformData(length);
            const uint32_t targetSize = patch.GetTargetSize();
            // Tested before the copy, which would otherwise read past the payload. With a target
            // of 100, a payload of 99 fails, and of 120 bytes the first 100 are used.
            if (length < targetSize) {
                FailShortPayload(result, name);
                return;
            }
            if (!SizeOutput(result, name, output, targetSize)) return;
            // At size 0 the output has no block, and memcpy must not be given a null pointer.
            if (targetSize != 0) std::memcpy(output.data, payload, targetSize);
            if (ExpectedTargetDigest(patch, expected)) {
                Hash::MD5::Compute(actual, output.data, output.size);
                CheckTargetDigest(result, name, expected, actual, "NXUpdate::PTCApply");
            }
            return;
        }
        // A copy of the source keeps its COPY tag here, so the digest check below applies to it as
        // well.
        [[fallthrough]];
    case Pt::kTagBsd0:
    case Pt::kTagBsdp:
    case Pt::kTagCoup: {
        const bool check = tag != Pt::kTagCoup && ExpectedTargetDigest(patch, expected);
        // The null pointer spares the MD5 work when there is no digest to compare with.
        PTCApply_BSDiff(result, name, patch, output, source, sourceSize, check ? actual : nullptr);
        // After a failure actual may be unset, and a comparison would replace the first failure's
        // text.
        if (check && !IsFailure(result)) CheckTargetDigest(result, name, expected, actual, "NXUpdate::PTCApply");
        return;
    }
    case Pt::kTagCpog: {
        uint32_t length = 0;
        const uint8_t* payload = patch.GetTransformData(length);
        // The header's target size is not consulted; the decoder reports through result directly.
        InstallerDecompressOgg(result, payload, length, output);
        return;
    }
    default:
        result.code = kResultError;
        // Built by hand because the tag is a format argument, and FailPatch's tail takes none.
        result.message = ErrorPrefix(name);
        result.message += FormatLocalizedMessage("(Unknown patch type: %d.) {ContactTechSupport} (NXUpdate::PTCApply)",
                                                 static_cast<int32_t>(tag));
        return;
    }
}

}  // namespace NXUpdate

void ApplyPatch(InstallerResult& result, const char* name, const void* source, std::size_t sourceSize,
                uint32_t /*word*/, const void* patch, std::size_t patchSize, Util::Buffer<0, uint8_t>& output)
{
    result = MakeSuccessResult();
    const char* detection = "";
    Patch* object = Pt::OpenPatchFromBuffer(patch, patchSize, &detection);
    if (object == nullptr) {
        // Both cases come back as null, so the first four bytes tell a damaged patch from data
        // that is no patch.
        if (BeginsWithPatchTag(patch, patchSize)) {
            STL::String middle = "(";
            middle += detection;
            middle += ") ";
            FailPatch(result, name, middle, "{ContactTechSupport} (ApplyPatch)");
            return;
        }
        if (SizeOutput(result, name, output, patchSize) && patchSize != 0) {
            std::memcpy(output.data, patch, patchSize);
        }
        return;
    }
    // With a target size of 0 nothing is applied, and result stays the success set at the top.
    if (object->GetTargetSize() != 0) NXUpdate::PTCApply(result, name, *object, output, source, sourceSize);
    delete object;
}

bool PatchNeedsSource(const void* patch, std::size_t patchSize)
{
    Patch* object = Pt::OpenPatchFromBuffer(patch, patchSize);
    if (object == nullptr) return false;
    const uint32_t tag = object->GetTransformTag();
    // An unknown tag counts as needing the source. The answer is taken before the delete, since
    // IsSourceCopy still reads the object.
    const bool needs = (tag != Pt::kTagCopy && tag != Pt::kTagCpog) || IsSourceCopy(*object);
    delete object;
    return needs;
}

}  // namespace Corvalde::Installer
