// Lines and blank-separated tokens of a text already in memory.
//
// The text belongs to the caller and need not end in a NUL; NUL bytes count
// as blanks. CR LF, a lone CR and a lone LF each end one line.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Buffer.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class LineReader {
public:
    LineReader() = default;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    InstallerResult Attach(const void* data, uint32_t size);
    bool AtEnd() const { return position >= size; }
    // Skips spaces, tabs and NUL bytes.
    void SkipBlanks();
    // The bytes up to CR or LF (NUL bytes included), then one line end.
    STL::String ReadLine();
    // The bytes up to white space, NUL or the end, then the blanks after it
    // (line ends are not skipped). No leading blanks are skipped.
    STL::String ReadToken();
    void FreeBuffer();

    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t position = 0;
    Util::Buffer<0, uint8_t> ownedBuffer;
};

}  // namespace Corvalde::Installer
