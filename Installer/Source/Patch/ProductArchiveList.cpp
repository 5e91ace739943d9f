/*
 * Works out which archives the installed product consists of. GetProductArchiveList asks
 * ReadComponentsFile for the list in Components.txt, read from a patch archive of the given base
 * build, and falls back to the built-in rows when that yields no entry. The text goes line by line
 * through ParseComponentList and ParseComponentLine, and MakeEntry builds the entries for both
 * origins. The result stays in the planner state until ClearProductArchiveList, so later calls do
 * not read the file again.
 */
#include "Patch/ProductArchiveList.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "Corvalde/Sys/Buffer.h"
#include "Engine/LineReader.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Patch/ProductLayout.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Installer {

namespace {

// The order matters: kRequiredRows picks rows by their index from 0, so a row inserted or removed
// shifts the numbers after it. Row 1 is the core Base.VT2Data and row 53 the Nexlink archive at
// the end.
constexpr const char* kBuiltInPatterns[] = {
    "Mods\\Core.VT2Mod\\Teen.VT2Data",
    "Mods\\Core.VT2Mod\\Base.VT2Data",
    "Mods\\Core.VT2Mod\\*.VT2Data",
    "Mods\\Core.VT2Mod\\Teen.VT2Assets",
    "Mods\\Core.VT2Mod\\Base.VT2Assets",
    "Mods\\Core.VT2Mod\\*.VT2Assets",
    "Mods\\Marrow.VT2Mod\\Teen.VT2Data",
    "Mods\\Marrow.VT2Mod\\Base.VT2Data",
    "Mods\\Marrow.VT2Mod\\*.VT2Data",
    "Mods\\Marrow.VT2Mod\\Teen.VT2Assets",
    "Mods\\Marrow.VT2Mod\\Base.VT2Assets",
    "Mods\\Marrow.VT2Mod\\*.VT2Assets",
    "Mods\\MarrowMulti.VT2Mod\\Base.VT2Data",
    "Mods\\MarrowMulti.VT2Mod\\*.VT2Data",
    "Mods\\MarrowMulti.VT2Mod\\Base.VT2Assets",
    "Mods\\MarrowMulti.VT2Mod\\*.VT2Assets",
    "Campaigns\\MarrowStory.VT2Campaign\\Base.VT2Data",
    "Campaigns\\MarrowStory.VT2Campaign\\*.VT2Data",
    "Campaigns\\MarrowStory.VT2Campaign\\Base.VT2Assets",
    "Campaigns\\MarrowStory.VT2Campaign\\*.VT2Assets",
    "Campaigns\\Marrow.VT2Campaign\\Teen.VT2Data",
    "Campaigns\\Marrow.VT2Campaign\\Base.VT2Data",
    "Campaigns\\Marrow.VT2Campaign\\*.VT2Data",
    "Campaigns\\Marrow.VT2Campaign\\Teen.VT2Assets",
    "Campaigns\\Marrow.VT2Campaign\\Base.VT2Assets",
    "Campaigns\\Marrow.VT2Campaign\\*.VT2Assets",
    "Campaigns\\Marrow.VT2Campaign\\Base.VT2Maps",
    "Campaigns\\Marrow.VT2Campaign\\*.VT2Maps",
    "Mods\\Challenges.VT2Mod",
    "Mods\\Thistle.VT2Mod\\Teen.VT2Data",
    "Mods\\Thistle.VT2Mod\\Base.VT2Data",
    "Mods\\Thistle.VT2Mod\\*.VT2Data",
    "Mods\\Thistle.VT2Mod\\Teen.VT2Assets",
    "Mods\\Thistle.VT2Mod\\Base.VT2Assets",
    "Mods\\Thistle.VT2Mod\\*.VT2Assets",
    "Campaigns\\Thistle.VT2Campaign\\Teen.VT2Data",
    "Campaigns\\Thistle.VT2Campaign\\Base.VT2Data",
    "Campaigns\\Thistle.VT2Campaign\\*.VT2Data",
    "Campaigns\\Thistle.VT2Campaign\\Teen.VT2Assets",
    "Campaigns\\Thistle.VT2Campaign\\Base.VT2Assets",
    "Campaigns\\Thistle.VT2Campaign\\*.VT2Assets",
    "Mods\\Fathom.VT2Mod\\Teen.VT2Data",
    "Mods\\Fathom.VT2Mod\\Base.VT2Data",
    "Mods\\Fathom.VT2Mod\\*.VT2Data",
    "Mods\\Fathom.VT2Mod\\Teen.VT2Assets",
    "Mods\\Fathom.VT2Mod\\Base.VT2Assets",
    "Mods\\Fathom.VT2Mod\\*.VT2Assets",
    "Campaigns\\Fathom.VT2Campaign\\Teen.VT2Data",
    "Campaigns\\Fathom.VT2Campaign\\Base.VT2Data",
    "Campaigns\\Fathom.VT2Campaign\\*.VT2Data",
    "Campaigns\\Fathom.VT2Campaign\\Teen.VT2Assets",
    "Campaigns\\Fathom.VT2Campaign\\Base.VT2Assets",
    "Campaigns\\Fathom.VT2Campaign\\*.VT2Assets",
    "Nexlink\\Nexlink.QPK",
};
static_assert(std::size(kBuiltInPatterns) == GetBuiltInArchiveCount());

// The core data, its locale data and assets, and the online service.
constexpr std::size_t kRequiredRows[] = {1, 2, 4, 53};
// Locale assets are optional whatever Components.txt says: a product may
// ship without them.
constexpr char kOptionalLocaleAssets[] = "Mods\\Core.VT2Mod\\*.VT2Assets";

// The first text is a format for the archive's path, filled with the install folder and the base
// build: build 100 gives "Versions\Base100\patch.VT2Archive" under that folder. The second is the
// folder inside that archive where Components.txt lies.
constexpr ComponentsSource kNormalSources[] = {
    {"%sVersions\\Base%d\\patch.VT2Archive", "Mods\\Core.VT2Mod\\Base.VT2Data"},
};
// Tried from the top: the test folder's archive comes first, the ordinary one only if that gives
// no usable list.
constexpr ComponentsSource kTestSources[] = {
    {"%sTest\\Versions\\Base%d\\patch.VT2Archive", "Mods\\Core.VT2Mod\\Base.VT2Data"},
    {"%sVersions\\Base%d\\patch.VT2Archive", "Mods\\Core.VT2Mod\\Base.VT2Data"},
};

// The flags follow from the path alone: a "*" anywhere makes it a wildcard, and "Nexlink", with
// this exact case, marks the online service. The generations keep their default of 1.
ArchiveListEntry MakeEntry(const STL::String& path, bool required)
{
    ArchiveListEntry entry;
    entry.pathPattern = path;
    entry.required = required;
    entry.wildcard = path.find('*') != STL::String::npos;
    entry.onlineService = path.find("Nexlink") != STL::String::npos;
    return entry;
}

// Removes every blank and tab, not just those at the ends, so a blank within a path is lost too.
STL::String WithoutBlanks(STL::String text)
{
    RemoveCharacter(text, ' ');
    RemoveCharacter(text, '\t');
    return text;
}

}  // namespace

const ArchiveList& GetBuiltInArchiveList()
{
    // Built on the first call and shared from then on; callers get a reference to the one list.
    static const ArchiveList rows = [] {
        ArchiveList list;
        for (std::size_t i = 0; i < std::size(kBuiltInPatterns); ++i) {
            const bool required = std::find(std::begin(kRequiredRows), std::end(kRequiredRows), i) !=
                                  std::end(kRequiredRows);
            list.push_back(MakeEntry(kBuiltInPatterns[i], required));
        }
        return list;
    }();
    return rows;
}

bool ParseComponentArchiveLine(const char* line, ArchiveList& list)
{
    STL::String fields[4];
    for (uint32_t i = 0; i < 4; ++i) {
        // Token 0 is the line's kind, so the fields start at token 1. All four must be non-empty
        // or the line is rejected.
        fields[i] = WithoutBlanks(GetToken(line, ',', i + 1));
        if (fields[i].empty()) return false;
    }
    STL::String path = fields[0];
    // The file writes paths quoted and with doubled backslashes: "Mods\\Core.VT2Mod\\Base.VT2Data"
    // becomes Mods\Core.VT2Mod\Base.VT2Data. This has to come before the checks and the comparison
    // with kOptionalLocaleAssets, which use single backslashes.
    RemoveCharacter(path, '"');
    path = ReplaceAll(path, "\\\\", "\\");
    // The path is joined to the install folder: it must name something
    // inside it.
    if (path.empty() || NamesNoSubFolder(path.c_str()) || !Quarry::IsContainedName(path.c_str())) return false;
    // Only the exact word "true" makes an archive required; any other text leaves it optional.
    list.push_back(MakeEntry(path, fields[1] == "true" && path != kOptionalLocaleAssets));
    return true;
}

namespace PatchList {

bool ParseComponentLine(const char* line, ArchiveList& list)
{
    const STL::String kind = GetToken(line, ',', 0);
    // A version line is valid but adds no entry; a kind other than these two fails the line and
    // with it the whole list.
    if (kind == "version") return true;
    if (kind == "archive") return ParseComponentArchiveLine(line, list);
    return false;
}

bool ParseComponentList(const char* text, uint32_t length, ArchiveList& list)
{
    LineReader reader;
    if (reader.Attach(text, length).code >= kResultWarning) return false;
    while (!reader.AtEnd()) {
        const STL::String line = reader.ReadLine();
        if (line.empty()) continue;
        // Entries of earlier lines are already in the list when a later one fails, so the caller
        // must discard the list on false.
        if (!ParseComponentLine(line.c_str(), list)) return false;
    }
    return true;
}

bool ReadComponentsFile(const char* installPath, const ComponentsSource* sources, int32_t count, int32_t baseBuild,
                        ArchiveList& list)
{
    const STL::String folder = InstallFolderForm(installPath);
    for (int32_t i = 0; i < count; ++i) {
        const STL::String path = FormatUIString(sources[i].archiveTemplate, folder, baseBuild);
        QPKArchive archive;
        // An archive that does not open is no error here; the next source gets its turn.
        if (archive.Open(path.c_str(), 0, 0).code > kResultMessage) continue;
        const STL::String name = sources[i].folder[0] != '\0' ? STL::String(sources[i].folder) + "\\Components.txt"
                                                              : STL::String("Components.txt");
        Util::Buffer<0, uint8_t> text;
        // A rejected file leaves nothing behind for the next source.
        ArchiveList read;
        // The text is parsed only if the read succeeded. It lies in the buffer and the entries in
        // their own list, so the archive can be closed before the outcome is looked at.
        const bool parsed = QPKFile::ReadWholeFile(name.c_str(), archive.GetHandle(), text).code <= kResultMessage &&
                            ParseComponentList(reinterpret_cast<const char*>(text.data), text.size, read);
        archive.Close();
        if (parsed) {
            list.insert(list.end(), read.begin(), read.end());
            // The first list that parses ends the search, even one with version lines only and so
            // no entries; the caller has to check for that.
            return true;
        }
    }
    return false;
}

}  // namespace PatchList

const ArchiveList& GetProductArchiveList(const char* installPath, int32_t baseBuild, int32_t patchType)
{
    PatchPlanState& state = GetPatchPlanState();
    // While a list is kept, the arguments have no effect: another base build or patch type counts
    // only after ClearProductArchiveList.
    if (state.archiveListKnown && !state.archiveList.empty()) return state.archiveList;
    state.archiveList.clear();
    // Patch type 2 is public test to public test, the one type that looks in the test folder
    // first.
    const bool test = patchType == 2;
    // The flag is set only when the file parsed and gave at least one entry, so it tells a list
    // from Components.txt from the built-in one.
    state.archiveListFromComponents =
        PatchList::ReadComponentsFile(installPath, test ? kTestSources : kNormalSources,
                                      test ? int32_t(std::size(kTestSources)) : int32_t(std::size(kNormalSources)),
                                      baseBuild, state.archiveList) &&
        !state.archiveList.empty();
    // A copy, so clearing the state's list leaves the shared built-in rows intact.
    if (state.archiveList.empty()) state.archiveList = GetBuiltInArchiveList();
    state.archiveListKnown = true;
    return state.archiveList;
}

// Empties the list in place: a reference from an earlier GetProductArchiveList then sees no
// entries, and the next call there builds the list anew.
void ClearProductArchiveList()
{
    PatchPlanState& state = GetPatchPlanState();
    state.archiveList.clear();
    state.archiveListKnown = false;
    state.archiveListFromComponents = false;
}

}  // namespace Corvalde::Installer
