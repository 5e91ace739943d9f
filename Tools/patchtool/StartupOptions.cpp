// patchtool --product-data FILE --localization FILE --installer-path DIR
//           --option NAME=VALUE ... <group> ...
//
// What start-up does before patch planning runs: the symbol tables are
// loaded, the installer's own folder is known and the command-line options
// are in the option store.
#include <cstdio>
#include <string>

#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerOptions.h"
#include "Engine/SymbolTableParser.h"
#include "StartupOptions.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

bool Load(Installer::SymbolTable& table, const char* element, const char* path)
{
    Installer::SymbolTableParser parser(table, element, true);
    const Installer::InstallerResult result = parser.LoadXMLFromFile(path);
    if (!Installer::IsFailure(result)) return true;
    std::fprintf(stderr, "%s: %s: %s\n", ToolName(), path, result.message.c_str());
    return false;
}

bool ProductDataOption(const char* path) { return Load(Installer::Global::InstallerProductData(), "product_data", path); }

bool LocalizationOption(const char* path)
{
    return Load(Installer::Global::InstallerLocalization(), "localization", path);
}

}  // namespace

bool InstallerPathOption(const char* folder)
{
    Installer::GetStandInApplicationServices().SetInstallerPath(AbsolutePath(folder).c_str());
    return true;
}

bool OptionOption(const char* assignment)
{
    const std::string text = assignment;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    const uint32_t index = Installer::FindOptionIndex(text.substr(0, equals).c_str());
    if (index == 0) return false;
    Installer::SetOption(index, text.c_str() + equals + 1);
    return true;
}

namespace {

TOOL_GLOBAL_OPTION("--product-data", true, "load FILE into the product data table", ProductDataOption);
TOOL_GLOBAL_OPTION("--localization", true, "load FILE into the localisation table", LocalizationOption);
TOOL_GLOBAL_OPTION("--installer-path", true, "the installer's own folder is DIR", InstallerPathOption);
TOOL_GLOBAL_OPTION("--option", true, "NAME=VALUE: a command-line option of the installer (repeatable)",
                   OptionOption);

}  // namespace
}  // namespace Toolframe
