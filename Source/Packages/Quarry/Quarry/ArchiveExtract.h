// Extracting an archive's named files into a folder on disk.
//
// Each listed file is written below the folder, its folders made as
// needed; names are resolved without regard to letter case, nothing is
// written through a link already there, and a file appears at its name only
// complete and checked against the CRC-32 and MD5 that "(attributes)" holds.
// Files are decoded on several threads when asked; the files written are the
// same whatever the thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Quarry/Archive.h"

namespace Corvalde::Quarry {

struct ExtractOptions {
    bool checkDigests = true;
    // Threads that decode; 0 takes DefaultExtractThreads().
    uint32_t threads = 1;
};

struct ExtractCounts {
    uint32_t written = 0;
    uint32_t skipped = 0;  // names that would leave the folder, delete markers, names without a file
    uint32_t failed = 0;
};

// The processors this process may run on, at most 8.
uint32_t DefaultExtractThreads();

// Writes every listed file of the archive below folder (made when missing).
// Each message line goes to say, one call at a time: for a failed file the
// archive's error texts, then "failed NAME: REASON". False when the folder
// cannot be opened (nothing extracted).
bool ExtractArchive(ArchiveHandle archive, const std::string& folder, const ExtractOptions& options,
                    const std::function<void(const std::string& line)>& say, ExtractCounts& counts);

}  // namespace Corvalde::Quarry
