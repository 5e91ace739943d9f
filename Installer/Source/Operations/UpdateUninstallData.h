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
#include <string_view>
#include <unordered_map>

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
    // Paths hashed and compared with letter case and separators folded: a
    // wider equality than the containers' own, so a miss here is a miss
    // there, and only the rare hits pay for the containers' ordered lookup.
    // The hash reads the tail, where paths of one product differ; it is not
    // noexcept, so the table keeps each node's hash and compares few texts.
    struct FoldHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const;
    };
    struct FoldEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    enum IndexFlags : uint8_t { kMaybeRemoved = 1, kMaybeCreated = 2 };
    using FoldIndex = std::unordered_map<STL::String, uint8_t, FoldHash, FoldEqual,
                                         Memory::AllocSTL<std::pair<const STL::String, uint8_t>>>;

    bool Dropping() const { return static_cast<uint32_t>(depth) >= skipDepth; }
    // Built when a document starts, from the containers as they are then.
    void BuildIndexes();
    // Drops the entry's created record; true when the run removed it.
    static bool MatchEntry(const char* value, bool isPath, const FoldIndex& index,
                           const ConflictManager::PathSet& removed, ConflictManager::UninstallMap& created);

    FoldIndex fileIndex_;
    FoldIndex folderIndex_;
    // Reused for every tag and text, so the parse allocates per document.
    STL::String scratch_;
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
