/*
 * Gives archives a name for messages and finds a data file by probing the archive for one
 * candidate path after another. Lookups go through an atomic function pointer, so the finder can
 * be swapped while another thread is looking up. The built-in finder reads the product and locale
 * codes afresh on each call.
 */
#include "Engine/InstallerData.h"

#include <atomic>
#include <cstring>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Installer {
namespace {

constexpr std::size_t kDisplayNameSize = 1024;

bool ArchiveHasFile(Quarry::Archive* archive, const STL::String& name)
{
    return QFileHasFile(archive, name.c_str(), 0, nullptr) != 0;
}

// The localised unpack folder, the global one, then the product folder.
STL::String BuiltInFinder(Quarry::Archive* archive, const char* name)
{
    const InstallerProductDefs& defs = Global::InstallerProductDefs();
    const STL::String base =
        defs.Contains("ProductCode") ? defs.Expand("InstallCD\\{ProductCode}") : STL::String("InstallCD");
    const STL::String loc =
        defs.Contains("LocCode") ? defs.Expand(FormatUIString("%s\\{LocCode}", base)) : base;
    // The first path present wins. For ProductCode AB, LocCode xx and a.txt the order is
    // InstallCD\AB\xx\Unpack\a.txt, InstallCD\AB\Global\Unpack\a.txt, InstallCD\AB\a.txt; without
    // a LocCode the first is InstallCD\AB\Unpack\a.txt.
    const STL::String candidates[] = {
        FormatUIString("%s\\Unpack\\%s", loc, name),
        FormatUIString("%s\\Global\\Unpack\\%s", base, name),
        FormatUIString("%s\\%s", base, name),
    };
    for (const STL::String& candidate : candidates)
        if (ArchiveHasFile(archive, candidate)) return candidate;
    return STL::String();
}

std::atomic<InstallerDataFinder> finder{&BuiltInFinder};

}  // namespace

STL::String GetArchiveDisplayName(Quarry::Archive* archive)
{
    if (archive == nullptr) return STL::String("<any>");
    // One byte more than the name buffer shows a name that would not fit:
    // such a name is never cut and then shown.
    char name[kDisplayNameSize + 1];
    // The longest name shown has 1023 characters; one of 1024 gives the unknown text.
    if (!QFileGetArchiveName(archive, name, sizeof name) || std::strlen(name) >= kDisplayNameSize)
        return STL::String("<unknown>");
    return STL::String(name);
}

STL::String FindInstallerDataInArchive(Quarry::Archive* archive, const char* name)
{
    return finder.load()(archive, name != nullptr ? name : "");
}

InstallerDataFinder SetInstallerDataFinder(InstallerDataFinder next)
{
    InstallerDataFinder previous = finder.exchange(next != nullptr ? next : &BuiltInFinder);
    // Null stands for the built-in finder, so passing the result back in restores the earlier
    // state.
    return previous == &BuiltInFinder ? nullptr : previous;
}

}  // namespace Corvalde::Installer
