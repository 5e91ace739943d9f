// A file-stack layer for the storage's streaming mode: handles opened on a
// path that holds the marker carry layer state, as the streaming layer's
// do, and the flags of every ReadAt and WriteAt on them are recorded.
// Everything is passed down unchanged, so the files are ordinary files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Corvalde::Downloader::Testing {

class LayerStateTestLayer {
public:
    // Pushes the layer once per process; it stays inactive until Arm.
    static void Arm(const std::string& marker);
    static void Disarm();
    // Flags of the ReadAt and WriteAt calls on marked handles since Arm.
    static std::vector<uint32_t> ReadFlags();
    static std::vector<uint32_t> WriteFlags();
};

}  // namespace Corvalde::Downloader::Testing
