/*
 * Works through the locales one after another, all on the same file map, and stops at the first
 * failure. For each locale the product's archives are opened and a first round of records is
 * resolved; then the patch archives join them and a second round follows. Only after that are
 * unlisted files of the rebuilt patch archives added, since the check for an unlisted file needs
 * the plan's own records. The pooled name number set on an archive when it opens is what ties a
 * carried record to its archive.
 */
#include "Patch/ArchivePlan.h"

#include <cstdlib>
#include <deque>

#include "App/InstallLocations.h"
#include "Corvalde/Sys/Path.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKEnumerator.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Patch/FontBlanking.h"
#include "Patch/PlanLookups.h"
#include "Patch/ProductArchiveList.h"
#include "Patch/ProductLayout.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer::PatchList {

namespace {

// The list position is added to these bases: product entry 3 opens at 10003, and every archive of
// patch kind 2 at 20002. The gap keeps patch archives above product archives while the product
// list has fewer than 10000 entries.
constexpr int32_t kProductPriority = 10000;
constexpr int32_t kPatchPriority = 20000;
constexpr uint32_t kEnumerateCarried = 0xb;

struct PatchArchive {
    QPKArchive archive;
    bool rebuild = false;
};

// Both ends of the generation range are included: with a range of 1 to 3, generation 3 passes and
// 4 does not.
bool Applies(int32_t generation, int32_t lowest, int32_t highest, bool wildcard, bool online, const char* locale)
{
    return lowest <= generation && generation <= highest &&
           PartMatchesFilter(ArchiveFilter{wildcard, online}, locale);
}

// Opens install path + name; an archive that opens is tagged with its pooled
// name's number, which the records keep.
InstallerResult OpenTagged(QPKArchive& archive, const STL::String& folder, const STL::String& name, int32_t priority)
{
    // Folder and name are joined as they are, so the folder must already end in a separator.
    InstallerResult opened = archive.Open((folder + name).c_str(), priority, 0);
    if (!IsFailure(opened)) QFileSetArchiveUserValue(archive.GetHandle(), GetPatchPlanState().pool.IndexOf(name));
    return opened;
}

// The unlisted files of one rebuilt patch archive, as carried records.
InstallerResult CarryOver(QPKArchive& archive, const char* locale, PatchFileMap& files)
{
    const uint32_t tag = QFileGetArchiveUserValue(archive.GetHandle());
    QPKEnumerator entries;
    InstallerResult opened = entries.Open(archive.GetHandle(), "", kEnumerateCarried);
    if (IsFailure(opened)) return opened;
    for (;;) {
        STL::String name;
        bool marker = false;
        InstallerResult next = entries.Enumerate(name, marker);
        if (IsFailure(next)) return next;
        // An empty name marks the end of the enumeration, not an error.
        if (name.empty()) return {};
        // A file the plan already lists for this locale keeps its record, whatever this archive
        // holds.
        if (FindPlanEntry(files, name, locale) != files.end()) continue;
        const STL::String key = ToPosixPath(name);
        // A marker has no content to open or measure, so its record is built from the locale
        // alone.
        if (marker) {
            files.emplace(key, PatchFileRecord(locale));
            continue;
        }
        QPKFile file;
        uint32_t size = 0;
        InstallerResult read = file.Open(name.c_str(), archive.GetHandle());
        if (!IsFailure(read)) read = file.GetSize(size);
        if (IsFailure(read)) return read;
        // Both resolving rounds for this locale are over by now, so the record gets its archive
        // and size here and is marked as placed.
        PatchFileRecord record;
        record.code = MakeLocaleCode(locale);
        record.archive = tag;
        record.size = size;
        record.placed = 1;
        record.carried = 1;
        files.emplace(key, std::move(record));
    }
}

}  // namespace

InstallerResult PlanArchivesForLocale(const char* locale, const char* installPath, PatchFileMap& files,
                                      const PatchSettings& settings)
{
    const PatchPlanState& state = GetPatchPlanState();
    const STL::String folder = InstallFolderForm(installPath);
    const int32_t generation = CountCommonArchives(installPath);
    // A build number that is empty or not numeric reads as 0 here.
    const ArchiveList entries = GetProductArchiveList(
        installPath, static_cast<int32_t>(std::strtol(settings.sourceBaseBuildNumber.c_str(), nullptr, 10)),
        settings.patchType);

    InstallerResult kept;
    // Declared first, so that the archives close when the call returns,
    // whichever way it does.
    std::deque<QPKArchive> product;
    // A deque does not move its elements when it grows at the end, so open archives stay where
    // they were built.
    std::deque<PatchArchive> patches;

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ArchiveListEntry& entry = entries[i];
        if (!Applies(generation, entry.lowestGeneration, entry.highestGeneration, entry.wildcard,
                     entry.onlineService, locale))
            continue;
        const STL::String name =
            ExpandArchiveNamePattern(entry.pathPattern.c_str(), locale, settings.destBaseBuildNumber.c_str());
        // The blanking works on the file by its path, so it is done before the archive is opened
        // below.
        if (state.fixFonts && entry.fontFix && FontBlankingAllowed()) BlankFontFiles((folder + name).c_str());
        QPKArchive& archive = product.emplace_back();
        // A failed open must not leave an empty slot behind. It ends the plan only for a required
        // entry; an optional archive may simply be absent.
        if (!IsFailure(OpenTagged(archive, folder, name, kProductPriority + static_cast<int32_t>(i)))) continue;
        product.pop_back();
        if (entry.required) {
            const STL::String file(File::FindFileNameConst(name.c_str()));
            return {kResultError, FormatLocalizedMessage("{CouldntOpenFile%s} {ContactTechSupport}", file)};
        }
    }

    FoldResult(kept, ResolvePlanEntries(locale, files, folder.c_str(), false));
    // Universal and tools patches end here, resolved against the product's archives alone: no
    // patch archive is opened and nothing is carried over.
    if (IsFailure(kept) || settings.universal || state.toolsPatch) return kept;

    const PatchArchiveKind* kinds = GetPatchArchiveKinds(settings.patchType);
    const char* build = settings.sourceBaseBuildNumber.c_str();
    for (int32_t k = 0; k < GetPatchArchiveKindCount(); ++k) {
        const PatchArchiveKind& kind = kinds[k];
        if (!Applies(generation, kind.lowestGeneration, kind.highestGeneration, kind.wildcard, kind.onlineService,
                     locale))
            continue;
        const auto open = [&](const STL::String& name, bool rebuild) {
            PatchArchive& opened = patches.emplace_back();
            if (IsFailure(OpenTagged(opened.archive, folder, name, kPatchPriority + k)))
                patches.pop_back();
            else
                opened.rebuild = rebuild;
        };
        // The unnumbered archive counts as number 1, so numbering starts at 2. With patchIndex 0
        // it and all numbered ones are rebuilt; with patchIndex 1 it is kept and 2 upwards are
        // rebuilt; with patchIndex 2 the rebuilding starts at 3.
        open(ExpandArchiveNamePattern(kind.pathPattern, locale, build), settings.patchIndex == 0);
        if (kind.numberedPattern[0] == '\0') continue;
        for (int32_t n = 2; n <= GetHighestPatchIndex(); ++n)
            open(ExpandArchiveNamePattern(FormatUIString(kind.numberedPattern, n).c_str(), locale, build),
                 settings.patchIndex + 1 <= n);
    }

    FoldResult(kept, ResolvePlanEntries(locale, files, folder.c_str(), true));
    if (IsFailure(kept)) return kept;

    // Goes from the last opened archive backwards. CarryOver skips names already listed, so a file
    // held by several of these archives is carried from the one opened last.
    for (auto it = patches.rbegin(); it != patches.rend() && it->rebuild; ++it) {
        InstallerResult carried = CarryOver(it->archive, locale, files);
        if (IsFailure(carried)) return carried;
    }
    return kept;
}

InstallerResult PlanArchivePatching(const char* installPath, PatchFileMap& files, const PatchSettings& settings)
{
    InstallerResult kept;
    LocaleTable locales{};
    FoldResult(kept, GetPatchedParts(locales, installPath, files));
    if (IsFailure(kept)) return kept;
    for (const LocaleCode& locale : locales) {
        // The table starts zeroed, so the first empty code ends the list.
        if (locale[0] == '\0') break;
        FoldResult(kept, PlanArchivesForLocale(locale.data(), installPath, files, settings));
        if (IsFailure(kept)) return kept;
    }
    return kept;
}

}  // namespace Corvalde::Installer::PatchList
