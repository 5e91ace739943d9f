/*
 * Finds the highest-numbered Base folder below product B's install folder that a caller's filter
 * accepts. FindLatestBaseFolder walks one version folder at a time; for each entry VisitEntry
 * parses the name, checks that it is a directory and runs the filter, collecting accepted numbers
 * in a Walk that lives on FindLatestBaseFolder's stack. The first version folder with an accepted
 * number ends the search. The two archive filters only build a file name and leave the check to
 * HoldsEntry.
 */
#include "Version/BaseFolders.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Path.h"
#include "Version/ProductTables.h"

namespace Corvalde::Version {
namespace {

constexpr std::size_t kJoinedSize = 1025;

// Gives an empty string when JoinPath returns null; the callers test for empty, so a path that
// could not be built is passed over.
std::string Join(const std::string& folder, const std::string& name)
{
    char joined[kJoinedSize];
    if (File::JoinPath(joined, sizeof joined, folder.c_str(), name.c_str()) == nullptr) return {};
    return joined;
}

// Compiled once; matching is safe from any thread with its own match data.
const pcre2_code* BasePattern()
{
    // PCRE2_DOLLAR_ENDONLY keeps "$" from matching before a trailing newline, so "Base5" followed
    // by a newline is rejected. If compiling fails, the null stays for the life of the process and
    // no name parses.
    static const pcre2_code* const pattern = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return static_cast<const pcre2_code*>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^Base(\\d+)*$"),
                                                            PCRE2_ZERO_TERMINATED, PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &error,
                                                            &offset, nullptr));
    }();
    return pattern;
}

// Reaches VisitEntry through the enumeration's userData pointer. argument is borrowed from the
// caller of FindLatestBaseFolder, whose string outlives the walk.
struct Walk {
    std::string directory;
    BaseFolderFilter filter;
    const std::string* argument;
    std::vector<int32_t> numbers;
};

bool VisitEntry(const File::DirectoryEntry* entry)
{
    Walk& walk = *static_cast<Walk*>(entry->userData);
    int32_t number = 0;
    if (!ParseBaseFolderName(entry->name, number)) return true;
    const std::string folder = Join(walk.directory, entry->name);
    // The name alone is not enough: a plain file called "Base12" is skipped before the filter
    // runs.
    if (folder.empty() || File::GetPathType(folder.c_str()) != File::kPathDirectory) return true;
    if (walk.filter(folder, *walk.argument)) walk.numbers.push_back(number);
    return true;
}

}  // namespace

bool ParseBaseFolderName(const std::string& name, int32_t& number)
{
    number = 0;
    const pcre2_code* pattern = BasePattern();
    if (pattern == nullptr) return false;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr);
    if (match == nullptr) return false;
    const int matched = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match,
                                    nullptr);
    bool ok = matched >= 1;
    // pcre2_match returns one more than the highest group set: 1 for "Base", which leaves number
    // at 0, and 2 for "Base12", whose digits run from offsets[2] to offsets[3].
    if (ok && matched >= 2) {
        const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match);
        if (offsets[2] != PCRE2_UNSET) {
            const char* first = name.data() + offsets[2];
            const char* last = name.data() + offsets[3];
            const std::from_chars_result parsed = std::from_chars(first, last, number);
            // "Base2147483648" is one past the int32_t range, so from_chars reports an error and
            // the name is rejected rather than wrapped.
            ok = parsed.ec == std::errc() && parsed.ptr == last;
        }
    }
    // offsets points into the match data, so this must come after the digits are parsed.
    pcre2_match_data_free(match);
    if (!ok) number = 0;
    return ok;
}

bool HoldsEntry(const std::string& folder, const std::string& name)
{
    const std::string path = Join(folder, name);
    return !path.empty() && File::GetPathType(path.c_str()) != File::kPathNone;
}

bool HoldsGameArchive(const std::string& folder, const std::string&)
{
    return HoldsEntry(folder, "patch.VT2Archive");
}

bool HoldsLocaleArchive(const std::string& folder, const std::string& locale)
{
    return HoldsEntry(folder, "patch-" + locale + ".VT2Archive");
}

bool FindLatestBaseFolder(int32_t kind, std::string& out, BaseFolderFilter filter, const std::string& argument)
{
    out.clear();
    std::vector<const char*> versionFolders;
    // The order here is the priority. If Test/Versions holds Base5 and Versions holds Base9, both
    // accepted, the test layout gets Base5, because numbers are compared only within one version
    // folder.
    if (kind == kProductBTest) versionFolders.push_back("Test/Versions");
    versionFolders.push_back("Versions");
    for (const char* versionFolder : versionFolders) {
        std::string installFolder;
        if (!GetProductBRegistryPath().Read(installFolder)) continue;
        Walk walk{Join(installFolder, versionFolder), filter, &argument, {}};
        if (walk.directory.empty()) continue;
        File::EnumerateDirectory(walk.directory.c_str(), &walk, VisitEntry, false);
        if (walk.numbers.empty()) continue;
        // Numbers are compared, not names: of Base9 and Base10 the latter wins, though it sorts
        // first as text.
        const int32_t newest = *std::max_element(walk.numbers.begin(), walk.numbers.end());
        out = Join(versionFolder, "Base" + std::to_string(newest));
        return !out.empty();
    }
    return false;
}

}  // namespace Corvalde::Version
