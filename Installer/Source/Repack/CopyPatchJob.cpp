/*
 * Streams one item out of a large patch file without holding the file in memory. Execute fills a
 * plan with the target, the names, the options and PlanItem as a callback, and the inherited
 * StreamItem does the reading and writing. PlanItem looks at the first piece and answers with a
 * span: how much to skip, how much to copy and whether a digest must match.
 */
#include "Repack/CopyPatchJob.h"

#include <cstring>

#include "Engine/MessageFormat.h"
#include "Patch/Patch.h"
#include "Repack/ApplyPatch.h"

namespace Corvalde::Installer {

namespace {

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The size test comes first, so that a piece shorter than four bytes is not read past its end.
bool BeginsWithPatchTag(const uint8_t* data, uint32_t size) { return size >= 4 && std::memcmp(data, "PTCH", 4) == 0; }

bool IsAllZero(const uint8_t* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace

CopyPatchJob::CopyPatchJob(RepackTarget* target, const char* name, const char* sourceName, const char* options,
                           uint32_t line)
    : StreamingCopyJob(1, line),
      target(target),
      name(TextOrEmpty(name)),
      sourceName(TextOrEmpty(sourceName)),
      options(TextOrEmpty(options))
{
}

InstallerResult CopyPatchJob::PlanItem(const char* name, const uint8_t* piece, uint32_t count, uint32_t fileSize,
                                       ItemSpan& span)
{
    InstallerResult result;
    const char* detection = "";
    Patch::PatchHeader header;
    // A header that cannot be read has two meanings: data starting with the patch tag is a damaged
    // patch and fails, anything else is copied whole.
    if (!Patch::ReadPatchHeader(piece, count, fileSize, header, &detection)) {
        if (BeginsWithPatchTag(piece, count)) {
            STL::String middle = "(";
            middle += detection;
            middle += ") ";
            FailPatch(result, name, middle, "{ContactTechSupport} (CopyPatchJob::Execute)");
            return result;
        }
        // No patch: the file is the item.
        span.skip = 0;
        span.size = fileSize;
        return result;
    }
    if (header.tag != Patch::kTagCopy) {
        FailPatch(result, name,
                  FormatLocalizedMessage("(Patch type %d cannot be applied in pieces.) ",
                                         static_cast<int32_t>(header.tag)),
                  "{ContactTechSupport} (CopyPatchJob::Execute)");
        return result;
    }
    // With a target of 1000 bytes, a payload of 900 fails here; one of 1100 passes and its last
    // 100 bytes stay outside the span.
    if (header.dataLength < header.targetSize) {
        FailShortPayload(result, name);
        return result;
    }
    span.skip = header.dataOffset;
    span.size = header.targetSize;
    // Old-style patches, empty targets and all-zero digests go through without a digest check.
    span.checkDigest =
        header.newStyle && header.targetSize != 0 && !IsAllZero(header.targetDigest, sizeof header.targetDigest);
    std::memcpy(span.digest, header.targetDigest, sizeof span.digest);
    return result;
}

bool CopyPatchJob::Execute()
{
    // The plan borrows the text of the job's own strings, which outlive the StreamItem call.
    StreamPlan plan;
    plan.target = target;
    plan.name = name.c_str();
    plan.sourceName = sourceName.c_str();
    plan.options = options.c_str();
    plan.where = "CopyPatchJob::Execute";
    plan.firstPiece = &CopyPatchJob::PlanItem;
    return StreamItem(plan);
}

}  // namespace Corvalde::Installer
