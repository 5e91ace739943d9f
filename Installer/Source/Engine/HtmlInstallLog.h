// The HTML install log: one entry per installation, listing the run's
// messages, the files it installed and deleted, and its retries.
//
// This holds the entry text and writes a log of one entry between the
// built-in header and footer. The install thread, the conflict manager and
// the job workers append from their own threads, so appends are serialised.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class HtmlInstallLog {
public:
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
    void Clear();
    // A copy of the lines collected so far.
    STL::String GetEntryText();
    // Creates or truncates the file and writes header, the entry and footer.
    InstallerResult Write(const char* path);

private:
    Thread::Mutex mutex_;
    STL::String entryText_;
};

// The program's one install log.
HtmlInstallLog& GetHtmlInstallLog();

}  // namespace Corvalde::Installer
