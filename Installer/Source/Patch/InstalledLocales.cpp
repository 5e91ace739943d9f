/*
 * Works out which installed locales the patch plan touches and keeps that table, together with its
 * result, in the shared plan state. The first call settles the answer: later ones get the same
 * copy, whatever folder or plan they pass, until FreePatchedParts clears the flag.
 */
#include <cstring>

#include "Patch/PlanLookups.h"
#include "Patch/ProductLayout.h"

namespace Corvalde::Installer::PatchList {

InstallerResult GetPatchedParts(LocaleTable& parts, const char* installFolder, const PatchFileMap& files)
{
    PatchPlanState& state = GetPatchPlanState();
    if (!state.patchedPartsKnown) {
        LocaleTable installed{};
        state.patchedPartsResult = CheckInstalledLanguages(installFolder, installed);
        state.patchedParts = LocaleTable{};
        // A failed check leaves the table empty, and the failure is kept like a success, so the
        // next call does not check again.
        if (state.patchedPartsResult.code <= kResultWarning) {
            std::size_t count = 0;
            for (const LocaleCode& code : installed) {
                if (code[0] == '\0') break;
                for (const auto& entry : files) {
                    if (entry.second.code == code) {
                        state.patchedParts[count++] = code;
                        break;
                    }
                }
            }
        }
        state.patchedPartsKnown = true;
    }
    parts = state.patchedParts;
    return state.patchedPartsResult;
}

void FreePatchedParts()
{
    PatchPlanState& state = GetPatchPlanState();
    state.patchedPartsKnown = false;
    state.patchedParts = LocaleTable{};
    state.patchedPartsResult = {};
}

}  // namespace Corvalde::Installer::PatchList
