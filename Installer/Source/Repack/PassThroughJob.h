// Copies an input too large for an in-memory chain: one job reads the
// decoded bytes in 10 MiB pieces and writes each through the repack target
// at once (the streaming loop, StreamingCopyJob.h), so at most one piece of
// the item is in memory.
//
// 1. The item is the whole decoded member, opened before the first read
//    with the located source name and the repack's options, as an
//    in-memory chain's write would open it.
// 2. The progress step runs whatever the outcome.
#pragma once
#include <cstdint>
#include "Corvalde/Sys/Allocator_STL.h"
#include "Repack/JobTypes.h"
#include "Repack/StreamingCopyJob.h"

namespace Corvalde::Installer {

class PassThroughJob : public StreamingCopyJob {
public:
    // name is the item's ("to"), sourceName the located input's.
    PassThroughJob(RepackTarget* target, const char* name, const char* sourceName, const char* options,
                   float weight, uint32_t line);
    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kPassThrough; }

private:
    struct PassThroughRecord {
        RepackTarget* target;
        STL::String name;
        STL::String sourceName;
        STL::String options;
        float weight;
    };

    PassThroughRecord record;
};

}  // namespace Corvalde::Installer
