// The HTML install log: one entry per installation, newest first, listing
// the run's messages, the files it installed and deleted, and its retries.
//
// 1. The page is built from five pieces: header, entry start, title to
//    content, content to end and footer. The installer data may supply
//    them; otherwise the built-in texts stand.
// 2. The document is the log as it stood before this installation: the
//    earlier file when it fits the pieces, else header and footer.
// 3. Write puts the new entry right after the header, in a temporary file
//    beside the log that replaces it only once it is complete: a failed
//    write loses none of the older entries.
// 4. The install thread, the conflict manager and the job workers append
//    from their own threads: one mutex covers every operation.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class HtmlInstallLog {
public:
    enum Piece { kHeader, kEntryStart, kTitleToContent, kContentToEnd, kFooter, kPieceCount };
    // The largest log that is read back and extended.
    static constexpr uint32_t kLargestDocument = 0x3FFFF;

    HtmlInstallLog() = default;
    HtmlInstallLog(const HtmlInstallLog&) = delete;
    HtmlInstallLog& operator=(const HtmlInstallLog&) = delete;

    // Appends the text, XML-escaped, and CR LF.
    void AppendLine(const char* text);
    void AppendLine(const STL::String& text) { AppendLine(text.c_str()); }
    // One line for a result with a message: "{Warning}: %s" for code 2,
    // "{Error}: %s" for code 3, the message itself for any other code.
    void AppendStatus(const InstallerResult& result);
    bool IsEmpty();
    // Empties the entry text and the document; the pieces stay.
    void Clear();
    // A copy of the lines collected so far.
    STL::String GetEntryText();

    // True on the first call only: the caller then loads the pieces.
    bool BeginLoadingTemplates();
    bool AreTemplatesLoaded();
    void SetPiece(Piece piece, const STL::String& text);
    // The built-in texts; the header's title is the file name of
    // {LogFileName}, escaped.
    void UseBuiltInPieces();
    STL::String GetPiece(Piece piece);
    static STL::String BuiltInPiece(Piece piece);
    // Reads the log at path as the document, or makes it header and footer
    // when the file is missing, too small, too large or not framed by the
    // header and footer.
    InstallerResult LoadDocument(const char* path);
    STL::String GetDocument();

    // Writes header, the new entry (with the patch planner's log title),
    // then the document's older entries and footer. Without a document that
    // begins with the header: header, entry and footer.
    InstallerResult Write(const char* path);

private:
    STL::String PieceLocked(Piece piece) const;

    Thread::Mutex mutex_;
    STL::String entryText_;
    bool templatesLoaded_ = false;
    bool piecesSet_ = false;
    STL::String document_;
    STL::String pieces_[kPieceCount];
};

// The program's one install log.
HtmlInstallLog& GetHtmlInstallLog();

}  // namespace Corvalde::Installer
