// `progress`: a script's own text on the progress sheet, shown when the
// execute phase reaches the element. The text is the `message` attribute
// expanded through Symbols, shown unchanged; it is never a format.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerResult.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class ProgressMessage : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<ProgressMessage>> kAttributes[];

    InstallerResult Validate() override;
    // Hands the text to the progress sheet without waiting for it.
    InstallerResult Execute() override;

    InstallerResult SetMessage(const char* value);

    STL::String text;
};

}  // namespace Corvalde::Installer
