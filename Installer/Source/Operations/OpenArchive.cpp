/*
 * Opens archives onto the installer state's stack and takes them off again. Preload and Execute of
 * OpenArchive share Open, which finds the file below its origin folder, opens it, checks its
 * signature if asked, swaps it for a view if one is named, and pushes the result on the channel.
 * Failure paths in Open push an empty entry, because CloseArchive pops one entry per phase and
 * would otherwise remove somebody else's archive. Priorities come from a counter in the installer
 * state that rises with each entry.
 */
#include "Operations/OpenArchive.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "Corvalde/Sys/Process.h"
#include "Engine/ApplicationServices.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/StreamingServices.h"
#include "Engine/StringUtilities.h"
#include "Quarry/Archive.h"
#include "Quarry/Authenticate.h"

namespace Corvalde::Installer {
namespace {

// Read only: an existing file, never created.
constexpr uint32_t kOpenReadExisting = 0x1005;
// The archive library's "file not found" and "media error" codes.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorMediaRead = 131;
// Preload requests of the streaming layer wait in this priority class.
constexpr int32_t kPreloadQueueClass = 6;

// "disc" and "source" are two spellings of the same origin.
const struct {
    const char* text;
    int32_t origin;
} kOrigins[] = {
    {"disc", OpenArchive::kOriginSource},        {"source", OpenArchive::kOriginSource},
    {"target", OpenArchive::kOriginTarget},      {"installer", OpenArchive::kOriginInstaller},
    {"bundle", OpenArchive::kOriginBundle},      {"root", OpenArchive::kOriginRoot},
};

STL::String Expanded(const char* value)
{
    return Global::Symbols().Expand(value);
}

uint32_t CurrentPass()
{
    const int32_t pass = GetInstallerState().passNumber;
    // Negative pass numbers become 0 instead of wrapping round to a huge unsigned value.
    return pass > 0 ? static_cast<uint32_t>(pass) : 0;
}

// The application bundle's resources folder; false when the bundle path
// cannot be had.
bool BundleResourcesFolder(STL::String& folder)
{
    char buffer[PATH_MAX + 1];
    if (!Process::GetBundlePath(buffer, sizeof buffer)) return false;
    folder = buffer;
    // Ends in a separator because Open appends the path directly to the folder.
    folder += "\\Contents\\Resources\\";
    return true;
}

// Picks the message by error code. The origin folder is needed only for a media error, where it
// leads to the name of the disk. The texts name Execute even when Preload ran the open.
InstallerResult OpenFailure(uint32_t error, const STL::String& nativePath, const STL::String& originFolder)
{
    if (error == kErrorFileNotFound)
        return {kResultError,
                FormatLocalizedMessage("{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)", nativePath)};
    if (error == kErrorMediaRead)
        return {kResultError,
                FormatLocalizedMessage("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (OpenArchive::Execute)",
                                       static_cast<int32_t>(error), nativePath, GetDiskNameForPath(originFolder))};
    return {kResultError, FormatLocalizedMessage("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute)",
                                                 static_cast<int32_t>(error), nativePath)};
}

}  // namespace

// "channel" and "input" set the same field, so whichever is parsed last wins.
const AttributeEntry<AttributeHandler<OpenArchive>> OpenArchive::kAttributes[] = {
    {"origin", &OpenArchive::SetOrigin},
    {"path", &OpenArchive::SetPath},
    {"view", &OpenArchive::SetView},
    {"channel", &OpenArchive::SetChannel},
    {"input", &OpenArchive::SetChannel},
    {"optional", &OpenArchive::SetOptional},
    {"signature", &OpenArchive::SetSignature},
    {nullptr, nullptr},
};

InstallerResult OpenArchive::SetOrigin(const char* value)
{
    // The raw value is compared, without symbol expansion, and an unknown word leaves the origin
    // as it was.
    for (const auto& entry : kOrigins)
        if (std::strcmp(value, entry.text) == 0) {
            origin = entry.origin;
            return {};
        }
    return {kResultError,
            FormatLocalizedMessage("Unrecognized origin \"%s\". {ContactTechSupport} (OpenArchive::SetOrigin)", value)};
}

InstallerResult OpenArchive::SetPath(const char* value)
{
    path = Expanded(value);
    return {};
}

InstallerResult OpenArchive::SetView(const char* value)
{
    view = Expanded(value);
    return {};
}

InstallerResult OpenArchive::SetChannel(const char* value)
{
    // No range check here; Validate refuses a channel outside the stack's range.
    channel = ReadDecimal(Expanded(value).c_str());
    return {};
}

InstallerResult OpenArchive::SetOptional(const char* value)
{
    optional = ReadFlag(Expanded(value).c_str());
    return {};
}

// Reads two hexadecimal digits per byte, in text order: "0A1f" gives 0x0A, 0x1F. An odd length or
// a non-digit fails and leaves the output empty, while empty text succeeds with no bytes.
bool OpenArchive::DecodeKeyField(const STL::String& text, KeyBytes& out)
{
    out.clear();
    if (text.size() % 2 != 0) return false;
    KeyBytes bytes;
    bytes.reserve(text.size() / 2);
    const char* const end = text.data() + text.size();
    for (const char* at = text.data(); at != end; at += 2) {
        // Into a temporary: a byte position never takes a wider store.
        unsigned int value = 0;
        const auto [stop, error] = std::from_chars(at, at + 2, value, 16);
        // The stop position catches pairs that are only half digits: "1g" converts to 1 without an
        // error but stops after one character.
        if (error != std::errc() || stop != at + 2) return false;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    out = std::move(bytes);
    return true;
}

InstallerResult OpenArchive::SetSignature(const char* value)
{
    // Set before the fields are read, so the check is requested even if the attribute has no third
    // field. The key fields then stay as they were, and Open passes empty ones as null.
    checkSignature = true;
    const STL::String text = Expanded(value);
    const STL::String third = GetToken(text.c_str(), '/', 2);
    if (third.empty()) return {};
    const STL::String fields[] = {GetToken(text.c_str(), '/', 0), GetToken(text.c_str(), '/', 1)};
    KeyBytes* const keys[] = {&keyModulus, &keyExponent};
    // Takes "0A1F/01/text" apart as modulus 0A 1F, exponent 01 and signature text "text". If
    // either key field is bad both are cleared, so a modulus is never left standing without its
    // exponent. The message counts fields from 1.
    for (int32_t field = 0; field < 2; ++field) {
        if (DecodeKeyField(fields[field], *keys[field])) continue;
        keyModulus.clear();
        keyExponent.clear();
        return {kResultError, FormatLocalizedMessage(
                                  "Invalid signature key field %d. {ContactTechSupport} (OpenArchive::SetSignature)",
                                  field + 1)};
    }
    signatureText = third;
    return {};
}

InstallerResult OpenArchive::Validate()
{
    if (path.empty())
        return {kResultError,
                FormatLocalizedMessage("Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)")};
    // The unsigned comparison refuses negative channels in the same test: -1 becomes 4294967295.
    if (static_cast<uint32_t>(channel) >= static_cast<uint32_t>(InstallerState::kChannelCount))
        return {kResultError,
                FormatLocalizedMessage("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)", channel)};
    return {};
}

STL::String OpenArchive::OriginFolder(bool& found) const
{
    // Becomes false only if the bundle path cannot be had. The root origin takes the default
    // branch, an empty folder that counts as found, so the path is used as it stands.
    found = true;
    InstallerState& state = GetInstallerState();
    switch (origin) {
        case kOriginSource: return state.sourcePath;
        case kOriginTarget: return state.targetPath;
        case kOriginInstaller: return GetInstallerPath();
        case kOriginBundle: {
            STL::String folder;
            found = BundleResourcesFolder(folder);
            return folder;
        }
        default: return STL::String();
    }
}

InstallerResult OpenArchive::Preload()
{
    // For a target archive, optional is forced on during this one call, so a file that cannot be
    // opened yet is no error while preloading. The script's own value is put back for Execute.
    // Signature and view failures are reported regardless.
    if (origin != kOriginTarget) return Open();
    const bool given = optional;
    optional = true;
    InstallerResult result = Open();
    optional = given;
    return result;
}

InstallerResult OpenArchive::Execute()
{
    return Open();
}

InstallerResult OpenArchive::Open()
{
    InstallerState& state = GetInstallerState();
    bool numbered = false;
    // Every entry takes a fresh number, so an empty one never ties with the
    // archive below it and the end tag pops the right entry.
    const auto pushEmpty = [&state, &numbered, this] {
        // A number is taken here only if the attempt below did not get far enough to take one
        // itself.
        if (!numbered) ++state.archivePriority;
        state.PushArchive(channel, nullptr);
    };

    bool haveFolder = false;
    const STL::String folder = OriginFolder(haveFolder);
    // Without a folder the bare path serves only for the error text, since the open below is
    // skipped.
    const STL::String workingPath =
        haveFolder ? GetConflictManager().GetWorkingPathBeforePass(CurrentPass(), (folder + path).c_str()) : path;
    const STL::String nativePath = ToPosixPath(workingPath);

    Quarry::Archive* archive = nullptr;
    // This value stands when there is no folder or the file itself cannot be opened, so both are
    // reported as not found. The library's own code replaces it only when the file opened but gave
    // no archive.
    uint32_t error = kErrorFileNotFound;
    QFileHandle* unit = nullptr;
    if (haveFolder && QFileOpenIOUnit(workingPath.c_str(), kOpenReadExisting, &unit) && unit != nullptr) {
        numbered = true;
        ++state.archivePriority;
        if (!QFileOpenArchiveFromIOUnit(unit, workingPath.c_str(), static_cast<int32_t>(state.archivePriority), 0,
                                        &archive))
            archive = nullptr;
        // Taken before the unit's close can change it.
        if (archive == nullptr) error = QFileGetLastError();
        // The archive holds its own reference to the unit.
        QFileCloseFile(unit);
    }
    if (archive == nullptr) {
        // Pushed before the optional test, so that the end tag finds its entry whether or not the
        // failure is reported.
        pushEmpty();
        if (optional) return {};
        return OpenFailure(error, nativePath, folder);
    }

    InstallerResult kept;
    if (checkSignature) {
        uint32_t status = 0;
        // Empty key fields go in as an explicit null, because data() of an empty vector may be any
        // pointer.
        const bool valid = QFileAuthenticateArchiveEx(
            archive, &status, keyModulus.empty() ? nullptr : keyModulus.data(),
            static_cast<uint32_t>(keyModulus.size()), keyExponent.empty() ? nullptr : keyExponent.data(),
            static_cast<uint32_t>(keyExponent.size()), signatureText.c_str());
        if (valid) {
            // A later phase opens the same bytes again.
            checkSignature = false;
        } else {
            // Any non-empty value of the option lowers the failure to a warning. That warning
            // stays in kept while the archive goes on to be used, and is returned at the end
            // unless opening the view fails with an error of its own.
            const bool weak = GetOption(kOptionWeakSignatureCheck)[0] != '\0';
            kept = {weak ? kResultWarning : kResultError,
                    FormatLocalizedMessage("{File%sIsCorrupt} {TryDownloadingAgain}", nativePath)};
            if (!weak) {
                // Unverified data is never installed, also not inside nonfatal.
                QFileCloseArchive(archive);
                pushEmpty();
                return kept;
            }
            GetHtmlInstallLog().AppendLine(FormatUIString(
                "Archive %s failed its signature check and is used because weaksignaturecheck is set.",
                nativePath.c_str()));
        }
    }

    if (!view.empty()) {
        // The view gets a number above its parent's: with the counter at 4 before the call, the
        // archive is opened with 5 and the view with 6.
        ++state.archivePriority;
        Quarry::Archive* opened = nullptr;
        if (!QFileOpenArchiveView(archive, view.c_str(), static_cast<int32_t>(state.archivePriority), &opened) ||
            opened == nullptr) {
            // Read before the close below, which could overwrite it.
            const uint32_t viewError = QFileGetLastError();
            // Left open, the parent would still serve every lookup without a
            // handle.
            QFileCloseArchive(archive);
            pushEmpty();
            return {kResultError,
                    FormatLocalizedMessage(
                        "{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute/QFileOpenArchiveView)",
                        static_cast<int32_t>(viewError), nativePath)};
        }
        // The view keeps what it needs of its parent.
        QFileCloseArchive(archive);
        archive = opened;
    }
    // The handle now belongs to the stack entry, to be dealt with when the entry is popped;
    // nothing in this method closes it.
    state.PushArchive(channel, archive);
    return kept;
}

CloseArchive::~CloseArchive()
{
    // Gives back the reference that Preload may have taken, which until then keeps the file open
    // beyond the pop.
    if (heldFile_.unit != nullptr) QFileResetFileRef(&heldFile_);
}

InstallerResult CloseArchive::Validate()
{
    return {};
}

InstallerResult CloseArchive::Preload()
{
    InstallerState& state = GetInstallerState();
    const ArchiveStackEntry* entry = state.GetLatestArchiveEntry();
    // An empty stack is a success here, while Execute leaves that case to PopArchive.
    if (entry == nullptr) return {};
    // Requests still waiting in the queue may need the file after its archive has left the stack,
    // so a reference is taken first. With an empty queue or an empty entry there is nothing to
    // hold.
    if (entry->archive != nullptr && GetStreamingQueueLength(kPreloadQueueClass) != 0) {
        // The lock lasts to the end of this block and is gone before the pop. If it cannot be had,
        // the method returns with the entry still on the stack.
        Quarry::ArchiveLock hold(entry->archive);
        if (!hold || hold->unit.unit == nullptr)
            return {kResultError, STL::String("QFileGetArchiveFileHandle failed. (CloseArchive::Preload)")};
        // Releases a file held from before.
        QFileCopyFileRef(&heldFile_, &hold->unit);
    }
    return state.PopArchive();
}

InstallerResult CloseArchive::Execute()
{
    // Takes off one entry whether it holds an archive or is an empty one from a failed open.
    return GetInstallerState().PopArchive();
}

}  // namespace Corvalde::Installer
