// enginetool conditions [--product FILE] [--conditions A,B]
//
// Loads a product_data symbol file (when given) into the product data, sets
// the built-in conditions of this machine and the named run conditions, and
// lists every set condition, one per line, sorted.
#include <cstdio>
#include <string>

#include "Engine/Conditions.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/SymbolTableParser.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

int ConditionsGroup(const Arguments& args)
{
    const char* usage = "conditions [--product FILE] [--conditions A,B]";
    Options options(args, 0, {"--product", "--conditions"}, {});
    if (!options.ok() || !options.positional().empty()) return Usage("%s", usage);
    if (options.Has("--product")) {
        Installer::SymbolTableParser parser(Installer::Global::InstallerProductData(), "product_data", true);
        const Installer::InstallerResult result = parser.LoadXMLFromFile(options.Get("--product").c_str());
        if (Installer::IsFailure(result))
            return BadInput("%.*s", static_cast<int>(result.message.size()), result.message.data());
    }
    Installer::Conditions& conditions = Installer::GetConditions();
    conditions.AddBuiltInConditions();
    const std::string names = options.Get("--conditions");
    std::size_t start = 0;
    while (start < names.size()) {
        std::size_t comma = names.find(',', start);
        if (comma == std::string::npos) comma = names.size();
        if (comma > start) conditions.SetRunCondition(names.substr(start, comma - start).c_str(), true);
        start = comma + 1;
    }
    for (const Corvalde::STL::String& name : conditions.GetAllConditions())
        std::printf("%s\n", name.c_str());
    return kOk;
}

TOOL_GROUP("conditions", "set the built-in conditions and list every set condition", ConditionsGroup);

}  // namespace
}  // namespace Toolframe
