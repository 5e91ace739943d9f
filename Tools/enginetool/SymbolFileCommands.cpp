// enginetool symload [--element NAME] [--keep] FILE
//
// Loads a symbol file into a fresh table (cleared first unless --keep) and
// prints every failure of a start or end tag as "CODE: MESSAGE", then one
// "KEY<TAB>VALUE" line per entry in key order, then "result CODE: MESSAGE".
// Exit 1 when the result is a failure.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

void PrintResult(const char* prefix, const Installer::InstallerResult& result)
{
    std::printf("%s%d: ", prefix, result.code);
    std::fwrite(result.message.data(), 1, result.message.size(), stdout);
    std::fputc('\n', stdout);
}

// Shows each tag failure as it happens; the loader keeps only the worst.
class PrintingParser : public Installer::SymbolTableParser {
public:
    using SymbolTableParser::SymbolTableParser;
    Installer::InstallerResult StartElement(const char* name, const char** attributes) override
    {
        return Shown(SymbolTableParser::StartElement(name, attributes));
    }
    Installer::InstallerResult EndElement(const char* name) override
    {
        return Shown(SymbolTableParser::EndElement(name));
    }

private:
    static Installer::InstallerResult Shown(Installer::InstallerResult result)
    {
        if (result.code != 0) PrintResult("", result);
        return result;
    }
};

int SymloadGroup(const Arguments& args)
{
    const char* usage = "symload [--element NAME] [--keep] FILE";
    Options options(args, 0, {"--element"}, {"--keep"});
    if (!options.ok() || options.positional().size() != 1) return Usage("%s", usage);
    const std::string element = options.Get("--element", "localization");
    Installer::SymbolTable table;
    PrintingParser parser(table, element.c_str(), !options.Has("--keep"));
    const Installer::InstallerResult result = parser.LoadXMLFromFile(options.positional()[0].c_str());
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [key, value] : table.GetLiveMap())
        entries.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    std::sort(entries.begin(), entries.end());
    for (const auto& [key, value] : entries) {
        std::fwrite(key.data(), 1, key.size(), stdout);
        std::fputc('\t', stdout);
        std::fwrite(value.data(), 1, value.size(), stdout);
        std::fputc('\n', stdout);
    }
    PrintResult("result ", result);
    return Installer::IsFailure(result) ? kFailed : kOk;
}

TOOL_GROUP("symload", "load a symbol file and list its entries", SymloadGroup);

}  // namespace
}  // namespace Toolframe
