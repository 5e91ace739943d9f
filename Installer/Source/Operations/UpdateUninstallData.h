// update_uninstall_data: rewrites the uninstall data file of an earlier
// installation after a patch or an added component.
//
// 1. The old file is read as the pass found it and rewritten, element by
//    element, into the pass's new version: entries of what this run removed
//    are dropped, the root's product becomes the product's name, and
//    everything else keeps its attributes and text.
// 2. What the run created and the old file did not list yet is appended at
//    the end of the root.
// 3. A failed update is a warning, never an error. The new version then
//    holds the old bytes unchanged, so the record of what was installed
//    survives; only when even that copy fails does the run fail and roll
//    back, which also keeps the old file.
// 4. Comments and processing instructions of the old file are not kept.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/ConflictManager.h"
#include "Engine/FileOperation.h"
#include "Engine/LineWriter.h"
#include "Engine/XMLParser.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

// Streams an old uninstall data file into a new one. Output collects in the
// writer's buffer until a file is created for it and closed.
class UninstallXMLUpdater : public XMLParser, public LineWriter {
public:
    static constexpr uint32_t kNoSkip = 0xFFFFFFFFu;

    InstallerResult StartDocument() override;
    InstallerResult StartElement(const char* name, const char** attributes) override;
    InstallerResult CharacterData(const char* text, int length) override;
    InstallerResult EndElement(const char* name) override;
    InstallerResult EndDocument() override;

    // Writes text when the last start tag still lacks its end.
    InstallerResult CloseOpenTag(const char* text);

    bool tagOpen = false;
    // Depth of the element being dropped, with all inside it; kNoSkip: none.
    uint32_t skipDepth = kNoSkip;
    int32_t depth = 0;
    // Created entries the old file does not list yet; the rest is for the
    // callers that want it.
    ConflictManager::UninstallMap createdFiles;
    ConflictManager::UninstallMap changedFiles;
    ConflictManager::PathSet removedFiles;
    ConflictManager::UninstallMap createdFolders;
    ConflictManager::UninstallMap changedFolders;
    ConflictManager::PathSet removedFolders;

private:
    bool Dropping() const { return static_cast<uint32_t>(depth) >= skipDepth; }
};

class UpdateUninstallData : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<UpdateUninstallData>> kAttributes[];

    InstallerResult SetPath(const char* value);

    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    // Registers the file for replacement when the pass finds one there;
    // otherwise there is nothing to update.
    InstallerResult ConflictCheck() override;
    InstallerResult Execute() override;

    // Below the target folder, installer form.
    STL::String path;
    bool skip = false;

private:
    // The old bytes as the new version; a failure is code 3.
    static InstallerResult KeepOldFile(const STL::String& oldPath, const STL::String& newPath);
};

}  // namespace Corvalde::Installer
