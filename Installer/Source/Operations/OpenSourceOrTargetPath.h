// The source and target folders of a script: the folders that other
// operations read their inputs from and install their files into.
//
// 1. The start tag names a location keyword; every phase but the disk-space
//    one resolves it to a folder and stores that in the installer state, so
//    the folder is there again each time a phase walks the script.
// 2. A stored folder ends with a separator (an empty one stays empty), so
//    operations append their relative paths to it directly.
// 3. The end tag empties its folder in the same phases. Scopes do not nest:
//    an inner end tag leaves the folder empty, not the outer one restored.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class OpenSourceOrTargetPath : public FileOperation {
public:
    enum Location : int32_t {
        kLocationNotGiven = 0,
        kLocationRoot = 1,
        kLocationUser = 2,
        kLocationUninstall = 3,
        kLocationDesktop = 4,
        kLocationStartMenu = 5,
        kLocationStartMenuUser = 6,
        kLocationStartMenuUserRoot = 7,
        kLocationMyDocumentsUser = 8,
        kLocationAppDataUser = 9,
        kLocationAppDataCommon = 10,
    };

    // Shared by source and target: one table, one parse.
    static const AttributeEntry<AttributeHandler<OpenSourceOrTargetPath>> kAttributes[];

    // Keywords match exactly; an unknown one leaves the location as it was.
    InstallerResult SetLocation(const char* value);

    InstallerResult Validate() override;
    InstallerResult ConflictCheck() override;
    InstallerResult Preflight() override;
    InstallerResult Preload() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

    // Stores the folder as this scope's path, with a separator appended
    // when it is not empty and has none.
    virtual void SetPath(const STL::String& folder) = 0;

    int32_t location = kLocationNotGiven;

protected:
    static STL::String WithSeparator(const STL::String& folder);

private:
    InstallerResult Resolve();
};

class OpenSourcePath final : public OpenSourceOrTargetPath {
public:
    void SetPath(const STL::String& folder) override;
};

class OpenTargetPath final : public OpenSourceOrTargetPath {
public:
    void SetPath(const STL::String& folder) override;
};

class CloseSourceOrTargetPath : public FileOperation {
public:
    InstallerResult Validate() override;
    InstallerResult ConflictCheck() override;
    InstallerResult Preflight() override;
    InstallerResult Preload() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

    virtual void ClearPath() = 0;

private:
    InstallerResult Clear();
};

class CloseSourcePath final : public CloseSourceOrTargetPath {
public:
    void ClearPath() override;
};

class CloseTargetPath final : public CloseSourceOrTargetPath {
public:
    void ClearPath() override;
};

}  // namespace Corvalde::Installer
