// enginetool expand [--kind KIND] [--set KEY=VALUE]... TEMPLATE
//
// Expands TEMPLATE through a fresh table of the chosen class: table (the
// base class), symbols, defs, product, localization, page or visuals.
#include <cstdio>
#include <memory>
#include <string>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/LocalizationTable.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

// Matches the name exactly, case included, and builds a new table on each call. An unknown name
// gives null, which ExpandGroup turns into the usage message.
std::unique_ptr<Installer::SymbolTable> MakeTable(const std::string& kind)
{
    if (kind == "table") return std::make_unique<Installer::SymbolTable>();
    if (kind == "symbols") return std::make_unique<Installer::Symbols>();
    if (kind == "defs") return std::make_unique<Installer::InstallerProductDefs>();
    if (kind == "product") return std::make_unique<Installer::InstallerProductData>();
    if (kind == "localization") return std::make_unique<Installer::InstallerLocalization>();
    if (kind == "page") return std::make_unique<Installer::PageLocalization>();
    if (kind == "visuals") return std::make_unique<Installer::PageVisuals>();
    return nullptr;
}

int ExpandGroup(const Arguments& args)
{
    const char* usage =
        "expand [--kind table|symbols|defs|product|localization|page|visuals] [--set KEY=VALUE]... TEMPLATE";
    std::string kind = "table";
    Arguments sets;
    Arguments positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The word after either option is taken as its value whatever it looks like. A repeated
        // --kind keeps the last value, while every --set is kept in order.
        if ((args[i] == "--kind" || args[i] == "--set") && i + 1 < args.size()) {
            if (args[i] == "--kind") kind = args[i + 1];
            else sets.push_back(args[i + 1]);
            ++i;
        } else if (args[i] == "--kind" || args[i] == "--set") {
            return Usage("%s", usage);
        } else {
            // Unknown options land here too, so a misspelt one beside a template makes two
            // positionals and ends in the usage message.
            positional.push_back(args[i]);
        }
    }
    auto table = MakeTable(kind);
    // Both checks come before the first Define, so no entry goes into a missing table.
    if (table == nullptr || positional.size() != 1) return Usage("%s", usage);
    for (const std::string& set : sets) {
        // Splits at the first equals sign: A=b=c defines A as b=c, and A= defines A as empty text.
        const std::size_t equals = set.find('=');
        if (equals == std::string::npos) return Usage("%s", usage);
        table->Define(set.substr(0, equals).c_str(), set.substr(equals + 1).c_str());
    }
    const Corvalde::STL::String expanded = table->Expand(positional[0].c_str());
    std::fwrite(expanded.data(), 1, expanded.size(), stdout);
    std::fputc('\n', stdout);
    return kOk;
}

TOOL_GROUP("expand", "expand names in braces through a symbol table", ExpandGroup);

}  // namespace
}  // namespace Toolframe
