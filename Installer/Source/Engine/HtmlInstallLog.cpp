#include "Engine/HtmlInstallLog.h"

#include <mutex>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerFile.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

const char kHeader[] =
    "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
    "  <title>%s</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n  </style>\r\n"
    "</head>\r\n<body>\r\n";
const char kEntryStart[] = "<h2>";
const char kTitleToContent[] = "</h2>\r\n<pre>\r\n";
const char kContentToEnd[] = "</pre>\r\n";
const char kFooter[] = "</body>\r\n</html>\r\n";

STL::String FileNamePart(const STL::String& path)
{
    const std::size_t at = path.find_last_of("/\\");
    return at == STL::String::npos ? path : path.substr(at + 1);
}

}  // namespace

void HtmlInstallLog::AppendLine(const char* text)
{
    STL::String line(text != nullptr ? text : "");
    EscapeXML(line);
    std::lock_guard<Thread::Mutex> guard(mutex_);
    entryText_ += line;
    entryText_ += "\r\n";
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
}

STL::String HtmlInstallLog::GetEntryText()
{
    std::lock_guard<Thread::Mutex> guard(mutex_);
    return entryText_;
}

InstallerResult HtmlInstallLog::Write(const char* path)
{
    const STL::String title = FileNamePart(Global::InstallerProductData().Expand("{LogFileName}"));
    const STL::String header = FormatUIString(kHeader, title);
    const STL::String entry = GetEntryText();
    InstallerFile file;
    InstallerResult result = file.Create(path);
    if (IsFailure(result)) return result;
    // The entry's title belongs to the patch planner; until it exists the
    // entry has an empty one.
    const STL::String pieces[] = {header, kEntryStart, kTitleToContent, entry, kContentToEnd, kFooter};
    for (const STL::String& piece : pieces)
        if (!piece.empty()) FoldResult(result, file.Overwrite(static_cast<uint32_t>(piece.size()), piece.data()));
    FoldResult(result, file.Close());
    return result;
}

HtmlInstallLog& GetHtmlInstallLog()
{
    static HtmlInstallLog log;
    return log;
}

}  // namespace Corvalde::Installer
