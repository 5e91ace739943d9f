#include "Engine/LineWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Engine/MessageFormat.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {

LineWriter::LineWriter() { buffer_.reserve(kReserve); }

LineWriter::~LineWriter()
{
    Flush();
    if (!buffer_.empty())
        std::fprintf(stderr, "LineWriter: %zu bytes for %s dropped, no file was open\n", buffer_.size(),
                     GetName().c_str());
    InstallerFile::Close();
}

InstallerResult LineWriter::OpenForAppend(const char* text)
{
    InstallerResult result = Open(text);
    if (IsFailure(result)) return result;
    QFileSetFilePointer(handle, 0, nullptr, 2);
    return result;
}

InstallerResult LineWriter::Write(const char* text, std::size_t length)
{
    buffer_.insert(buffer_.end(), text, text + length);
    if (buffer_.size() > kFlushAbove) return Flush();
    return InstallerResult{};
}

InstallerResult LineWriter::Write(const char* text) { return Write(text, text != nullptr ? std::strlen(text) : 0); }

InstallerResult LineWriter::WriteLine(const char* text)
{
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    buffer_.insert(buffer_.end(), text, text + length);
    return Write("\r\n", 2);
}

InstallerResult LineWriter::WriteLine(const STL::String& text)
{
    buffer_.insert(buffer_.end(), text.data(), text.data() + text.size());
    return Write("\r\n", 2);
}

InstallerResult LineWriter::Flush()
{
    if (!IsOpen() || buffer_.empty()) return InstallerResult{};
    // One write per flush; the 32-bit count of the file call bounds it.
    InstallerResult result;
    std::size_t done = 0;
    while (done < buffer_.size() && !IsFailure(result)) {
        const std::size_t piece = std::min<std::size_t>(buffer_.size() - done, 0x40000000u);
        result = Overwrite(static_cast<uint32_t>(piece), buffer_.data() + done);
        done += piece;
    }
    buffer_.clear();
    return result;
}

InstallerResult LineWriter::Close()
{
    InstallerResult kept = Flush();
    if (!IsOpen() && !buffer_.empty()) {
        // Text that had no file to go to is lost: say so.
        buffer_.clear();
        FoldResult(kept, InstallerResult{kResultError, FormatLocalizedMessage(
                                                           "{CouldntOpenFile} {ContactTechSupport} (LineWriter::Close)")});
    }
    FoldResult(kept, InstallerFile::Close());
    return kept;
}

}  // namespace Corvalde::Installer
