/*
 * Decides which planner state the process sees: the one a live ScopedPatchPlanState has put in
 * gCurrent, or else a default built on first use. Each scope remembers the state before it, so
 * nested scopes must end in the reverse order of their creation.
 */
#include "Patch/PatchPlanState.h"

namespace Corvalde::Installer {

namespace {

PatchPlanState& DefaultState()
{
    static PatchPlanState state;
    return state;
}

PatchPlanState* gCurrent = nullptr;

}  // namespace

PatchPlanState& GetPatchPlanState() { return gCurrent != nullptr ? *gCurrent : DefaultState(); }

ScopedPatchPlanState::ScopedPatchPlanState() : previous_(gCurrent) { gCurrent = &fresh_; }

ScopedPatchPlanState::~ScopedPatchPlanState() { gCurrent = previous_; }

namespace PatchList {

const STL::String& InternString(std::string_view text) { return GetPatchPlanState().pool.Intern(text); }

}  // namespace PatchList

}  // namespace Corvalde::Installer
