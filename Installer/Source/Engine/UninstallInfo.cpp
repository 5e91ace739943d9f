/*
 * Holds the uninstall treatment of a file or folder: it turns a script keyword into a type, checks
 * that type and the optional message against the kind of item, and writes both as XML attributes.
 * Setting the type checks only the keyword; whether the combination is allowed shows only when the
 * matching Validate method is called.
 */
#include "Engine/UninstallInfo.h"

#include <cstring>

#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {
namespace {

struct TypeKeyword {
    const char* name;
    uint32_t type;
};

constexpr TypeKeyword kTypeKeywords[] = {
    {"normal", UninstallInfo::kNormal},
    {"skip", UninstallInfo::kSkip},
    {"defer", UninstallInfo::kDefer},
    {"recursive", UninstallInfo::kRecursive},
};

}  // namespace

// Built on first use, so that static initialisers elsewhere may take them.
UninstallInfo* UninstallInfo::Normal()
{
    // Every caller gets this same object, so changing a field through the pointer would change it
    // for all who hold it.
    static UninstallInfo instance(kNormal);
    return &instance;
}

UninstallInfo* UninstallInfo::Defer()
{
    static UninstallInfo instance(kDefer);
    return &instance;
}

InstallerResult UninstallInfo::SetUninstallType(const char* text)
{
    // Null becomes an empty name, which matches no keyword and so ends in the error below.
    const char* const name = text != nullptr ? text : "";
    for (const TypeKeyword& keyword : kTypeKeywords) {
        if (std::strcmp(keyword.name, name) == 0) {
            type = keyword.type;
            return {};
        }
    }
    // An unknown keyword also overwrites a type set earlier: after "skip", a failed call with
    // "Skip" leaves kNormal.
    type = kNormal;
    return {kResultError,
            FormatLocalizedMessage(
                "Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)", name)};
}

InstallerResult UninstallInfo::ValidateForFolder() const
{
    if (!optionMessage.empty() && type != kRecursive)
        return {kResultError, FormatLocalizedMessage("You can only assign a message (such as \"%s\") to a recursively "
                                                     "uninstalled folder. {ContactTechSupport} "
                                                     "(UninstallInfo::ValidateForFolder)",
                                                     optionMessage.c_str())};
    return {};
}

InstallerResult UninstallInfo::ValidateForFile() const
{
    // The type is tested first, so a recursive entry with a message is reported for its type. Past
    // this point the type is not recursive, and a message is refused whatever the type is.
    if (type == kRecursive)
        return {kResultError, FormatLocalizedMessage("You can only use recursive uninstallation on folders. "
                                                     "{ContactTechSupport} (UninstallInfo::ValidateForFile)")};
    if (!optionMessage.empty())
        return {kResultError, FormatLocalizedMessage("You can only assign a message (such as \"%s\") to a recursively "
                                                     "uninstalled folder. {ContactTechSupport} "
                                                     "(UninstallInfo::ValidateForFile)",
                                                     optionMessage.c_str())};
    return {};
}

STL::String UninstallInfo::GetXMLAttributes() const
{
    switch (type) {
        // An option message is not written for this type or for defer; only the recursive case
        // looks at it.
        case kSkip: return STL::String("type=\"skip\"");
        case kDefer: return STL::String("type=\"defer\"");
        case kRecursive: {
            if (optionMessage.empty()) return STL::String("type=\"recursive\"");
            // Built by concatenation: an escaped message may be long.
            STL::String message = optionMessage;
            // EscapeXML works in place, so it gets a copy and the stored message stays as it was.
            // A double quote in the message becomes an entity and cannot end the attribute early.
            EscapeXML(message);
            STL::String text("type=\"recursive\" option_message=\"");
            text += message;
            text += '"';
            return text;
        }
        // The type is a plain number, so this covers kNormal and also values outside the
        // enumeration.
        default: break;
    }
    return STL::String();
}

}  // namespace Corvalde::Installer
