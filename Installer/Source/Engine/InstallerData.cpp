#include "Engine/InstallerData.h"

#include <atomic>

namespace Corvalde::Installer {
namespace {

// Archived files cannot be looked up yet, so no archive holds a data file.
STL::String BuiltInFinder(Quarry::Archive*, const char*) { return STL::String(); }

std::atomic<InstallerDataFinder> finder{&BuiltInFinder};

}  // namespace

STL::String GetArchiveDisplayName(Quarry::Archive* archive)
{
    if (archive == nullptr) return STL::String("<any>");
    return STL::String("<unknown>");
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
