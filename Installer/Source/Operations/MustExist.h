// A file or folder the installation needs. The conflict-check phase looks
// for it below the target folder, or, while archives are open on channel 0,
// in those archives (where only files can be asked for), and stops or warns
// with the script's text when it is missing.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class MustExist : public FileOperation {
public:
    enum ItemType : int32_t {
        kTypeNotGiven = 0,
        kTypeFile = 1,
        kTypeFolder = 2,
    };

    static const AttributeEntry<AttributeHandler<MustExist>> kAttributes[];

    InstallerResult SetPathText(const char* value);
    InstallerResult SetItemType(const char* value);
    InstallerResult SetWarning(const char* value);
    InstallerResult SetError(const char* value);

    // Fills in the default failure when the script gave none.
    InstallerResult Validate() override;
    InstallerResult ConflictCheck() override;
    InstallerResult Execute() override;

    // Relative, installer form.
    STL::String path;
    int32_t type = kTypeNotGiven;
    // 2 a warning, 3 an error; the later of warning and error decides.
    int32_t failureCode = 0;
    STL::String failureText;

private:
    InstallerResult Missing() const { return {failureCode, failureText}; }
};

}  // namespace Corvalde::Installer
