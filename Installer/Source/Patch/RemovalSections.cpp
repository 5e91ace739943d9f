/*
 * Writes the script lines that delete files, from two sources. WriteHardDiskRemovalSection turns
 * the delete list into delete elements, passing each name through IsConfinedDeleteName before
 * looking at what it names on disk. CollectLeftoverFileEntry is a directory callback that calls
 * itself through File::EnumerateDirectory for subfolders and writes one line per accepted file.
 * Both escape paths for XML before they reach the script.
 */
#include "Patch/RemovalSections.h"

#include <cstring>

#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/String.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Patch/ListFiles.h"
#include "Patch/ScriptLines.h"

namespace Corvalde::Installer {

namespace {

STL::String Escaped(STL::String text)
{
    EscapeXML(text);
    return text;
}

STL::String EscapedInstallerForm(const std::string& path)
{
    return Escaped(ToInstallerPath(STL::String(path.data(), path.size())));
}

// An empty folder yields the bare name, so the relative path at the walk's start does not begin
// with "/".
std::string Joined(const std::string& folder, const char* name)
{
    if (folder.empty()) return name;
    std::string path = folder;
    if (path.back() != '/') path += '/';
    return path + name;
}

}  // namespace

// Walks the name part by part: for folder "/g/" and name "Data\Old.txt" it examines "/g/Data" and
// then "/g/Data/Old.txt". The folder must end in "/", because the parts are appended directly.
bool IsConfinedDeleteName(const std::string& folder, const STL::String& name)
{
    if (!IsContainedListName(name, false)) return false;
    // Every existing component below the folder must be a plain folder, or,
    // the last, a regular file: a link (or anything else) could lead out.
    std::string path = folder;
    // Both separators split the name, and empty or "." parts are skipped, so "a//b" and "a\.\b"
    // are checked as "a/b".
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == STL::String::npos) end = name.size();
        const std::string part(name.data() + start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Contained: never above the folder, so a component to drop.
            path.erase(path.find_last_of('/', path.size() - 2) + 1);
            continue;
        }
        path += part;
        bool regular = false;
        const uint32_t type = File::GetPathType(path.c_str(), true, &regular);
        if (type == File::kPathNone) return true;
        // Something exists here that is neither a folder nor a regular file, so the name is
        // refused.
        if (type == File::kPathFile && !regular) return false;
        if (type == File::kPathFile && end < name.size()) return true;  // nothing lies below a file
        path += '/';
    }
    return true;
}

// Returning true keeps the enumeration going, so one bad entry does not hide those after it.
bool CollectLeftoverFileEntry(const File::DirectoryEntry* entry)
{
    const LeftoverWalk& walk = *static_cast<const LeftoverWalk*>(entry->userData);
    if (std::strpbrk(entry->name, "{}") != nullptr) {
        Log::Printf(0, "Installer.log", "Left-over files: \"%s\" in \"%s\" holds a symbol; passed over\n",
                    entry->name, walk.folder.c_str());
        return true;
    }
    const std::string path = Joined(walk.folder, entry->name);
    const std::string relative = Joined(walk.relative, entry->name);
    if (entry->isDirectory != 0) {
        // At depth 0 the folder's own files are still listed but its subfolders are not entered;
        // each level passes on one less.
        if (walk.depth > 0) {
            LeftoverWalk inner{walk.filter, walk.output, path, relative, walk.lineFormat, walk.depth - 1};
            if (!File::EnumerateDirectory(path.c_str(), &inner, CollectLeftoverFileEntry, true) &&
                File::GetLastError() == 8)
                Log::Printf(0, "Installer.log", "Left-over files: \"%s\" cannot be walked; passed over\n",
                            path.c_str());
        }
        return true;
    }
    // Tested after the folder branch, so a walk without a line format still descends but writes
    // nothing.
    if (walk.lineFormat == nullptr) return true;
    // The filter sees the full path of files only; folders are entered whatever it would say.
    if (walk.filter != nullptr && !walk.filter(path.c_str())) return true;
    bool regular = false;
    File::FileInfo info{};
    if (File::GetPathType(path.c_str(), true, &regular) != File::kPathFile || !regular ||
        !File::GetFileInfoByPath(path.c_str(), info)) {
        if (File::GetLastError() == 8)
            Log::Printf(0, "Installer.log", "Left-over files: \"%s\" cannot be examined; passed over\n", path.c_str());
        return true;
    }
    // The line's own result is not kept: a lost clean-up line is no failure.
    LineWriter& writer = walk.output->writer();
    if (writer.IsOpen())
        writer.WriteLine(ScriptLines::Fill(walk.lineFormat, EscapedInstallerForm(path), EscapedInstallerForm(relative),
                                           static_cast<uint32_t>(info.size)));
    return true;
}

namespace PatchList {

// Results are gathered in out while lines are written, and the kept one is returned. The target
// element is opened only after the delete list was read without failure, so an early return does
// not leave it unclosed.
InstallerResult WriteHardDiskRemovalSection(LineWriter& writer, const PatchSettings&, const STL::String& targetFolder)
{
    ScriptOutput out(writer);
    out.Line("");
    out.Line(ScriptLines::kRemovalRule);
    out.Line(ScriptLines::kRemovalHeading);
    out.Line(ScriptLines::kRemovalRule);
    DeleteSet names;
    out.Fold(ReadDeleteList(names));
    if (out.Failed()) return out.kept();

    out.Line(ScriptLines::kDeleteListComment);
    out.Line(ScriptLines::kUserTargetOpen);
    STL::String folderText = ToPosixPath(targetFolder);
    std::string folder(folderText.data(), folderText.size());
    if (!folder.empty() && folder.back() != '/') folder += '/';
    // Held back until the end, so that it can be weighed against what the other steps reported.
    InstallerResult refused;
    for (const STL::String& entry : names) {
        // The "F:" prefix marks a folder entry and is cut off before any check: "F:Data\Old" is
        // tested and written as "Data\Old".
        const bool folderEntry = entry.size() >= 2 && entry[0] == 'F' && entry[1] == ':';
        const STL::String name = folderEntry ? entry.substr(2) : entry;
        if (!IsConfinedDeleteName(folder, name)) {
            // The first such name is the one reported.
            if (refused.code == kResultSuccess)
                refused = {kResultWarning, FormatUIString("The delete list names \"%s\", which leaves the product "
                                                          "folder; it is ignored. (WriteHardDiskRemovalSection)",
                                                          name)};
            continue;
        }
        const std::string full = folder + std::string(ToPosixPath(name).c_str());
        // The type on disk picks the element, and a name that does not exist writes no line.
        const uint32_t type = File::GetPathType(full.c_str());
        const STL::String escaped = Escaped(name);
        if (type == File::kPathFile) {
            out.Format(ScriptLines::kDeleteFile, escaped);
        } else if (type == File::kPathDirectory) {
            // A folder goes with its contents only when the list marked it with "F:" or its
            // extension is "app" in any case; others get the plain folder element.
            const bool recursive = folderEntry || String::EqualNoCase(File::FindExtensionConst(full.c_str()), "app");
            out.Format(recursive ? ScriptLines::kDeleteRecursiveFolder : ScriptLines::kDeleteFolder, escaped);
        }
    }
    out.Line(ScriptLines::kRemovalTargetClose);
    // A warning already kept (the list's own) stays the one reported.
    if (refused.code != kResultSuccess && out.kept().code < kResultWarning) out.Fold(refused);
    return out.kept();
}

}  // namespace PatchList

}  // namespace Corvalde::Installer
