/*
 * Takes a repack from its input's name to a queued job chain, and also holds two paths that need
 * no chain: the preload and the write from memory. RepackThroughJobs has LocateInput find the
 * input, asks the target for its flags and passes both to the builder. LocateInput and
 * Converter::Preload walk a view alike, from its back and through IsSearched, so they consider the
 * same archives for the same input and view.
 */
#include "Repack/Converter.h"

#include "Corvalde/Sys/File.h"
#include "Engine/ConflictManager.h"
#include "Engine/MessageFormat.h"
#include "Engine/StreamingServices.h"
#include "Engine/StringUtilities.h"
#include "Repack/RepackThrottle.h"
#include "Repack/TargetPaths.h"

namespace Corvalde::Installer {
namespace {

// The converters' preloads come after the archives' own.
constexpr int32_t kPreloadPriorityClass = 6;

bool HasDigest(const ContentDigest& digest)
{
    for (uint8_t byte : digest)
        if (byte != 0) return true;
    return false;
}

// Whether an entry of a view is looked at for an input.
bool IsSearched(const ArchiveStackEntry& entry, bool hasDigest)
{
    // An entry without an archive is skipped even for an input with a digest.
    if (entry.archive == nullptr) return false;
    return hasDigest || entry.priority != InstallerState::kCommonArchivePriority;
}

InstallerResult NotFound(const STL::String& name)
{
    return {kResultError,
            FormatLocalizedMessage("{File%sNotFound} {ContactTechSupport} (LocateInput)", ToPosixPath(name))};
}

}  // namespace

InstallerResult LocateInput(const char* inputPath, const ContentDigest& digest, const ArchiveView& view,
                            LocatedInput& located)
{
    const InstallerState& state = GetInstallerState();
    const char* input = inputPath != nullptr ? inputPath : "";
    // Cleared up front, so a plain file and a failed search both leave it null.
    located.archive = nullptr;
    if (view.empty()) {
        // The parts are joined without separators, so they must bring their own: "D:/", "data/"
        // and "a.txt" give "D:/data/a.txt".
        STL::String name = state.sourcePath;
        name += state.basePath;
        name += input;
        located.name = GetConflictManager().GetWorkingPathBeforePass(RepackTargetPaths::CurrentPass(), name.c_str());
        // The message names the joined path, while located.name keeps the working path that was
        // tested.
        if (File::GetPathType(located.name.c_str()) != File::kPathFile) return NotFound(name);
        return {};
    }
    located.name = state.basePath;
    located.name += input;
    const bool hasDigest = HasDigest(digest);
    for (auto entry = view.rbegin(); entry != view.rend(); ++entry) {
        if (!IsSearched(**entry, hasDigest)) continue;
        QPKFile file;
        // A failed lookup only moves the search on to the next entry; its own result is dropped,
        // and NotFound speaks for the whole view.
        if (IsFailure(file.LocateInArchive(located.name.c_str(), digest, (*entry)->archive))) continue;
        located.archive = file.archive;
        return {};
    }
    return NotFound(located.name);
}

InstallerResult RepackThroughJobs(ChainBuilder builder, const RepackInputs& inputs, const RepackOutput& output,
                                  const RepackProgress& progress, MissingInput0 missing)
{
    InstallerState& state = GetInstallerState();
    LocatedInput located;
    // Only the archive found is kept: the builder may ask for another
    // channel's view, which replaces this one.
    InstallerResult result = LocateInput(inputs.path[0].c_str(), inputs.digest[0],
                                         state.GetArchiveView(static_cast<int32_t>(inputs.channel[0])), located);
    if (IsFailure(result)) {
        if (missing == MissingInput0::kStops) return result;
        // The name stays: it is the item's source name.
        located.archive = nullptr;
    }
    const uint32_t flags = output.target->ShouldCompress(output.name.c_str(), 1);
    // The builder runs first, as the argument, so its chain is already queued when the wait
    // begins.
    return WaitIfAboveHighWaterMark(builder(located, flags, state, inputs, output, progress));
}

InstallerResult WriteBufferToTarget(RepackTarget* target, const void* bytes, uint32_t size, const char* name,
                                    const char* sourceName, const char* options)
{
    RepackTarget::OpenResult open = target->Open(name, sourceName, size, options, 0);
    if (IsFailure(open.result)) {
        if (open.handle != nullptr) target->Abort(open.handle);
        return open.result;
    }
    // An Open that reports no failure but gives no handle is still an error, as there is nothing
    // to write to or close.
    if (open.handle == nullptr)
        return {kResultError, FormatLocalizedMessage("{ErrorWriting%s} {ContactTechSupport} (WriteBufferToTarget)",
                                                     ToPosixPath(STL::String(name)))};
    InstallerResult result = open.result;
    // An empty item skips the write but still goes through Open and Close.
    if (size != 0 && bytes != nullptr) FoldResult(result, target->Write(open.handle, bytes, size));
    // Tests the result folded so far, Open's included: with size 0, a warning from Open alone
    // aborts the item.
    FoldResult(result, result.code >= kResultWarning ? target->Abort(open.handle) : target->Close(open.handle));
    return result;
}

InstallerResult Converter::Preload(const char* inputPath, const ContentDigest& digest, const ArchiveView& view)
{
    if (inputPath == nullptr || inputPath[0] == '\0' || view.empty()) return {};
    STL::String name = GetInstallerState().basePath;
    name += inputPath;
    const bool hasDigest = HasDigest(digest);
    InstallerResult result;
    for (auto entry = view.rbegin(); entry != view.rend(); ++entry) {
        if (!IsSearched(**entry, hasDigest)) continue;
        QPKFile file;
        result = file.OpenWithDigest(name.c_str(), digest, (*entry)->archive);
        if (IsFailure(result)) continue;
        // The first archive that opens the input ends the walk, even when the preload is refused.
        if (!PreloadArchivedFile(file.GetHandle(), kPreloadPriorityClass, 0)) {
            // Both names are arguments, never part of a format.
            const STL::String what = FormatUIString("%s : %s", file.GetName(), name);
            FoldResult(result,
                       {kResultMessage, FormatLocalizedMessage("{ErrorReading%s} (Converter::Preload)", what)});
        }
        return result;
    }
    // If IsSearched let no entry through, result still has its default value, the same one an
    // empty view returns.
    return result;
}

}  // namespace Corvalde::Installer
