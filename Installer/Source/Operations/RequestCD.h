// The disc element: makes a mounted volume (or the installer's own folder)
// the source of the operations inside it, asking the user for the disc when
// neither holds it.
#pragma once

#include "Corvalde/Sys/String.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class RequestCD : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<RequestCD>> kAttributes[];

    // The name must be given, and a title or a check file.
    InstallerResult Validate() override;
    // Never asks for a disc: the installer's folder is the source.
    InstallerResult Preload() override;
    // A volume with the title that holds the check file; else the
    // installer's folder when the check file lies there; else the user's
    // answer. A cancelled request stops the installation.
    InstallerResult Execute() override;

    InstallerResult SetCheckFile(const char* value);
    InstallerResult SetTitle(const char* value);
    InstallerResult SetName(const char* value);

    // Relative path in installer form.
    STL::String checkFile;
    // Volume name; empty matches any volume.
    STL::String title;
    // Shown to the user.
    STL::String name;

private:
    // The volume's root becomes the source and the disc is current.
    InstallerResult UseDisc(const STL::String& root);
};

// End of a disc block: forgets the source and the current disc.
class CloseCD : public FileOperation {
public:
    InstallerResult Validate() override;
    InstallerResult Preload() override;
    InstallerResult Execute() override;
};

}  // namespace Corvalde::Installer
