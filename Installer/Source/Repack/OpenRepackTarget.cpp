/*
 * Opens the target that a repack_into block writes to. The attribute setters fill type, container,
 * conflict, uninstall and options from text; Validate then requires a type. Each install pass goes
 * through InternalExecute, which creates the target for that type and places it in the installer
 * state. Only one target may be there at a time, so it has to be removed before the next block or
 * pass opens its own.
 */
#include "Repack/OpenRepackTarget.h"

#include <cstring>

#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/String.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Quarry/ArchiveWrite.h"
#include "Repack/FileTarget.h"
#include "Repack/ForkTarget.h"
#include "Repack/QPKTarget.h"
#include "Repack/TargetPaths.h"

namespace Corvalde::Installer {
namespace {

// The longest container path, its NUL included.
constexpr std::size_t kContainerPathSize = 1025;

struct TypeName {
    const char* text;
    OpenRepackTarget::Type value;
};

constexpr TypeName kTypeNames[] = {
    {"qpk", OpenRepackTarget::kTypeQPK},
    {"file", OpenRepackTarget::kTypeFile},
    {"fork", OpenRepackTarget::kTypeFork},
};

}  // namespace

const AttributeEntry<AttributeHandler<OpenRepackTarget>> OpenRepackTarget::kAttributes[] = {
    {"type", &OpenRepackTarget::SetRepackType},
    {"container", &OpenRepackTarget::SetContainer},
    {"conflict", &OpenRepackTarget::SetConflict},
    {"uninstall", &OpenRepackTarget::SetUninstall},
    {"options", &OpenRepackTarget::SetOptions},
    {nullptr, nullptr},
};

InstallerResult OpenRepackTarget::SetRepackType(const char* value)
{
    // Exact, case-sensitive match on the raw text: unlike the other attributes, type is not
    // expanded, so "QPK" or a symbol is refused.
    for (const TypeName& name : kTypeNames) {
        if (std::strcmp(name.text, value) == 0) {
            type = name.value;
            return {};
        }
    }
    return {kResultError,
            FormatLocalizedMessage(
                "Unrecognized repack type \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)", value)};
}

InstallerResult OpenRepackTarget::SetContainer(const char* value)
{
    container = Global::Symbols().Expand(value);
    return {};
}

InstallerResult OpenRepackTarget::SetConflict(const char* value)
{
    return ConflictResolution::Parse(conflict, Global::Symbols().Expand(value).c_str());
}

InstallerResult OpenRepackTarget::SetUninstall(const char* value)
{
    return uninstall.SetUninstallType(Global::Symbols().Expand(value).c_str());
}

InstallerResult OpenRepackTarget::SetOptions(const char* value)
{
    options = Global::Symbols().Expand(value);
    return {};
}

bool OpenRepackTarget::GetContainerPath(STL::String& out) const
{
    out.clear();
    char joined[kContainerPathSize];
    // The container is joined onto the install's target path; a null result becomes the
    // {PathTooLong} error in InternalExecute.
    if (File::JoinPath(joined, sizeof(joined), GetInstallerState().targetPath.c_str(), container.c_str()) == nullptr)
        return false;
    char posix[kContainerPathSize];
    String::CopyPath(joined, posix, sizeof(posix));
    out = posix;
    return true;
}

InstallerResult OpenRepackTarget::Validate()
{
    // Without this check a missing type would reach the default case of InternalExecute and fail
    // only there, with a text that names no cause.
    if (type == kTypeNotGiven)
        return {kResultError, FormatLocalizedMessage(
                                  "Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)")};
    return uninstall.ValidateForFile();
}

InstallerResult OpenRepackTarget::InternalExecute()
{
    InstallerState& state = GetInstallerState();
    // A target still in the state counts as an enclosing block. The test comes before any Create,
    // so the outer target is left as it was.
    if (state.GetRepackTarget() != nullptr)
        return {kResultError, FormatLocalizedMessage("Nested repack_into blocks are not allowed. {ContactTechSupport} "
                                                     "(OpenRepackTarget::InternalExecute)")};
    RepackTarget* target = nullptr;
    switch (type) {
        case kTypeFile: target = FileTarget::Create(conflict, &uninstall, options.c_str()); break;
        case kTypeFork: target = ForkTarget::Create(conflict, &uninstall); break;
        case kTypeQPK: {
            STL::String path;
            if (!GetContainerPath(path))
                return {kResultError, FormatLocalizedMessage(
                                          "{PathTooLong} {ContactTechSupport} (OpenRepackTarget::InternalExecute)")};
            target = QPKTarget::Create(path.c_str(), conflict, &uninstall, options.c_str());
            // The backup path is derived from the working path that the conflict manager gives for
            // the current pass, not from the container path itself, and is kept in the state
            // beyond this call.
            const STL::String working =
                GetConflictManager().GetWorkingPath(RepackTargetPaths::CurrentPass(), path.c_str());
            state.repackBackupPath = Quarry::MakeWriteCacheBackupPath(ToPosixPath(working).c_str()).c_str();
            break;
        }
        default: break;
    }
    // Null when a Create gives no target or the type has no case above; nothing is stored then, so
    // the state still has no target.
    if (target == nullptr)
        return {kResultError, FormatLocalizedMessage("Unable to create a RepackTarget! {ContactTechSupport} "
                                                     "(OpenRepackTarget::InternalExecute)")};
    state.SetRepackTarget(target);
    return {};
}

// The repack elements inside the block carry the weight and the bytes.
InstallerResult OpenRepackTarget::CalculateDiskSpaceAndInstallDuration()
{
    weight = 0.0f;
    byteCount = 0;
    return InternalExecute();
}

InstallerResult OpenRepackTarget::ConflictCheck()
{
    InstallerResult result = InternalExecute();
    // A warning does not stop the check. On success InternalExecute has stored a target, so the
    // pointer used next is not null.
    if (result.code > kResultWarning) return result;
    return GetInstallerState().GetRepackTarget()->ConflictCheckTarget();
}

// These four passes do the same work: each creates a fresh target, and one left over from an
// earlier pass would make it fail as nested.
InstallerResult OpenRepackTarget::Preflight() { return InternalExecute(); }
InstallerResult OpenRepackTarget::Preload() { return InternalExecute(); }
InstallerResult OpenRepackTarget::Execute() { return InternalExecute(); }
InstallerResult OpenRepackTarget::Postflight() { return InternalExecute(); }

}  // namespace Corvalde::Installer
