// Everything the patch planner keeps for the whole process, in one object.
//
// 1. One default instance, reached through GetPatchPlanState(). The values
//    outlive one planning pass: start-up runs again for each component of a
//    bundle and the planner reads what the earlier pass left.
// 2. The "computed once" values (campaign count, installed languages,
//    product archive list) carry their own flag, so a test that swaps in a
//    fresh state with ScopedPatchPlanState computes them again.
// 3. No lock: only the engine thread plans, during start-up.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"
#include "Patch/StringPool.h"

namespace Corvalde::Installer {

// One archive of the installed product.
struct ArchiveListEntry {
    // Relative to the install folder, backslashes; "*" a locale, "$" a base build.
    STL::String pathPattern;
    bool required = false;
    int32_t lowestGeneration = 1;
    int32_t highestGeneration = 1;
    bool wildcard = false;
    bool fontFix = false;
    bool onlineService = false;
};
using ArchiveList = std::vector<ArchiveListEntry, Memory::AllocSTL<ArchiveListEntry>>;

// Up to 17 codes of four characters and a zero, in table order, the unused
// slots zero: 85 bytes, as the planner's locale tables are laid out.
inline constexpr std::size_t kLocaleTableSlots = 17;
using LocaleCode = std::array<char, 5>;
using LocaleTable = std::array<LocaleCode, kLocaleTableSlots>;

// Per component code, the files of its backup archive with their sizes.
using BackupContents = std::map<std::string, std::map<std::string, uint32_t>>;

struct PatchPlanState {
    // Flags of the patch command files. Only the tools flag is cleared again
    // (by each parse); the other two stay set for the rest of the run.
    bool toolsPatch = false;
    bool ignoreBackupArchives = false;
    bool fixFonts = false;
    STL::String targetVersion;
    STL::String sourceVersion;
    STL::String uninstallLocation;
    std::string repairList;

    bool campaignCountKnown = false;
    int32_t campaignCount = 0;
    bool languagesKnown = false;
    LocaleTable languages{};
    InstallerResult languagesResult;
    // Filled on first use; the generator empties it at the end of each pass.
    bool archiveListKnown = false;
    bool archiveListFromComponents = false;
    ArchiveList archiveList;

    StringPool pool;

    // The installed codes the patch plan names, built once per writer call.
    bool patchedPartsKnown = false;
    LocaleTable patchedParts{};
    InstallerResult patchedPartsResult;

    // The folder of the last component patch chosen in this process, and
    // every cumulative folder tried so far: each is a candidate once.
    STL::String lastComponentFolder;
    std::set<STL::String, std::less<>, Memory::AllocSTL<STL::String>> triedCumulativeFolders;
    BackupContents backupContents;
    // The key that verifies the patch archives, as the script's replace
    // element defines it.
    STL::String publicKey;
    // Every candidate patch archive passed its signature check.
    bool patchArchivesVerified = false;
};

PatchPlanState& GetPatchPlanState();

// Tests: a fresh state for the scope, the previous one back afterwards.
class ScopedPatchPlanState {
public:
    ScopedPatchPlanState();
    ~ScopedPatchPlanState();
    ScopedPatchPlanState(const ScopedPatchPlanState&) = delete;
    ScopedPatchPlanState& operator=(const ScopedPatchPlanState&) = delete;

    PatchPlanState& state() { return fresh_; }

private:
    PatchPlanState fresh_;
    PatchPlanState* previous_;
};

namespace PatchList {

// The pooled copy of text; it stays valid for the process.
const STL::String& InternString(std::string_view text);

}  // namespace PatchList

}  // namespace Corvalde::Installer
