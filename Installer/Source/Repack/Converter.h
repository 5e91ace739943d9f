// How a repack turns its inputs into its output item: the converter
// interface, the common path of the converters that queue job chains, the
// writing of a whole item from memory, and the preload of streamed inputs.
//
// 1. A job converter locates input 0, takes the target's creation flags
//    for "to" and hands both to its chain builder, which opens the located
//    name. It returns once the chain is queued, after holding the install
//    thread back while the pools are above their high mark.
// 2. An input found nowhere stops the repack at once: a chain queued
//    without an archive would search every open archive and could pick a
//    member of the same name from another channel or a shared archive.
//    The patch converter alone goes on: its old file is looked for only
//    when the first patch needs it, and then by its own chain.
// 3. The archives of a view are tried newest first. The shared ones (the
//    reuse_archive archives) are tried only for an input with a content
//    digest, since a name alone may mean another product's member there.
// 4. Only the archive handle found is kept, never a pointer into the view:
//    a view asked for another channel replaces the cached one.
// 5. The direct writers (empty file, delete marker) write on the install
//    thread. Their sync flag makes the engine drain the jobs first, so no
//    write job has an item of the same target open meanwhile.
#pragma once

#include <cstdint>

#include "Engine/FileOperation.h"
#include "Engine/InstallerResult.h"
#include "Engine/InstallerState.h"
#include "Engine/QPKFile.h"
#include "Repack/ChainBuilders.h"

namespace Corvalde::Installer {

class Converter {
public:
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    virtual ~Converter() = default;

    // Called once by the repack's Execute.
    virtual InstallerResult Repack(const RepackInputs& inputs, const RepackOutput& output,
                                   const RepackProgress& progress) = 0;
    // 1: the engine goes on while the chain runs; 2: it drains the jobs
    // before the repack executes.
    virtual uint32_t GetJobSyncFlags() = 0;
    virtual float GetDiskSpaceFactor() { return 1.0f; }
    virtual float GetDurationFactor() { return 1.0f; }
    virtual bool AcceptsInputCount(int32_t count) { return count == 1; }

    // Asks the streaming layer for an input's bytes ahead of time. {0, ""}
    // for an empty path or view; code 1 when the layer refuses; the last
    // failed open when no archive of the view holds the input.
    static InstallerResult Preload(const char* inputPath, const ContentDigest& digest, const ArchiveView& view);
};

// Whether a missing input 0 stops RepackThroughJobs.
enum class MissingInput0 { kStops, kAllowed };

// The Repack of every job converter: locates input 0 on its channel, then
// calls builder with the target's ShouldCompress(to, 1).
InstallerResult RepackThroughJobs(ChainBuilder builder, const RepackInputs& inputs, const RepackOutput& output,
                                  const RepackProgress& progress, MissingInput0 missing = MissingInput0::kStops);

// Finds where an input lives. With an empty view it is a plain file: the
// source path, base path and input path joined, in its working form of the
// previous pass, found when that is a file. Otherwise the base path and the
// input path, looked up in the view's archives. Code 3 "{File%sNotFound}"
// when found nowhere; located then names the place looked at last.
InstallerResult LocateInput(const char* inputPath, const ContentDigest& digest, const ArchiveView& view,
                            LocatedInput& located);

// Writes a whole item from memory: Open (flags 0), one Write when there
// are bytes, then Close, or Abort after a warning or a failure. A handle
// that a failed Open made is aborted too, so the target's item never
// stays open.
InstallerResult WriteBufferToTarget(RepackTarget* target, const void* bytes, uint32_t size, const char* name,
                                    const char* sourceName, const char* options);

}  // namespace Corvalde::Installer
