/*
 * Brings the uninstall file of an earlier install up to date by running it through an XML parser
 * and writing it out again. Execute collects the net changes first, because StartDocument builds
 * its indexes from them. The handlers then copy the elements, drop the entries of removed objects,
 * strike already listed ones from the created maps and append what is left of those before the
 * root's end tag. Where the rewrite fails, the old file is copied unchanged and the result is a
 * warning.
 */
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

// The value of the first attribute named "path" (isPath set) or "product",
// whichever comes first; null when neither is there.
const char* KeyOf(const char** attributes, bool& isPath)
{
    // The array holds names and values in turn and ends with a null name, hence the step of two.
    // isPath is set anew for each pair, so it is false after a product match.
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
        isPath = std::strcmp(pair[0], "path") == 0;
        if (isPath || std::strcmp(pair[0], "product") == 0) return pair[1];
    }
    return nullptr;
}

// Makes paths comparable: ASCII capitals become small letters and a slash becomes a backslash, so
// Data/A.txt and data\a.TXT count as equal.
inline unsigned char FoldPathChar(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + ('a' - 'A'));
    return c == '/' ? '\\' : c;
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
    // A start tag is written without its end, because only the next event tells whether it needs
    // ">" or " />"; the caller passes the right ending, and nothing is written when no tag is
    // open.
    if (!tagOpen) return {};
    tagOpen = false;
    return Write(text);
}

std::size_t UninstallXMLUpdater::FoldHash::operator()(std::string_view text) const
{
    constexpr std::size_t kTail = 32;
    uint64_t hash = 0xCBF29CE484222325ull ^ text.size();
    // Only the last 32 characters are hashed, of a 100-character path those from index 68 on,
    // which bounds the work for long paths. FoldEqual demands the same length and the same folded
    // characters, so texts it calls equal also get equal hashes, as a hash map needs.
    const std::size_t from = text.size() > kTail ? text.size() - kTail : 0;
    for (std::size_t i = from; i < text.size(); ++i)
        hash = (hash ^ FoldPathChar(static_cast<unsigned char>(text[i]))) * 0x100000001B3ull;
    return static_cast<std::size_t>(hash);
}

bool UninstallXMLUpdater::FoldEqual::operator()(std::string_view a, std::string_view b) const noexcept
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = a.size(); i-- != 0;)
        if (FoldPathChar(static_cast<unsigned char>(a[i])) != FoldPathChar(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A path can carry both bits. They only say "maybe", because the index compares folded text;
// MatchEntry goes back to the sets themselves with the exact key.
void UninstallXMLUpdater::BuildIndexes()
{
    fileIndex_.clear();
    folderIndex_.clear();
    for (const STL::String& path : removedFiles) fileIndex_[path] |= kMaybeRemoved;
    for (const auto& entry : createdFiles) fileIndex_[entry.first] |= kMaybeCreated;
    for (const STL::String& path : removedFolders) folderIndex_[path] |= kMaybeRemoved;
    for (const auto& entry : createdFolders) folderIndex_[entry.first] |= kMaybeCreated;
}

// A miss in the folded index ends the work without converting the value; only a hit builds the
// key, in installer form for a path and as written for a product. The return value says whether
// the entry is to be dropped, while the removal from created happens on the side.
bool UninstallXMLUpdater::MatchEntry(const char* value, bool isPath, const FoldIndex& index,
                                     const ConflictManager::PathSet& removed, ConflictManager::UninstallMap& created)
{
    const auto found = index.find(std::string_view(value));
    if (found == index.end()) return false;
    const STL::String key = isPath ? ToInstallerPath(STL::String(value)) : STL::String(value);
    // The object is listed already, so it is not appended again.
    if ((found->second & kMaybeCreated) != 0) created.erase(key);
    return (found->second & kMaybeRemoved) != 0 && removed.count(key) != 0;
}

InstallerResult UninstallXMLUpdater::StartDocument()
{
    BuildIndexes();
    return WriteLine(kUninstallXMLDeclaration);
}

InstallerResult UninstallXMLUpdater::StartElement(const char* name, const char** attributes)
{
    // Runs for a child that is then dropped too: the parent's tag ends with ">" and EndElement
    // later writes its full end tag.
    InstallerResult result = CloseOpenTag(">");
    const ElementKind kind = KindOf(name);
    // Inside an element already dropped nothing is looked at: a removed
    // entry there must not end the outer drop early, and a created entry
    // that is never written must stay to be appended.
    if ((kind == kFileEntry || kind == kFolderEntry) && !Dropping()) {
        bool isPath = false;
        const char* key = KeyOf(attributes, isPath);
        if (key != nullptr && key[0] != '\0') {
            const bool removed = kind == kFileEntry
                                     ? MatchEntry(key, isPath, fileIndex_, removedFiles, createdFiles)
                                     : MatchEntry(key, isPath, folderIndex_, removedFolders, createdFolders);
            // With the root at depth 0, an entry directly below it sets skipDepth to 1; depth
            // rises to 2, and EndElement lowers it to 1 again, where the drop ends.
            if (removed) skipDepth = static_cast<uint32_t>(depth);
        }
    }
    if (!Dropping()) {
        STL::String product;
        if (kind == kRoot) product = Global::InstallerProductData().Expand("{ProductName}");
        scratch_.clear();
        scratch_ += '<';
        scratch_ += name;
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
            scratch_ += ' ';
            scratch_ += pair[0];
            scratch_ += "=\"";
            // Each attribute of the uninstall element takes the current product name, whatever it
            // held before.
            if (kind == kRoot)
                AppendEscapedXML(scratch_, product.data(), product.size());
            else
                AppendEscapedXML(scratch_, pair[1], std::strlen(pair[1]));
            scratch_ += '"';
        }
        FoldResult(result, Write(scratch_.data(), scratch_.size()));
        tagOpen = true;
    }
    ++depth;
    return result;
}

InstallerResult UninstallXMLUpdater::CharacterData(const char* text, int length)
{
    // An empty piece leaves the tag open, so an element with no text can still end in " />".
    if (Dropping() || length <= 0) return {};
    InstallerResult result = CloseOpenTag(">");
    scratch_.clear();
    AppendEscapedXML(scratch_, text, static_cast<std::size_t>(length));
    FoldResult(result, Write(scratch_.data(), scratch_.size()));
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
    // The root's end is the last place where entries can be added; by now MatchEntry has taken the
    // created objects it found listed out of the maps. The line break is written only if the
    // root's tag was still open.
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

// Without a target folder, or when the manager does not report type 1 for the path before this
// pass, skip makes Execute return at once. Otherwise the file is announced to the manager for this
// pass.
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
    // Close runs even after a failed write, but its own result counts only if nothing failed
    // before it.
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
    // Loading comes before Create, so what the handlers write waits in the updater, and an old
    // file that fails to load leads straight to the fallback below.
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
    // With the old record in place, the first failure is lowered to a warning and its message
    // kept; only a failed copy is returned as an error.
    result.code = kResultWarning;
    return result;
}

}  // namespace Corvalde::Installer
