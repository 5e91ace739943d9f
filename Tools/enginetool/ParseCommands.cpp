// enginetool parse [--record] [--conditions A,B] [--define K=V] [--show-state] [--twice] SCRIPT
//
// Parses an install script and prints one line per created operation
// ("ClassName name=value ...") and then "result CODE: MESSAGE". --record
// registers a recording operation under every class name of the element
// tables; without it no class is registered. --twice loads the script a
// second time into a fresh list. Exit 1 when a load failed.
#include <cstdio>
#include <string>
#include <vector>

#include "ScriptListing.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Testing = Corvalde::Installer::Testing;

int ParseGroup(const Arguments& args)
{
    const char* usage = "parse [--record] [--conditions A,B] [--define K=V] [--show-state] [--twice] SCRIPT";
    Testing::ScriptListingRequest request;
    std::string error;
    if (!Testing::ParseListingArguments(std::vector<std::string>(args.begin(), args.end()), request, error))
        return Usage("%s (%s)", usage, error.c_str());
    int worst = 0;
    const std::string text = Testing::RunScriptListing(request, worst);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return worst > 2 ? kFailed : kOk;
}

TOOL_GROUP("parse", "parse an install script and list its operations", ParseGroup);

}  // namespace
}  // namespace Toolframe
