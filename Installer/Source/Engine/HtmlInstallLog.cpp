/*
 * Collects the lines of an install run as escaped HTML and writes them as a new entry at the front
 * of the log file. AppendLine gathers the entry, LoadDocument reads the earlier log, and Write
 * puts the entry between that log's header and its older entries. The pieces of markup must be
 * settled before LoadDocument, since both it and Write match the text against the current header.
 * mutex_ guards the shared text and pieces, but is not held while the file is written.
 */
#include "Engine/HtmlInstallLog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerFile.h"
#include "Engine/MessageFormat.h"
#include "Engine/PatchServices.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

const char kBuiltInHeader[] =
    "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
    "  <title>%s</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n  </style>\r\n"
    "</head>\r\n<body>\r\n";
// Indexed by Piece, so the order must match that enumeration.
const char* const kBuiltIn[] = {kBuiltInHeader, "<h2>", "</h2>\r\n<pre>\r\n", "</pre>\r\n", "</body>\r\n</html>\r\n"};

STL::String FileNamePart(const STL::String& path)
{
    const std::size_t at = path.find_last_of("/\\");
    return at == STL::String::npos ? path : path.substr(at + 1);
}

bool StartsWith(const STL::String& text, const STL::String& head)
{
    return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

bool EndsWith(const STL::String& text, const STL::String& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool WriteAll(int fd, const STL::String& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is repeated and a short one continues where it stopped; a zero
        // result counts as failure, so the loop cannot spin.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += std::size_t(wrote);
    }
    return true;
}

}  // namespace

void HtmlInstallLog::AppendLine(const char* text)
{
    // Escaped outside the lock into a buffer each thread keeps, so the lock
    // covers one append and the job workers rarely wait for each other.
    thread_local STL::String line;
    line.clear();
    for (const char* run = text != nullptr ? text : ""; *run != '\0';) {
        // Plain runs are copied whole: for R&D the loop appends R, the entity for the ampersand,
        // then D.
        const std::size_t plain = std::strcspn(run, "\"&<>");
        line.append(run, plain);
        run += plain;
        if (*run == '\0') break;
        switch (*run++) {
            case '"': line += "&quot;"; break;
            case '&': line += "&amp;"; break;
            case '<': line += "&lt;"; break;
            default: line += "&gt;"; break;
        }
    }
    line += "\r\n";
    std::lock_guard<Thread::Mutex> guard(mutex_);
    entryText_ += line;
}

void HtmlInstallLog::AppendStatus(const InstallerResult& result)
{
    if (result.message.empty()) return;
    if (result.code == kResultWarning)
        AppendLine(FormatLocalizedMessage("{Warning}: %s", result.message));
    else if (result.code == kResultError)
        AppendLine(FormatLocalizedMessage("{Error}: %s", result.message));
    else
        AppendLine(result.message);
}

bool HtmlInstallLog::IsEmpty()
{
    std::lock_guard<Thread::Mutex> guard(mutex_);
    return entryText_.empty();
}

void HtmlInstallLog::Clear()
{
    std::lock_guard<Thread::Mutex> guard(mutex_);
    entryText_.clear();
    entryText_.shrink_to_fit();
    document_.clear();
    document_.shrink_to_fit();
}

STL::String HtmlInstallLog::GetEntryText()
{
    std::lock_guard<Thread::Mutex> guard(mutex_);
    return entryText_;
}

bool HtmlInstallLog::BeginLoadingTemplates()
{
    std::lock_guard<Thread::Mutex> guard(mutex_);
    if (templatesLoaded_) return false;
    // Set when loading is claimed, not when it is finished: the first caller alone gets true, and
    // AreTemplatesLoaded says true from here on.
    templatesLoaded_ = true;
    return true;
}

bool HtmlInstallLog::AreTemplatesLoaded()
{
    std::lock_guard<Thread::Mutex> guard(mutex_);
    return templatesLoaded_;
}

void HtmlInstallLog::SetPiece(Piece piece, const STL::String& text)
{
    std::lock_guard<Thread::Mutex> guard(mutex_);
    pieces_[piece] = text;
    // One set piece switches PieceLocked to pieces_ for all of them, including those not set yet.
    piecesSet_ = true;
}

STL::String HtmlInstallLog::BuiltInPiece(Piece piece)
{
    if (piece != kHeader) return STL::String(kBuiltIn[piece]);
    // The name comes from the product data and goes into markup.
    STL::String title = FileNamePart(Global::InstallerProductData().Expand("{LogFileName}"));
    EscapeXML(title);
    return FormatUIString(kBuiltInHeader, title);
}

void HtmlInstallLog::UseBuiltInPieces()
{
    STL::String pieces[kPieceCount];
    for (int i = 0; i < kPieceCount; ++i) pieces[i] = BuiltInPiece(Piece(i));
    // The new set is complete before the lock is taken, so other threads see either the old pieces
    // or all the new ones.
    std::lock_guard<Thread::Mutex> guard(mutex_);
    for (int i = 0; i < kPieceCount; ++i) pieces_[i] = pieces[i];
    piecesSet_ = true;
}

// The caller holds mutex_, which lets LoadDocument and Write read several pieces as one consistent
// set.
STL::String HtmlInstallLog::PieceLocked(Piece piece) const
{
    return piecesSet_ ? pieces_[piece] : BuiltInPiece(piece);
}

STL::String HtmlInstallLog::GetPiece(Piece piece)
{
    std::lock_guard<Thread::Mutex> guard(mutex_);
    return PieceLocked(piece);
}

InstallerResult HtmlInstallLog::LoadDocument(const char* path)
{
    std::lock_guard<Thread::Mutex> guard(mutex_);
    const STL::String header = PieceLocked(kHeader);
    const STL::String footer = PieceLocked(kFooter);
    // This empty document stays in place when the file is missing, has an unsuitable size, cannot
    // be read or does not match the pieces.
    document_ = header + footer;
    std::size_t piecesSize = 0;
    for (int i = 0; i < kPieceCount; ++i) piecesSize += PieceLocked(Piece(i)).size();
    InstallerFile file;
    if (path == nullptr || IsFailure(file.Open(path))) return InstallerResult{};
    uint32_t size = 0;
    // A file with an entry holds every piece plus some text: if the pieces total 400 bytes, a file
    // of 400 is passed over and one of 401 is read. The lower bound also keeps the header and
    // footer matches from overlapping, and the upper one limits the allocation below.
    if (IsFailure(file.GetFileSize(size)) || size <= piecesSize || size > kLargestDocument) {
        file.CloseQuietly();
        return InstallerResult{};
    }
    STL::String text(size, '\0');
    InstallerResult result = file.Read(size, text.data());
    file.CloseQuietly();
    if (IsFailure(result)) return result;
    if (StartsWith(text, header) && EndsWith(text, footer)) document_ = std::move(text);
    return InstallerResult{};
}

STL::String HtmlInstallLog::GetDocument()
{
    std::lock_guard<Thread::Mutex> guard(mutex_);
    return document_;
}

InstallerResult HtmlInstallLog::Write(const char* path)
{
    const STL::String title = GetPatchServices().GetLogTitle();
    STL::String text;
    {
        std::lock_guard<Thread::Mutex> guard(mutex_);
        const STL::String header = PieceLocked(kHeader);
        text = header + PieceLocked(kEntryStart) + title + PieceLocked(kTitleToContent) + entryText_ +
               PieceLocked(kContentToEnd);
        // A document of header, entry 1 and footer becomes header, entry 2, entry 1 and footer.
        // document_ itself is left unchanged, so a second Write replaces the current entry instead
        // of adding it twice. If the header does not match, the old text is dropped and the entry
        // stands alone.
        if (StartsWith(document_, header)) text += document_.substr(header.size());
        else text += PieceLocked(kFooter);
    }
    // Callers pass either form, as to every file call of the installer.
    const STL::String native = ToPosixPath(STL::String(path != nullptr ? path : ""));
    path = native.c_str();
    const STL::String failed =
        FormatLocalizedMessage("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)", path);
    char temporary[1100];
    int fd = -1;
    for (uint32_t attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        timeval now{};
        gettimeofday(&now, nullptr);
        // Unique enough for O_EXCL; a taken name gets the next try.
        const uint32_t number = uint32_t(now.tv_usec) ^ (uint32_t(getpid()) << 12) ^ (attempt * 0x9E3779B9u);
        // The suffix takes 14 characters, so a path of up to 1085 fits with its terminator; a
        // longer one fails here instead of being cut short.
        if (std::snprintf(temporary, sizeof temporary, "%s.%08x.temp", path, number) >=
            int(sizeof temporary))
            return InstallerResult{kResultError, failed};
        fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Another name helps only when this one is taken; other errors end the search.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return InstallerResult{kResultError, failed};
    // The data is forced to disk before the rename, so the log's name never points at text that is
    // still unwritten.
    const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // The temporary file sits beside the target, so the rename replaces the log in one step; on
    // failure the previous log remains as it was.
    if (!written || !closed || ::rename(temporary, path) != 0) {
        ::unlink(temporary);
        return InstallerResult{kResultError, failed};
    }
    return InstallerResult{};
}

HtmlInstallLog& GetHtmlInstallLog()
{
    static HtmlInstallLog log;
    return log;
}

}  // namespace Corvalde::Installer
