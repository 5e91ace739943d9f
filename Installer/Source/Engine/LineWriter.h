// Text output in large pieces: written text collects in memory and goes to
// the file once more than 4095 bytes are held. Every line ends in CR LF.
//
// While no file is open, writes keep collecting and report success; Close
// then reports the bytes that could not be written.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerFile.h"

namespace Corvalde::Installer {

class LineWriter : public InstallerFile {
public:
    static constexpr std::size_t kReserve = 4096;
    static constexpr std::size_t kFlushAbove = 4095;

    LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;
    ~LineWriter() override;

    // Opens an existing file and moves to its end.
    InstallerResult OpenForAppend(const char* path);
    InstallerResult Write(const char* text);
    InstallerResult Write(const char* text, std::size_t length);
    InstallerResult WriteLine(const char* text);
    InstallerResult WriteLine(const STL::String& text);
    InstallerResult Flush();
    // Flush, then close; the worse of the two results, the close's among
    // equals.
    InstallerResult Close() override;

    std::size_t GetBufferedSize() const { return size_; }

private:
    void Reserve(std::size_t more);
    InstallerResult AppendLine(const char* text, std::size_t length);

    // Bytes not yet flushed; grows beyond its reserve only for a long line.
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace Corvalde::Installer
