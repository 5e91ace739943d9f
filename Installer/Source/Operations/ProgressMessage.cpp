#include "Operations/ProgressMessage.h"

#include "Engine/GlobalSymbolTables.h"
#include "Engine/MainThreadBridge.h"

namespace Corvalde::Installer {

namespace {

// The engine always passes 1; the bridge carries it and reads nothing from
// it. The empty format is what shows the text unchanged.
constexpr int32_t kProgressMessageFlag = 1;

}  // namespace

const AttributeEntry<AttributeHandler<ProgressMessage>> ProgressMessage::kAttributes[] = {
    {"message", &ProgressMessage::SetMessage},
    {nullptr, nullptr},
};

InstallerResult ProgressMessage::Validate() { return {}; }

InstallerResult ProgressMessage::Execute()
{
    SetProgressMessage(text.c_str(), "", kProgressMessageFlag);
    return {};
}

InstallerResult ProgressMessage::SetMessage(const char* value)
{
    text = Global::Symbols().Expand(value);
    return {};
}

}  // namespace Corvalde::Installer
