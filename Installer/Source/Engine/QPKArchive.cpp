/*
 * Wraps one archive handle of the archive library. Both opens refuse while a handle is held and
 * store the new one only after success, so a failed open leaves the object closed and ready for
 * another try. Failures become error results carrying the library's last error and the path in
 * POSIX form.
 */
#include "Engine/QPKArchive.h"

#include "Engine/InstallerData.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {
namespace {

// Read only, as a disk unit opened without flags.
constexpr uint32_t kOpenReadExisting = 0x1005;

InstallerResult AlreadyOpen(const char* path, Quarry::Archive* held)
{
    return InstallerResult{
        kResultError, FormatLocalizedMessage("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (QPKArchive::Open)",
                                             ToPosixPath(STL::String(path)), ToPosixPath(GetArchiveDisplayName(held)))};
}

InstallerResult OpenFailed(const char* path)
{
    // The library's last error is read here, so this must run before another library call can
    // replace it.
    return InstallerResult{kResultError,
                           FormatLocalizedMessage("{Error%dOpening%s} {ContactTechSupport} (QPKArchive::Open)",
                                                  QFileGetLastError(), ToPosixPath(STL::String(path)))};
}

}  // namespace

// The result of this close is lost; a caller that needs to report a close error calls Close first.
QPKArchive::~QPKArchive() { Close(); }

InstallerResult QPKArchive::Open(const char* path, int32_t priority, uint32_t flags)
{
    if (path == nullptr) path = "";
    if (handle != nullptr) return AlreadyOpen(path, handle);
    Quarry::Archive* opened = nullptr;
    if (!QFileOpenArchive(path, priority, flags, &opened)) return OpenFailed(path);
    handle = opened;
    return InstallerResult{};
}

InstallerResult QPKArchive::OpenFromFile(const char* path, int32_t priority, uint32_t flags)
{
    if (path == nullptr) path = "";
    if (handle != nullptr) return AlreadyOpen(path, handle);
    QFileHandle* unit = nullptr;
    if (!QFileOpenIOUnit(path, kOpenReadExisting, &unit)) return OpenFailed(path);
    Quarry::Archive* opened = nullptr;
    const bool ok = QFileOpenArchiveFromIOUnit(unit, path, priority, flags, &opened);
    // Taken before the unit's close can overwrite it.
    const InstallerResult failure = ok ? InstallerResult{} : OpenFailed(path);
    // Closed on success and failure alike: this handle serves only to open the archive, which
    // holds the unit itself from then on.
    QFileCloseFile(unit);
    if (!ok) return failure;
    handle = opened;
    return InstallerResult{};
}

InstallerResult QPKArchive::Close()
{
    // Closing with nothing open succeeds, so the destructor may follow an explicit Close.
    if (handle == nullptr) return InstallerResult{};
    // The name is taken while the archive is still open, because the error text needs it after the
    // close attempt.
    const STL::String name = ToPosixPath(GetArchiveDisplayName(handle));
    if (!QFileCloseArchive(handle))
        return InstallerResult{kResultError,
                               FormatLocalizedMessage(
                                   "{Error%dClosing%s} {ContactTechSupport} (QPKArchive::Close/QFileCloseArchive)",
                                   QFileGetLastError(), name)};
    handle = nullptr;
    return InstallerResult{};
}

}  // namespace Corvalde::Installer
