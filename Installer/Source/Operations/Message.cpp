/*
 * Turns a script's message into a validation result. Each class's setter passes its own code to
 * Store, which expands and keeps the text, and Validate returns the two together; Execute succeeds
 * without repeating the message.
 */
#include "Operations/Message.h"

#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer {

const AttributeEntry<AttributeHandler<Message>> Message::kAttributes[] = {
    {"message", &Message::SetMessage},
    {nullptr, nullptr},
};

InstallerResult Message::Validate() { return {code, text}; }

InstallerResult Message::Execute() { return {}; }

InstallerResult Message::Store(int32_t resultCode, const char* value)
{
    code = resultCode;
    text = Global::Symbols().Expand(value);
    return {};
}

InstallerResult Flunk::SetMessage(const char* value) { return Store(kResultError, value); }
InstallerResult Warn::SetMessage(const char* value) { return Store(kResultWarning, value); }
InstallerResult InstallerLog::SetMessage(const char* value) { return Store(kResultMessage, value); }

}  // namespace Corvalde::Installer
