// `flunk`, `warn` and `log`: a script's own text as a fixed result of the
// validation phase, so that the engine stops, warns or reports before
// anything is installed.
//
// 1. One attribute, `message`, shared by the three classes through one
//    table whose handler is the virtual SetMessage: each class stores its
//    own result code with the text.
// 2. The text is the attribute value expanded through Symbols once, when it
//    is parsed. It is shown as it stands: never localised, never a format.
// 3. Without `message` the code stays 0 and validation succeeds.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerResult.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class Message : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<Message>> kAttributes[];

    // {code, text}.
    InstallerResult Validate() override;
    InstallerResult Execute() override;

    virtual InstallerResult SetMessage(const char* value) = 0;

    int32_t code = 0;
    STL::String text;

protected:
    InstallerResult Store(int32_t resultCode, const char* value);
};

class Flunk : public Message {
public:
    InstallerResult SetMessage(const char* value) override;
};

class Warn : public Message {
public:
    InstallerResult SetMessage(const char* value) override;
};

// Registered as "Installer::Log", the name the element table gives it.
class InstallerLog : public Message {
public:
    InstallerResult SetMessage(const char* value) override;
};

}  // namespace Corvalde::Installer
