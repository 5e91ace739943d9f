/*
 * Builds the XML lines that record created files and folders in the uninstall data. Each line goes
 * through MakeLine, which escapes the path and takes the remaining attributes ready-made from the
 * entry's UninstallInfo; the Build functions return a single line, and WriteUninstallEntries sends
 * whole maps to a LineWriter.
 */
#include "Operations/UninstallEntries.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {
namespace {

constexpr std::array<bool, 256> kMarkup = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {'&', '<', '>', '"'}) table[c] = true;
    return table;
}();

// The markup characters escaped, runs without them appended whole; for a
// path every separator then turns to "/".
template <bool kPath>
void AppendEscaped(STL::String& out, const char* text, std::size_t length)
{
    // Marks where this call's text begins, so the separator pass at the end leaves alone what out
    // already held.
    const std::size_t start = out.size();
    const char* run = text;
    const char* const end = text + length;
    // For A&B the loop appends "A" and "&amp;" and moves run to the B, which the append after the
    // loop adds.
    for (const char* at = run; at != end; ++at) {
        // The cast keeps bytes above 127, as in UTF-8 text, from becoming negative indexes where
        // char is signed.
        if (!kMarkup[static_cast<unsigned char>(*at)]) continue;
        out.append(run, static_cast<std::size_t>(at - run));
        switch (*at) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += "&quot;"; break;
        }
        run = at + 1;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    // No escape text holds a backslash, so replacing after the escaping changes only the path's
    // own characters.
    if constexpr (kPath) std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\\', '/');
}

// One entry's line into line, which is cleared first.
void MakeLine(STL::String& line, const char* element, const STL::String& path, const UninstallInfo* info,
              bool markShortcuts)
{
    const STL::String attributes = (info != nullptr ? info : UninstallInfo::Normal())->GetXMLAttributes();
    // An attribute text that already has optional wins, since a second attribute of the same name
    // would make the XML ill-formed.
    const bool markOptional = markShortcuts && path.find(".lnk") != STL::String::npos &&
                              attributes.find("optional=") == STL::String::npos;
    line.clear();
    line += '<';
    line += element;
    line += " path=\"";
    AppendEscaped<true>(line, path.data(), path.size());
    line += "\" ";
    line += attributes;
    line += markOptional ? " optional=\"1\" />" : " />";
}

constexpr char kFileElement[] = "uninstall_file";
constexpr char kFolderElement[] = "uninstall_folder";

// A null info is not skipped: MakeLine writes it as normal.
bool Skipped(const UninstallInfo* info) { return info != nullptr && info->type == UninstallInfo::kSkip; }

}  // namespace

void AppendEscapedXML(STL::String& out, const char* text, std::size_t length)
{
    AppendEscaped<false>(out, text, length);
}

STL::String BuildUninstallFileLine(const STL::String& path, const UninstallInfo* info)
{
    STL::String line;
    MakeLine(line, kFileElement, path, info, true);
    return line;
}

STL::String BuildUninstallFolderLine(const STL::String& path, const UninstallInfo* info)
{
    STL::String line;
    MakeLine(line, kFolderElement, path, info, false);
    return line;
}

InstallerResult WriteUninstallEntries(LineWriter& writer, const ConflictManager::UninstallMap& files,
                                      const ConflictManager::UninstallMap& folders)
{
    // One line buffer for all entries: a large product lists many.
    InstallerResult result;
    STL::String line;
    for (const auto& [path, info] : files) {
        if (Skipped(info)) continue;
        MakeLine(line, kFileElement, path, info, true);
        // A failed write does not end the loop; the remaining entries are still tried and the
        // results are folded into one.
        FoldResult(result, writer.WriteLine(line));
    }
    for (const auto& [path, info] : folders) {
        if (Skipped(info)) continue;
        MakeLine(line, kFolderElement, path, info, false);
        FoldResult(result, writer.WriteLine(line));
    }
    return result;
}

}  // namespace Corvalde::Installer
