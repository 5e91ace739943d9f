// The last stage of an in-memory chain: opens the output item through the
// repack target, gives it its final size or the block attributes of the
// bytes, moves the progress bar, writes the bytes and closes the item.
//
// 1. The item is opened with flags 0x400. An Open result above code 1
//    fails the job with that result; a handle that Open made anyway (a
//    warned Open) is aborted first, so it neither stays open nor leaks.
// 2. Bytes with a handle attached carry their block record (sizes, flags,
//    file time, CRC-32, MD5), which the item takes; other bytes give the
//    item its length before they are written. Either failing fails the
//    job: a member whose record does not match its bytes is corrupt.
// 3. A write above code 1 aborts the item (nothing of it stays) and fails
//    the job with the write's result. Only a good write is closed, and a
//    close of code 3 or more fails the job with its own text.
// 4. Runs on the single write worker, so the progress step needs no lock.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Repack/InstallerJob.h"
#include "Repack/JobTypes.h"

namespace Corvalde::Installer {

class WriteJob : public InstallerJob {
public:
    // name is the item's ("to"), sourceName the input's path.
    WriteJob(const char* name, const char* sourceName, const char* options, uint32_t line, float weight);

    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kWrite; }

private:
    struct WriteRecord {
        STL::String name;
        STL::String sourceName;
        STL::String options;
        float weight;
    };
    WriteRecord record;
};

}  // namespace Corvalde::Installer
