// qpktool patch info|apply: the patch appliers from the shell.
//
//   patch info PATCH          kind, sizes, transform tag and digests, or the
//                             detection text (exit 1)
//   patch apply OLD PATCH OUT checks the old file's size and digest, applies,
//                             checks the target digest when the patch has
//                             one; OUT appears only when all of that passed
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Memory.h"
#include "Patch/Bsdiff.h"
#include "Patch/Patch.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace P = Corvalde::Patch;

std::string TagText(uint32_t tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = char(tag >> (8 * i));
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

std::string DigestText(const uint8_t* digest)
{
    char text[Corvalde::kDigestTextSize];
    Corvalde::FormatDigestHex(digest, text, sizeof text);
    return text;
}

struct PatchDeleter {
    void operator()(P::Patch* patch) const { delete patch; }
};
using PatchPtr = std::unique_ptr<P::Patch, PatchDeleter>;

PatchPtr OpenOrReport(const std::string& data)
{
    const char* text = "";
    PatchPtr patch(P::OpenPatchFromBuffer(data.data(), data.size(), &text));
    if (!patch) std::printf("ok=0\nerror=%s\n", text);
    return patch;
}

int InfoCommand(const Arguments& args)
{
    if (args.size() != 2) return Usage("patch info PATCH");
    std::string data;
    if (!ReadWholeFile(args[1], data)) return BadInput("cannot read %s", args[1].c_str());
    PatchPtr patch = OpenOrReport(data);
    if (!patch) return kFailed;
    uint32_t length = 0;
    patch->GetTransformData(length);
    std::printf("kind=%s\nsource-size=%u\ntarget-size=%u\ntransform=%s\ndata-offset=%u\ntransform-size=%u\n",
                patch->GetKindName(), patch->GetSourceSize(), patch->GetTargetSize(),
                TagText(patch->GetTransformTag()).c_str(), patch->GetDataOffset(), length);
    uint8_t digests[32];
    if (P::ReadPatchDigests(data.data(), data.size(), digests))
        std::printf("source-md5=%s\ntarget-md5=%s\n", DigestText(digests).c_str(), DigestText(digests + 16).c_str());
    return kOk;
}

int ApplyCommand(const Arguments& args)
{
    if (args.size() != 4) return Usage("patch apply OLD PATCH OUT");
    std::string old, data;
    if (!ReadWholeFile(args[1], old)) return BadInput("cannot read %s", args[1].c_str());
    if (!ReadWholeFile(args[2], data)) return BadInput("cannot read %s", args[2].c_str());
    PatchPtr patch = OpenOrReport(data);
    if (!patch) return kFailed;
    if (old.size() != patch->GetSourceSize()) {
        std::printf("ok=0\nerror=(size mismatch: expected %u, actual %zu.)\n", patch->GetSourceSize(), old.size());
        return kFailed;
    }
    const std::size_t size = patch->GetTargetSize();
    Corvalde::STL::String message;
    // No transform of this patch's bytes can make more than the bound: a
    // larger stated size is refused as the transform would refuse it, with
    // no buffer of that size, and a wrong source still named first.
    if (size > P::MaxPatchTarget(data.size(), old.size())) {
        if (!patch->Verify(old.data(), old.size(), &message))
            std::printf("ok=0\nerror=%s\n", message.c_str());
        else
            std::printf("ok=0\nerror=the patch cannot be applied\n");
        return kFailed;
    }
    // The size comes from the patch: an allocation that fails is an error.
    std::unique_ptr<uint8_t, void (*)(void*)> target(
        static_cast<uint8_t*>(Corvalde::Memory::AllocateUnchecked(size == 0 ? 1 : size)), Corvalde::Memory::Free);
    if (!target) {
        // A wrong source is still named before the memory.
        if (!patch->Verify(old.data(), old.size(), &message))
            std::printf("ok=0\nerror=%s\n", message.c_str());
        else
            std::printf("ok=0\nerror=out of memory for %zu bytes\n", size);
        return kFailed;
    }
    // The source check and the target digest are taken beside the transform.
    uint8_t digests[32];
    const bool hasDigests = P::ReadPatchDigests(data.data(), data.size(), digests);
    uint8_t actual[16];
    switch (P::VerifyAndApply(*patch, old.data(), old.size(), target.get(), size, &message,
                              hasDigests ? actual : nullptr)) {
    case P::CheckedApply::kApplied: break;
    case P::CheckedApply::kSourceMismatch: std::printf("ok=0\nerror=%s\n", message.c_str()); return kFailed;
    case P::CheckedApply::kNotApplied: std::printf("ok=0\nerror=the patch cannot be applied\n"); return kFailed;
    }
    if (hasDigests && std::memcmp(actual, digests + 16, 16) != 0) {
        std::printf("ok=0\nerror=(MD5 mismatch: expected 0x%s, actual 0x%s.)\n", DigestText(digests + 16).c_str(),
                    DigestText(actual).c_str());
        return kFailed;
    }
    if (!WriteFileWhole(args[3], target.get(), size)) return BadInput("cannot write %s", args[3].c_str());
    std::printf("ok=1\nsize=%zu\n", size);
    return kOk;
}

int PatchGroup(const Arguments& args)
{
    if (!args.empty() && args[0] == "info") return InfoCommand(args);
    if (!args.empty() && args[0] == "apply") return ApplyCommand(args);
    return Usage("patch info PATCH | patch apply OLD PATCH OUT");
}

TOOL_GROUP("patch", "patches: info PATCH | apply OLD PATCH OUT", PatchGroup);

}  // namespace
}  // namespace Toolframe
