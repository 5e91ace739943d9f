/*
 * Gathers a key, a value name, a root and one typed value from script attributes, then writes that
 * value to the settings store in postflight. Each value setter records a kind next to its data,
 * and Postflight branches on that kind to choose the store call. The number has its own field,
 * while the three text kinds share one whose meaning depends on the kind. Target paths are joined
 * to the target folder only in postflight, and the alias kind goes on through SaveAlias, which
 * turns the path into a binary record.
 */
#include "Operations/CreateRegistryKey.h"

#include <cstring>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Platform/AliasRecord.h"
#include "QRegCompat/QRegCompat.h"

namespace Corvalde::Installer {
namespace {

constexpr uint64_t kByteCount = 256;
constexpr float kDurationWeight = 1024.0f;

struct Destination {
    const char* name;
    uint32_t flags;
};
// Validate takes flags of 0 as no destination given, so an entry added here needs nonzero flags.
constexpr Destination kDestinations[] = {
    {"user", kQRegCurrentUser},
    {"nexlink", kQRegNexlink},
    {"machine", kQRegLocalMachine},
};

STL::String Expanded(const char* value) { return Global::Symbols().Expand(value); }

}  // namespace

const AttributeEntry<AttributeHandler<CreateRegistryKey>> CreateRegistryKey::kAttributes[] = {
    {"key_name", &CreateRegistryKey::SetKeyName},
    {"value_name", &CreateRegistryKey::SetValueName},
    {"where", &CreateRegistryKey::SetRegistryDestination},
    {"string", &CreateRegistryKey::SetString},
    {"dword", &CreateRegistryKey::SetNumber},
    {"target_path", &CreateRegistryKey::SetTargetPath},
    {"target_alias", &CreateRegistryKey::SetTargetAlias},
    {nullptr, nullptr},
};

InstallerResult CreateRegistryKey::SetKeyName(const char* value)
{
    keyName = Expanded(value);
    return {};
}

InstallerResult CreateRegistryKey::SetValueName(const char* value)
{
    valueName = Expanded(value);
    return {};
}

InstallerResult CreateRegistryKey::SetRegistryDestination(const char* value)
{
    // An unknown name leaves the flags untouched, so without an earlier valid destination Validate
    // would still see 0.
    for (const Destination& destination : kDestinations) {
        if (std::strcmp(value, destination.name) == 0) {
            flags = destination.flags;
            return {};
        }
    }
    return {kResultError, FormatLocalizedMessage("Unknown registry key destination \"%s\"! {ContactTechSupport} "
                                                 "(CreateRegistryKey::SetRegistryDestination)",
                                                 value)};
}

InstallerResult CreateRegistryKey::SetString(const char* value)
{
    kind = kKindString;
    text = Expanded(value);
    return {};
}

InstallerResult CreateRegistryKey::SetNumber(const char* value)
{
    kind = kKindNumber;
    // Kept as unsigned bits and cast back when stored: -1 becomes 4294967295 here and -1 again in
    // Postflight.
    number = static_cast<uint32_t>(ReadDecimal(Expanded(value).c_str()));
    return {};
}

InstallerResult CreateRegistryKey::SetTargetPath(const char* value)
{
    kind = kKindTargetPath;
    text = Expanded(value);
    return {};
}

InstallerResult CreateRegistryKey::SetTargetAlias(const char* value)
{
    kind = kKindTargetAlias;
    text = Expanded(value);
    return {};
}

// The key and the name are escaped in copies, so a quote in them cannot end its attribute, while
// the flags go in as plain decimal: a value of 5 gives flags="5".
STL::String CreateRegistryKey::MakeUninstallLine(const STL::String& key, const STL::String& name, uint32_t flags)
{
    STL::String escapedKey = key;
    STL::String escapedName = name;
    STL::String line = "<remove_registry_key key=\"";
    line += EscapeXML(escapedKey);
    line += "\" value=\"";
    line += EscapeXML(escapedName);
    line += "\" flags=\"";
    line += std::to_string(flags).c_str();
    line += "\" />";
    return line;
}

InstallerResult CreateRegistryKey::Validate()
{
    if (flags == 0)
        return {kResultError,
                FormatLocalizedMessage("Registry key flags left unspecified. {ContactTechSupport} "
                                       "(CreateRegistryKey::Validate)")};
    if (kind == kKindNone)
        return {kResultError,
                FormatLocalizedMessage("Registry key type left unspecified. {ContactTechSupport} "
                                       "(CreateRegistryKey::Validate)")};
    if (keyName.empty())
        return {kResultError,
                FormatLocalizedMessage("Registry key name left unspecified. {ContactTechSupport} "
                                       "(CreateRegistryKey::Validate)")};
    if (valueName.empty())
        return {kResultError,
                FormatLocalizedMessage("Registry value name left unspecified. {ContactTechSupport} "
                                       "(CreateRegistryKey::Validate)")};
    // Comes after the four checks, so a rejected operation adds no removal line. The value's
    // content is not checked: an empty string attribute still counts as a value, because its
    // setter has set the kind.
    GetInstallerState().uninstallEntries.push_back(MakeUninstallLine(keyName, valueName, flags));
    return {};
}

InstallerResult CreateRegistryKey::CalculateDiskSpaceAndInstallDuration()
{
    byteCount = kByteCount;
    weight = kDurationWeight;
    return {};
}

InstallerResult CreateRegistryKey::Execute() { return {}; }

InstallerResult CreateRegistryKey::Postflight()
{
    // Stays false when a store call fails and for a kind the switch does not handle; both end in
    // the warning below.
    bool stored = false;
    switch (kind) {
        case kKindNumber:
            stored = QRegSaveValue(keyName.c_str(), valueName.c_str(), flags, static_cast<int32_t>(number));
            break;
        case kKindTargetPath:
            // Overwrites the text with the full path, so Postflight must run just once per object:
            // a second run would put the target folder in front of a path that already has it.
            text = ToPosixPath(GetInstallerState().targetPath + text);
            stored = QRegSaveString(keyName.c_str(), valueName.c_str(), flags, text.c_str());
            break;
        case kKindString:
            stored = QRegSaveString(keyName.c_str(), valueName.c_str(), flags, text.c_str());
            break;
        case kKindTargetAlias:
            // The record is read without the file layer, so it holds the
            // path in the letter case it has on disk.
            text = InRealLetterCase(ToPosixPath(GetInstallerState().targetPath + text));
            // SaveAlias words its own warnings, with a different suffix for each step, so its
            // result bypasses the shared one below.
            return SaveAlias();
        default:
            break;
    }
    if (stored) return {};
    return {kResultWarning, FormatLocalizedMessage("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight)",
                                                   keyName, valueName)};
}

InstallerResult CreateRegistryKey::SaveAlias()
{
    // The record needs an absolute path, and the path must name something:
    // a record of nothing would never resolve.
    const STL::String volume = GetDiskNameForPath(text);
    // Sizing call: with a null buffer only the record's length is wanted. A path that names
    // nothing skips the call and yields 0, so it ends in the same warning as a record that cannot
    // be sized.
    const std::size_t size = File::GetPathType(text.c_str(), true) != 0
                                 ? Platform::MakeAliasRecord(volume.c_str(), text.c_str(), nullptr, 0)
                                 : 0;
    if (size == 0)
        return {kResultWarning,
                FormatLocalizedMessage("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight/aliasWithPath)",
                                       keyName, valueName)};
    std::vector<uint8_t> record(size);
    // The second call fills the buffer and must report the same size, say 300 both times. Any
    // other size means the buffer does not hold the record that was measured, and nothing is
    // stored.
    if (Platform::MakeAliasRecord(volume.c_str(), text.c_str(), record.data(), record.size()) != size)
        return {kResultWarning,
                FormatLocalizedMessage("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight/alias data)",
                                       keyName, valueName)};
    if (!QRegSaveData(keyName.c_str(), valueName.c_str(), flags, record.data(), static_cast<uint32_t>(record.size())))
        return {kResultWarning,
                FormatLocalizedMessage("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight/QRegSaveData)",
                                       keyName, valueName)};
    return {};
}

}  // namespace Corvalde::Installer
