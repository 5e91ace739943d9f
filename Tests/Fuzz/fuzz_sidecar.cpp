// A sidecar's header as the sidecar reader checks it: every entry it
// accepts lies inside the file and past the descriptors, and no two
// entries with data overlap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Platform/Sidecar.h"

namespace Sidecar = Corvalde::Platform::Sidecar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<Sidecar::Entry> entries;
    if (!Sidecar::ParseHeader(data, size, size, entries)) return 0;
    const uint64_t descriptors = Sidecar::kHeaderSize + entries.size() * Sidecar::kDescriptorSize;
    if (descriptors > size) std::abort();
    std::sort(entries.begin(), entries.end(),
              [](const Sidecar::Entry& a, const Sidecar::Entry& b) { return a.offset < b.offset; });
    uint64_t end = descriptors;
    for (const Sidecar::Entry& entry : entries) {
        if (entry.length == 0) continue;
        if (entry.offset < end || uint64_t{entry.offset} + entry.length > size) std::abort();
        end = uint64_t{entry.offset} + entry.length;
    }
    return 0;
}
