/*
 * Builds the title of the HTML log from the planner state's versions and the product's symbol
 * table. The versions are escaped first, then FormatExpandedText expands {ProductName} and puts
 * them into the span elements.
 */
#include "Patch/PlanText.h"

#include "Engine/GlobalSymbolTables.h"
#include "Engine/StringUtilities.h"
#include "Patch/PatchPlanState.h"

namespace Corvalde::Installer::PatchList {

STL::String GetLogTitle()
{
    const PatchPlanState& state = GetPatchPlanState();
    const SymbolTable& data = Global::InstallerProductData();
    // The versions come from patch command files and land in a page.
    STL::String target = state.targetVersion;
    STL::String source = state.sourceVersion;
    // Only the local copies are escaped; the state keeps the versions as they were read.
    EscapeXML(target);
    EscapeXML(source);
    if (state.toolsPatch) return FormatExpandedText(data, "{ProductName} Tools (<span class=\"ver\">%s</span>)", target);
    return FormatExpandedText(data, "{ProductName} (<span class=\"ver\">%s</span> - <span class=\"ver\">%s</span>)",
                              source, target);
}

}  // namespace Corvalde::Installer::PatchList
