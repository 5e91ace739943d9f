#include "Operations/UpdateUninstallData.h"

#include <cstring>

#include "Corvalde/Sys/Buffer.h"
#include "Engine/ConflictResolution.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Engine/UninstallInfo.h"
#include "Operations/UninstallEntries.h"

namespace Corvalde::Installer {
namespace {

constexpr uint64_t kByteCount = 65536;
constexpr float kWeight = 262144.0f;

enum ElementKind { kOther = 0, kFileEntry = 1, kFolderEntry = 2, kRoot = 3 };

ElementKind KindOf(const char* name)
{
    if (std::strcmp(name, "uninstall_file") == 0) return kFileEntry;
    if (std::strcmp(name, "uninstall_folder") == 0) return kFolderEntry;
    if (std::strcmp(name, "uninstall") == 0) return kRoot;
    return kOther;
}

// The entry's path in installer form, or a product as written, whichever
// attribute comes first; empty when neither is there.
STL::String KeyOf(const char** attributes)
{
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
        if (std::strcmp(pair[0], "path") == 0) return ToInstallerPath(STL::String(pair[1]));
        if (std::strcmp(pair[0], "product") == 0) return STL::String(pair[1]);
    }
    return STL::String();
}

uint32_t CurrentPass()
{
    const int32_t pass = GetInstallerState().passNumber;
    return pass > 0 ? static_cast<uint32_t>(pass) : 0;
}

}  // namespace

// ---- the updater ----------------------------------------------------------

InstallerResult UninstallXMLUpdater::CloseOpenTag(const char* text)
{
    if (!tagOpen) return {};
    tagOpen = false;
    return Write(text);
}

InstallerResult UninstallXMLUpdater::StartDocument() { return WriteLine(kUninstallXMLDeclaration); }

InstallerResult UninstallXMLUpdater::StartElement(const char* name, const char** attributes)
{
    InstallerResult result = CloseOpenTag(">");
    const ElementKind kind = KindOf(name);
    // Inside an element already dropped nothing is looked at: a removed
    // entry there must not end the outer drop early, and a created entry
    // that is never written must stay to be appended.
    if (kind != kOther && !Dropping()) {
        const STL::String key = KeyOf(attributes);
        if (!key.empty() && kind == kFileEntry) {
            if (removedFiles.count(key) != 0) skipDepth = static_cast<uint32_t>(depth);
            createdFiles.erase(key);
        } else if (!key.empty() && kind == kFolderEntry) {
            if (removedFolders.count(key) != 0) skipDepth = static_cast<uint32_t>(depth);
            createdFolders.erase(key);
        }
    }
    if (!Dropping()) {
        STL::String product;
        if (kind == kRoot) product = Global::InstallerProductData().Expand("{ProductName}");
        STL::String tag;
        tag += '<';
        tag += name;
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
            tag += ' ';
            tag += pair[0];
            tag += "=\"";
            const char* value = kind == kRoot ? product.c_str() : pair[1];
            AppendEscapedXML(tag, value, kind == kRoot ? product.size() : std::strlen(value));
            tag += '"';
        }
        FoldResult(result, Write(tag.data(), tag.size()));
        tagOpen = true;
    }
    ++depth;
    return result;
}

InstallerResult UninstallXMLUpdater::CharacterData(const char* text, int length)
{
    if (Dropping() || length <= 0) return {};
    InstallerResult result = CloseOpenTag(">");
    STL::String escaped;
    AppendEscapedXML(escaped, text, static_cast<std::size_t>(length));
    FoldResult(result, Write(escaped.data(), escaped.size()));
    return result;
}

InstallerResult UninstallXMLUpdater::EndElement(const char* name)
{
    --depth;
    if (Dropping()) {
        if (static_cast<uint32_t>(depth) == skipDepth) skipDepth = kNoSkip;
        return {};
    }
    InstallerResult result;
    if (depth == 0) {
        FoldResult(result, CloseOpenTag(">\r\n"));
        FoldResult(result, WriteUninstallEntries(*this, createdFiles, createdFolders));
        FoldResult(result, Write("</"));
        FoldResult(result, Write(name));
        FoldResult(result, Write(">"));
    } else if (tagOpen) {
        FoldResult(result, CloseOpenTag(" />"));
    } else {
        FoldResult(result, Write("</"));
        FoldResult(result, Write(name));
        FoldResult(result, Write(">"));
    }
    return result;
}

InstallerResult UninstallXMLUpdater::EndDocument() { return {}; }

// ---- the operation --------------------------------------------------------

const AttributeEntry<AttributeHandler<UpdateUninstallData>> UpdateUninstallData::kAttributes[] = {
    {"path", &UpdateUninstallData::SetPath},
    {nullptr, nullptr},
};

InstallerResult UpdateUninstallData::SetPath(const char* value)
{
    path = Global::Symbols().Expand(value);
    return {};
}

InstallerResult UpdateUninstallData::Validate()
{
    if (path.empty())
        return {kResultError,
                FormatLocalizedMessage("Path not specified. {ContactTechSupport} (UpdateUninstallData::Validate)")};
    return {};
}

InstallerResult UpdateUninstallData::CalculateDiskSpaceAndInstallDuration()
{
    byteCount = kByteCount;
    weight = kWeight;
    return {};
}

InstallerResult UpdateUninstallData::ConflictCheck()
{
    const InstallerState& state = GetInstallerState();
    if (state.targetPath.empty()) {
        skip = true;
        return {};
    }
    const STL::String full = state.targetPath + path;
    ConflictManager& manager = GetConflictManager();
    if (manager.GetObjectTypeBeforePass(CurrentPass(), full.c_str()) != 1) {
        skip = true;
        return {};
    }
    return manager.AddFileOptional(CurrentPass(), full.c_str(), UninstallInfo::Defer(), ConflictResolution::Replace(),
                                   false);
}

InstallerResult UpdateUninstallData::KeepOldFile(const STL::String& oldPath, const STL::String& newPath)
{
    Util::Buffer<0, uint8_t> bytes;
    InstallerResult result = InstallerFile::ReadWholeFile(oldPath.c_str(), bytes);
    InstallerFile file;
    if (!IsFailure(result)) result = file.Create(newPath.c_str());
    if (!IsFailure(result) && bytes.size != 0) result = file.Overwrite(bytes.size, bytes.data);
    if (file.IsOpen()) {
        InstallerResult closed = file.Close();
        if (!IsFailure(result)) result = std::move(closed);
    }
    if (IsFailure(result)) result.code = kResultError;
    return result;
}

InstallerResult UpdateUninstallData::Execute()
{
    if (skip) return {};
    ConflictManager& manager = GetConflictManager();
    const STL::String full = GetInstallerState().targetPath + path;
    const STL::String oldPath = manager.GetWorkingPathBeforePass(CurrentPass(), full.c_str());
    const STL::String newPath = manager.GetWorkingPath(CurrentPass(), full.c_str());

    UninstallXMLUpdater updater;
    manager.CollectNetChanges(1, updater.createdFiles, updater.changedFiles, updater.removedFiles,
                              updater.createdFolders, updater.changedFolders, updater.removedFolders);
    InstallerResult result = updater.LoadXMLFromFile(oldPath.c_str());
    if (!IsFailure(result)) FoldResult(result, updater.Create(newPath.c_str()));
    if (!IsFailure(result)) FoldResult(result, updater.Close());
    if (!IsFailure(result)) return result;

    // What the updater still holds goes unwritten (its close refuses text
    // with no file, and that refusal is expected here); the old record is
    // kept whole instead.
    updater.Close();
    const InstallerResult kept = KeepOldFile(oldPath, newPath);
    if (IsFailure(kept)) return kept;
    result.code = kResultWarning;
    return result;
}

}  // namespace Corvalde::Installer
