/*
 * Removes one settings value, named by key, value and flags. The setters only store what they
 * read, Validate refuses an element with one of the three left out, and the work happens in
 * Postflight, which loads the value and then deletes it.
 */
#include "Operations/RemoveRegistryKey.h"

#include "Engine/GlobalSymbolTables.h"
#include "QRegCompat/QRegCompat.h"

namespace Corvalde::Installer {

const AttributeEntry<AttributeHandler<RemoveRegistryKey>> RemoveRegistryKey::kAttributes[] = {
    {"key", &RemoveRegistryKey::SetKey},
    {"value", &RemoveRegistryKey::SetValue},
    {"flags", &RemoveRegistryKey::SetFlags},
    {"optional", &RemoveRegistryKey::SetOptional},
    {nullptr, nullptr},
};

InstallerResult RemoveRegistryKey::SetKey(const char* text)
{
    key = Global::Symbols().Expand(text);
    return {};
}

InstallerResult RemoveRegistryKey::SetValue(const char* text)
{
    value = Global::Symbols().Expand(text);
    return {};
}

// The default of 0 doubles as "not given", so a script that writes the flags as 0 is refused by
// Validate like one that leaves them out.
InstallerResult RemoveRegistryKey::SetFlags(const char* text)
{
    flags = static_cast<uint32_t>(ReadDecimal(Global::Symbols().Expand(text).c_str()));
    return {};
}

InstallerResult RemoveRegistryKey::SetOptional(const char* text)
{
    optional = ReadFlag(Global::Symbols().Expand(text).c_str());
    return {};
}

// The first gap found is the one reported, in the order flags, key, value.
InstallerResult RemoveRegistryKey::Validate()
{
    if (flags == 0)
        return {kResultError,
                FormatLocalizedMessage("Registry key flags left unspecified. {ContactTechSupport} "
                                       "(RemoveRegistryKey::Validate)")};
    if (key.empty())
        return {kResultError,
                FormatLocalizedMessage("Registry key name left unspecified. {ContactTechSupport} "
                                       "(RemoveRegistryKey::Validate)")};
    if (value.empty())
        return {kResultError,
                FormatLocalizedMessage("Registry value name left unspecified. {ContactTechSupport} "
                                       "(RemoveRegistryKey::Validate)")};
    return {};
}

InstallerResult RemoveRegistryKey::Execute() { return {}; }

InstallerResult RemoveRegistryKey::Postflight()
{
    // The store deletes only what it holds in memory; a size query of any
    // type reads the value's file into it, so the delete reaches a value
    // stored by an earlier run.
    QRegLoadData(key.c_str(), value.c_str(), flags, nullptr, 0, nullptr);
    // The delete is tried in either case; optional only turns a failed one into success.
    if (QRegDeleteValue(key.c_str(), value.c_str(), flags) || optional) return {};
    // A failure is a warning and not an error, with the key and the value name passed for the two
    // %s places.
    return {kResultWarning, FormatLocalizedMessage("{ErrorRemovingRegistryKey%s%s}", key, value)};
}

}  // namespace Corvalde::Installer
