/*
 * Gathers text in a growing heap buffer and passes it to the file in large writes. Each append
 * makes room through Reserve and flushes once the buffer holds more than kFlushAbove bytes.
 * Without an open file Flush keeps the text, so it waits for a later flush with a file open. Close
 * reports failures that the destructor can't return, so call it when the outcome matters.
 */
#include "Engine/LineWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Corvalde/Sys/Memory.h"
#include "Engine/MessageFormat.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {

LineWriter::LineWriter() : buffer_(static_cast<char*>(CORVALDE_ALLOC(kReserve))), capacity_(kReserve) {}

void LineWriter::Reserve(std::size_t more)
{
    if (more <= capacity_ - size_) return;
    // Doubles until the text fits: capacity 100 with 90 used and 150 more needed goes past 200,
    // which leaves 110, to 400.
    std::size_t capacity = capacity_ * 2;
    while (capacity - size_ < more) capacity *= 2;
    char* grown = static_cast<char*>(CORVALDE_ALLOC(capacity));
    if (size_ != 0) std::memcpy(grown, buffer_, size_);
    Memory::Free(buffer_);
    buffer_ = grown;
    capacity_ = capacity;
}

// Text and line end in one step: the line writer's hot path.
InstallerResult LineWriter::AppendLine(const char* text, std::size_t length)
{
    Reserve(length + 2);
    // Null text arrives with length 0, and memcpy must not be given null even for no bytes.
    if (length != 0) std::memcpy(buffer_ + size_, text, length);
    buffer_[size_ + length] = '\r';
    buffer_[size_ + length + 1] = '\n';
    size_ += length + 2;
    if (size_ > kFlushAbove) return Flush();
    return InstallerResult{};
}

LineWriter::~LineWriter()
{
    Flush();
    // Flush empties the buffer whenever a file is open, so bytes left here never had one.
    if (size_ != 0)
        std::fprintf(stderr, "LineWriter: %zu bytes for %s dropped, no file was open\n", size_, GetName().c_str());
    InstallerFile::Close();
    Memory::Free(buffer_);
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
    Reserve(length);
    if (length != 0) std::memcpy(buffer_ + size_, text, length);
    size_ += length;
    if (size_ > kFlushAbove) return Flush();
    return InstallerResult{};
}

InstallerResult LineWriter::Write(const char* text) { return Write(text, text != nullptr ? std::strlen(text) : 0); }

InstallerResult LineWriter::WriteLine(const char* text)
{
    return AppendLine(text, text != nullptr ? std::strlen(text) : 0);
}

InstallerResult LineWriter::WriteLine(const STL::String& text)
{
    return AppendLine(text.data(), text.size());
}

InstallerResult LineWriter::Flush()
{
    // This counts as success, but size_ stays set; Close and the destructor use that to detect
    // text without a file.
    if (!IsOpen() || size_ == 0) return InstallerResult{};
    // One write per flush; the 32-bit count of the file call bounds it.
    InstallerResult result;
    std::size_t done = 0;
    // A buffer of 2.5 GiB goes out as pieces of 1, 1 and 0.5 GiB; the first failure ends the loop.
    while (done < size_ && !IsFailure(result)) {
        const std::size_t piece = std::min<std::size_t>(size_ - done, 0x40000000u);
        result = Overwrite(static_cast<uint32_t>(piece), buffer_ + done);
        done += piece;
    }
    // Emptied after a failed write too, so the next flush doesn't repeat pieces already written.
    size_ = 0;
    return result;
}

InstallerResult LineWriter::Close()
{
    InstallerResult kept = Flush();
    if (!IsOpen() && size_ != 0) {
        // Text that had no file to go to is lost: say so.
        size_ = 0;
        FoldResult(kept, InstallerResult{kResultError, FormatLocalizedMessage(
                                                           "{CouldntOpenFile} {ContactTechSupport} (LineWriter::Close)")});
    }
    // The file is closed even when the flush failed, and a flush error outlasts a successful
    // close.
    FoldResult(kept, InstallerFile::Close());
    return kept;
}

}  // namespace Corvalde::Installer
