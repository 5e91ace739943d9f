/*
 * Lists the file names of an archive one at a time through the archive library's enumerator. Open
 * has to succeed before names can be fetched, and one object holds a single enumeration until its
 * destructor closes it. The archive pointer is kept for the error texts and is not closed here.
 */
#include "Engine/QPKEnumerator.h"

#include "Engine/InstallerData.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Quarry/Enumerators.h"

namespace Corvalde::Installer {
namespace {

constexpr uint32_t kNameBufferSize = 1024;

STL::String PosixDisplayName(Quarry::Archive* archive) { return ToPosixPath(GetArchiveDisplayName(archive)); }

}  // namespace

QPKEnumerator::~QPKEnumerator()
{
    if (enumerator != nullptr) QFileCloseEnumerator(enumerator);
}

InstallerResult QPKEnumerator::Open(Quarry::Archive* next, const char* mask, uint32_t flags)
{
    if (enumerator != nullptr)
        return InstallerResult{kResultError, FormatLocalizedMessage(
                                                 "{File%sAlreadyOpenedAs%s} {ContactTechSupport} (QPKEnumerator::Open)",
                                                 PosixDisplayName(next), PosixDisplayName(archive))};
    Quarry::Enumerator* opened = nullptr;
    if (!QFileOpenArchiveEnumerator(next, mask, flags, &opened))
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("{ErrorReading%s} {ContactTechSupport} (QPKEnumerator::Open)",
                                                      PosixDisplayName(next))};
    // The members change only once the library call has succeeded, so after a failed open the
    // object can be opened again.
    enumerator = opened;
    archive = next;
    return InstallerResult{};
}

InstallerResult QPKEnumerator::Enumerate(STL::String& name, bool& done)
{
    char buffer[kNameBufferSize];
    buffer[0] = '\0';
    const int32_t answer = enumerator != nullptr ? QFileEnumeratorNext(enumerator, buffer, sizeof buffer) : -1;
    switch (answer) {
    case Quarry::kEnumEnd:
        name.clear();
        return InstallerResult{};
    case Quarry::kEnumFile:
    case Quarry::kEnumDeleteMarker:
        name.assign(buffer);
        // Here done tells a delete marker (true) from a file (false). It does not signal the end,
        // which shows as an empty name.
        done = answer == Quarry::kEnumDeleteMarker;
        return InstallerResult{};
    default:
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("{Error%dReading%s} {ContactTechSupport} (QPKEnumerator::Enumerate)",
                                                      answer, PosixDisplayName(archive))};
    }
}

InstallerResult QPKEnumerator::Next(STL::String& name)
{
    // The flag is dropped, so a delete marker's name comes back just like a file's.
    bool done = false;
    return Enumerate(name, done);
}

}  // namespace Corvalde::Installer
