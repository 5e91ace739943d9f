// Streams a patch file too large for memory (above 100 MiB) that holds a
// whole new file, in 10 MiB pieces through the repack target (the
// streaming loop, StreamingCopyJob.h).
//
// 1. The first piece is read before the item is opened and decides what
//    the item is: a COPY patch's payload without the header, exactly its
//    target size (the rest of a longer payload is dropped); data that is no
//    patch, whole. A payload shorter than the target, a damaged patch
//    header and every other transform fail before anything is opened:
//    they cannot be applied in pieces.
// 2. The item is opened with the payload's size, the located source name
//    and the repack's options.
// 3. A new-style COPY with a target digest that is not all zero must give
//    an item of that MD5; otherwise the item is aborted.
// 4. No progress step: the chain's weight is not passed on.
#pragma once
#include <cstdint>
#include "Corvalde/Sys/Allocator_STL.h"
#include "Repack/JobTypes.h"
#include "Repack/StreamingCopyJob.h"

namespace Corvalde::Installer {

class CopyPatchJob : public StreamingCopyJob {
public:
    // name is the item's ("to"), sourceName the located input 0's.
    CopyPatchJob(RepackTarget* target, const char* name, const char* sourceName, const char* options,
                 uint32_t line);
    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kCopyPatch; }

    // What of a patch file of fileSize bytes, whose first count bytes are
    // piece, is the new file.
    static InstallerResult PlanItem(const char* name, const uint8_t* piece, uint32_t count, uint32_t fileSize,
                                    ItemSpan& span);

private:
    RepackTarget* target;
    STL::String name;
    STL::String sourceName;
    STL::String options;
};

}  // namespace Corvalde::Installer
