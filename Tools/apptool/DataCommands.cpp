// apptool locale [TEXT]
// apptool data find ARCHIVE NAME [--product-code C] [--loc-code C] [--patch-locale C]
// apptool data extract ARCHIVE MASK OUT
// apptool data resolve ARCHIVE NAME
// apptool htmllog LOG [--name LOGFILENAME] [--title TITLE] LINE...
//
// locale prints "preferred=CODE" and "language=NAME" as this user's
// environment gives them, and with TEXT "code=CODE" of LanguageToLocaleCode.
// data find prints "found=PATH" (empty when no candidate is in ARCHIVE);
// extract puts every file of ARCHIVE under MASK into OUT ("result=CODE
// MESSAGE"); resolve extracts NAME from ARCHIVE as the internal archive into
// a temporary data folder that is removed again, and prints "path=PATH" and
// the file's bytes as "bytes=N". htmllog adds one entry of the lines to the
// log at LOG, as an installation would.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/PatchServices.h"
#include "Engine/QPKArchive.h"
#include "App/InstallLog.h"
#include "App/InstallerDataFiles.h"
#include "App/Language.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

int LocaleGroup(const Arguments& args)
{
    if (args.size() > 1) return Usage("locale [TEXT]");
    std::printf("preferred=%s\nlanguage=%s\n", Installer::GetPreferredLocale().c_str(),
                Installer::GetUserLanguage().c_str());
    if (args.size() == 1) std::printf("code=%s\n", Installer::LanguageToLocaleCode(args[0].c_str()).c_str());
    return kOk;
}

int DataGroup(const Arguments& args)
{
    const char* usage =
        "data find ARCHIVE NAME [--product-code C] [--loc-code C] [--patch-locale C] | extract ARCHIVE MASK OUT | "
        "resolve ARCHIVE NAME";
    Options options(args, 0, {"--product-code", "--loc-code", "--patch-locale"}, {});
    if (!options.ok() || options.positional().size() < 3) return Usage("%s", usage);
    const std::string& what = options.positional()[0];
    const std::string archivePath = AbsolutePath(options.positional()[1]);
    Installer::InstallerProductDefs& defs = Installer::Global::InstallerProductDefs();
    if (options.Has("--product-code")) defs.Define("ProductCode", options.Get("--product-code").c_str());
    if (options.Has("--loc-code")) defs.Define("LocCode", options.Get("--loc-code").c_str());
    if (options.Has("--patch-locale")) defs.Define("patchLocale", options.Get("--patch-locale").c_str());
    if (what == "find" && options.positional().size() == 3) {
        Installer::QPKArchive archive;
        const Installer::InstallerResult opened = archive.OpenFromFile(archivePath.c_str(), 1000, 0);
        if (Installer::IsFailure(opened)) return BadInput("%s", opened.message.c_str());
        std::printf("found=%s\n",
                    Installer::DataFiles::FindInstallerDataInArchive(archive.GetHandle(),
                                                                     options.positional()[2].c_str())
                        .c_str());
        return kOk;
    }
    if (what == "extract" && options.positional().size() == 4) {
        Installer::QPKArchive archive;
        const Installer::InstallerResult opened = archive.OpenFromFile(archivePath.c_str(), 2000, 0);
        if (Installer::IsFailure(opened)) return BadInput("%s", opened.message.c_str());
        const Installer::InstallerResult result = Installer::DataFiles::ExtractAllInstallerData(
            AbsolutePath(options.positional()[3]).c_str(), options.positional()[2].c_str());
        std::printf("result=%d %s\n", result.code, result.message.c_str());
        return Installer::IsFailure(result) ? kFailed : kOk;
    }
    if (what == "resolve" && options.positional().size() == 3) {
        Installer::Global::Symbols().Define("InternalArchive", archivePath.c_str());
        Installer::InstallerResult status;
        const Corvalde::STL::String path =
            Installer::DataFiles::ResolveInstallerDataPath(options.positional()[2].c_str(), status, true);
        std::ifstream in(path.c_str(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::printf("path=%s\nbytes=%zu\nresult=%d %s\n", path.c_str(), bytes.size(), status.code,
                    status.message.c_str());
        Installer::DataFiles::DeleteTempDataFolder();
        return Installer::IsFailure(status) ? kFailed : kOk;
    }
    return Usage("%s", usage);
}

int HtmlLogGroup(const Arguments& args)
{
    Options options(args, 0, {"--name", "--title"}, {});
    if (!options.ok() || options.positional().empty()) return Usage("htmllog LOG [--name LOGFILENAME] LINE...");
    Installer::Global::InstallerProductData().Define("LogFileName", options.Get("--name", "Install Log").c_str());
    Installer::Global::InstallerProductData().Define("DisplayProductName", options.Get("--title", "Product").c_str());
    const std::string path = AbsolutePath(options.positional()[0]);
    Installer::HtmlInstallLog& log = Installer::GetHtmlInstallLog();
    Installer::LoadInstallLogTemplatesFor(log, path.c_str());
    for (std::size_t i = 1; i < options.positional().size(); ++i) log.AppendLine(options.positional()[i].c_str());
    const Installer::InstallerResult result = log.Write(path.c_str());
    log.Clear();
    Installer::DataFiles::DeleteTempDataFolder();
    std::printf("result=%d %s\n", result.code, result.message.c_str());
    return Installer::IsFailure(result) ? kFailed : kOk;
}

}  // namespace

TOOL_GROUP("locale", "the preferred locale and user language of this environment", LocaleGroup);
TOOL_GROUP("data", "installer data files: find, extract, resolve", DataGroup);
TOOL_GROUP("htmllog", "add an entry to an HTML install log", HtmlLogGroup);

}  // namespace Toolframe
