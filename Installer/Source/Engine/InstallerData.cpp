#include "Engine/InstallerData.h"

#include <atomic>
#include <cstring>

#include "Quarry/QFile.h"

namespace Corvalde::Installer {
namespace {

constexpr std::size_t kDisplayNameSize = 1024;

// Archived files cannot be looked up yet, so no archive holds a data file.
STL::String BuiltInFinder(Quarry::Archive*, const char*) { return STL::String(); }

std::atomic<InstallerDataFinder> finder{&BuiltInFinder};

}  // namespace

STL::String GetArchiveDisplayName(Quarry::Archive* archive)
{
    if (archive == nullptr) return STL::String("<any>");
    // One byte more than the name buffer shows a name that would not fit:
    // such a name is never cut and then shown.
    char name[kDisplayNameSize + 1];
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
    return previous == &BuiltInFinder ? nullptr : previous;
}

}  // namespace Corvalde::Installer
