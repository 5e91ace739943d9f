/*
 * Puts a delete marker straight into the target's archive, without building a job chain. Repack
 * holds the order of the steps and reaches the archive through two small methods that a subclass
 * can replace. A target that cannot give its archive ends the repack with its own failure.
 */
#include "Repack/DeleteMarkerConverter.h"

#include "Engine/InstallerData.h"
#include "Engine/MessageFormat.h"
#include "Engine/RepackTarget.h"
#include "Engine/StringUtilities.h"
#include "Quarry/ArchiveWrite.h"

namespace Corvalde::Installer {

bool DeleteMarkerConverter::CreateDeleteMarker(Quarry::Archive* archive, const char* name)
{
    return QFileCreateDeleteMarker(archive, name);
}

void DeleteMarkerConverter::RemoveMember(Quarry::Archive* archive, const char* name)
{
    QFileRemoveFile(archive, name, 0);
}

InstallerResult DeleteMarkerConverter::Repack(const RepackInputs&, const RepackOutput& output, const RepackProgress&)
{
    TraceChain(output.name.c_str(), "direct");
    Quarry::Archive* archive = nullptr;
    InstallerResult result = output.target->GetQPKArchive(&archive);
    if (IsFailure(result)) return result;
    const char* name = output.name.c_str();
    if (CreateDeleteMarker(archive, name)) return result;
    // The removal gives no result to check; whether the name is free now shows in the second
    // attempt.
    RemoveMember(archive, name);
    if (CreateDeleteMarker(archive, name)) return result;
    return {kResultError,
            FormatLocalizedMessage("{ErrorWriting%s} {ContactTechSupport} (DeleteMarkerConverter::Repack)",
                                   ToPosixPath(GetArchiveDisplayName(archive)))};
}

}  // namespace Corvalde::Installer
