/*
 * Finds the installer's named data files, extracts them from Quarry archives into a temporary
 * folder made for this run, and resolves names to paths on disk. A resolve may first extract the
 * file, which opens the internal archive of a phase, reads the entry into memory, turns Ogg into
 * WAV and writes a new file; the bundle's copies are then tried before the extracted ones. A
 * separate index maps bare names to archive folders. The temporary folder, the index and the
 * records of finished work live in one shared state behind a mutex that is not recursive, so code
 * holding it must not call a function here that locks it. Forgetting or deleting the folder also
 * clears the records that describe its contents.
 */
#include "App/InstallerDataFiles.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "App/InstallLocations.h"
#include "App/InstallerPaths.h"
#include "App/Language.h"
#include "Corvalde/Sys/Buffer.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Path.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerFile.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKEnumerator.h"
#include "Engine/QPKFile.h"
#include "Engine/StatusReport.h"
#include "Engine/StringUtilities.h"
#include "Platform/Volumes.h"
#include "Quarry/Archive.h"
#include "Quarry/Enumerators.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Repack/InstallerOgg.h"
#include "Repack/MediaRetry.h"

namespace Corvalde::Installer::DataFiles {
namespace {

constexpr int32_t kInternalArchivePriority = 2000;
constexpr int kFolderAttempts = 16;
constexpr std::size_t kPathSize = 1024;
// Files only; folders have no data to extract.
constexpr uint32_t kEnumerateFiles = Quarry::kEnumRecursive | Quarry::kEnumFiles;

// An empty tempFolder means that none has been made yet. The extracted names ignore letter case,
// while madeFolders holds POSIX paths compared exactly. Both describe what lies in the temporary
// folder, so they have to be cleared whenever tempFolder is.
struct State {
    std::mutex mutex;
    STL::String tempFolder;  // installer form, ending in '\'
    InstallerDataIndex index;
    bool indexBuilt = false;
    std::set<STL::String, STL::CaseInsensitive> extracted;
    std::set<std::string> madeFolders;
    bool skipCaseWarnings = false;
};

State& Shared()
{
    static State state;
    return state;
}

// Both strings are always passed on, so a format given here needs two %s fields even when the
// caller supplies only one string.
void LogLine(const char* format, const char* a, const char* b = "")
{
    Log::Printf(0, "Installer.log", format, a, b);
}

bool ArchiveHasFile(Quarry::Archive* archive, const STL::String& name)
{
    return QFileHasFile(archive, name.c_str(), 0, nullptr) != 0;
}

// With a ProductCode of "abc" this gives "InstallCD\abc", otherwise plain "InstallCD". The other
// archive folders in this code are built on it.
STL::String BaseFolder()
{
    const InstallerProductDefs& defs = Global::InstallerProductDefs();
    return defs.Contains("ProductCode") ? defs.Expand("InstallCD\\{ProductCode}") : STL::String("InstallCD");
}

// Without a LocCode the base itself comes back, so the locale candidates then lie directly under
// it: "InstallCD\abc\Unpack\..." instead of "InstallCD\abc\enUS\Unpack\...".
STL::String LocFolder(const STL::String& base)
{
    const InstallerProductDefs& defs = Global::InstallerProductDefs();
    return defs.Contains("LocCode") ? defs.Expand(FormatUIString("%s\\{LocCode}", base)) : base;
}

bool EndsWithNoCase(const STL::String& text, const char* tail)
{
    const std::size_t length = std::strlen(tail);
    // The length test comes first because a text shorter than the tail would put the compared
    // pointer before the start of the string.
    return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, tail) == 0;
}

// A relative name that stays inside its folder.
bool IsContainedName(const STL::String& name)
{
    // Both separators are tested because callers pass names in installer form as well as in '/'
    // form. An empty name is refused too, as it would stand for the folder itself.
    return !name.empty() && name[0] != '/' && name[0] != '\\' && !HasParentComponent(name.c_str());
}

// Makes the parent folders of a POSIX path once per run.
bool MakeParentFolders(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    // A path without a slash, or with its only slash at the front, has no parent folder that needs
    // making.
    if (slash == std::string::npos || slash == 0) return true;
    const std::string parent = path.substr(0, slash);
    State& state = Shared();
    {
        std::lock_guard lock(state.mutex);
        if (state.madeFolders.count(parent) != 0) return true;
    }
    // The disk work runs without the lock. Two threads may therefore both get here for one parent;
    // the set takes the second insert without effect.
    if (!File::IsDirectory(parent.c_str()) && !File::CreateDirectory(parent.c_str(), true)) return false;
    std::lock_guard lock(state.mutex);
    state.madeFolders.insert(parent);
    return true;
}

InstallerResult WriteNewFile(const std::string& path, const void* data, std::size_t size)
{
    InstallerFile file;
    InstallerResult result = file.CreateNew(path.c_str());
    // An existing destination shows as a failed create: it was extracted
    // before and stays as it is.
    if (IsFailure(result)) return File::GetPathType(path.c_str(), true) != 0 ? InstallerResult{} : result;
    // An empty entry skips the write and still leaves an empty file behind.
    if (size != 0) FoldResult(result, file.Overwrite(static_cast<uint32_t>(size), data));
    FoldResult(result, file.Close());
    // A partly written file must not stay: the next attempt would fail to create it, find
    // something at the path and report success.
    if (IsFailure(result)) File::Delete(path.c_str());
    return result;
}

STL::String MakeTempFolder()
{
    char base[kPathSize];
    if (!File::GetTemporaryItemsFolder(base, sizeof base)) {
        Log::Printf(0, "Installer.log", "GetTempDataFolder: no private temporary folder\n");
        return STL::String();
    }
    STL::String folder = AppendCharIfMissing(ToPosixPath(STL::String(base)), '/');
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        timeval now{};
        gettimeofday(&now, nullptr);
        // The attempt number changes the name even if the clock has not moved. With 1 second, 5
        // microseconds and attempt 2 the sum is 1000007, so the name ends in "000f4247". Only the
        // low 32 bits are used; a repeated name is harmless because mkdir refuses an existing
        // folder.
        const uint64_t micros = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_usec) + uint64_t(attempt);
        const STL::String path =
            folder + FormatUIString("Corvalde Installer Temporary Data - %08x", static_cast<uint32_t>(micros));
        // Never an existing folder: another user could have prepared it.
        if (mkdir(path.c_str(), 0700) == 0) return ToInstallerPath(AppendCharIfMissing(path, '/'));
        // Only a name already in use is worth another attempt; any other error ends the loop and
        // is logged with its errno.
        if (errno != EEXIST) break;
    }
    Log::Printf(0, "Installer.log", "GetTempDataFolder: could not make a folder in %s (errno %d)\n", folder.c_str(),
                errno);
    return STL::String();
}

// The first call creates the folder. It takes the state's mutex through GetTempDataFolder, so it
// must not be called with that mutex held. An empty result stays empty, which callers test for.
STL::String PosixTempFolder()
{
    const STL::String folder = GetTempDataFolder();
    return folder.empty() ? folder : ToPosixPath(folder);
}

// Lists the files under a prefix into the index; false when none.
bool AddIndexListing(InstallerDataIndex& index, Quarry::Archive* archive, const STL::String& prefix)
{
    QPKEnumerator enumerator;
    if (IsFailure(enumerator.Open(archive, "", kEnumerateFiles))) return false;
    std::vector<STL::String> names;
    for (;;) {
        STL::String name;
        if (IsFailure(enumerator.Next(name)) || name.empty()) break;
        // The name must be longer than the prefix, so that no empty name enters the index.
        if (name.size() > prefix.size() && strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0)
            names.push_back(name.substr(prefix.size()));
    }
    if (names.empty()) return false;
    index.prefixes.push_back(prefix);
    // A name already present is pointed at the newest prefix, so listings added later win. If
    // "a.txt" was found under prefix 0 and now again under prefix 1, it maps to 1.
    for (const STL::String& name : names) index.names[name] = index.prefixes.size() - 1;
    return true;
}

InstallerResult ExtractForResolve(const char* name)
{
    const STL::String folder = PosixTempFolder();
    if (folder.empty())
        return InstallerResult{kResultError, FormatLocalizedMessage("{CouldntCreateFolder%s} {ContactTechSupport} "
                                                                    "(ExtractForResolve)",
                                                                    "")};
    if (File::IsFile((folder + ToPosixPath(STL::String(name))).c_str())) return InstallerResult{};
    InstallerResult result = ExtractInstallerDataFile(name, false, 1);
    // Phase 2 is tried only when phase 1 failed. A cancel ends the search, since the second phase
    // could ask for the disc again.
    if (IsFailure(result) && result.code != kResultCancel) result = ExtractInstallerDataFile(name, false, 2);
    return result;
}

}  // namespace

std::vector<STL::String> InstallerDataCandidates(const char* name)
{
    if (name == nullptr) name = "";
    const InstallerProductDefs& defs = Global::InstallerProductDefs();
    const STL::String base = BaseFolder();
    const STL::String loc = LocFolder(base);
    const STL::String global = FormatUIString("%s\\Global", base);
    const STL::String language = GetUserLanguage();
    std::vector<STL::String> candidates;
    // This entry exists only with a patchLocale, so the list has six or seven names. Order is
    // precedence: locale folders come before the global ones, a language folder before its parent,
    // and the bare base folder last.
    if (defs.Contains("patchLocale"))
        candidates.push_back(defs.Expand(FormatUIString("{patchLocale}\\InstallCD\\Unpack\\%s", name)));
    candidates.push_back(FormatUIString("%s\\%s\\Unpack\\%s", GetPreferredLocale(), loc, name));
    candidates.push_back(FormatUIString("%s\\Unpack\\%s\\%s", loc, language, name));
    candidates.push_back(FormatUIString("%s\\Unpack\\%s", loc, name));
    candidates.push_back(FormatUIString("%s\\Unpack\\%s\\%s", global, language, name));
    candidates.push_back(FormatUIString("%s\\Unpack\\%s", global, name));
    candidates.push_back(FormatUIString("%s\\%s", base, name));
    return candidates;
}

STL::String FindInstallerDataInArchive(Quarry::Archive* archive, const char* name)
{
    for (const STL::String& candidate : InstallerDataCandidates(name))
        if (ArchiveHasFile(archive, candidate)) return candidate;
    return STL::String();
}

STL::String InternalArchiveLocation(int32_t phase)
{
    const InstallerProductData& data = Global::InstallerProductData();
    const char* key = phase == 1 ? "MacOS_PreloadUIData" : phase == 2 ? "MacOS_MainUIData" : nullptr;
    STL::String location;
    // A phase whose own key is not defined falls back to MacOS_InstallerData, which is also what
    // phase 3 uses. If the chosen entry is missing or expands to nothing, the InternalArchive
    // symbol decides.
    if (key != nullptr && data.Contains(key)) location = data.Expand(FormatUIString("{%s}", key));
    else if (data.Contains("MacOS_InstallerData")) location = data.Expand("{MacOS_InstallerData}");
    if (location.empty()) location = Global::Symbols().Expand("{InternalArchive}");
    return location;
}

InstallerResult OpenInternalArchive(QPKArchive& archive, int32_t phase)
{
    STL::String location = InternalArchiveLocation(phase);
    // A non-empty third field marks a disc location, as in "Game Disc:VOLUME:Data\x.qpk": display
    // name, volume name, path on the volume. Other locations skip this block and are opened as
    // plain paths.
    if (!GetToken(location.c_str(), ':', 2).empty()) {
        const STL::String display = GetToken(location.c_str(), ':', 0);
        const STL::String volume = GetToken(location.c_str(), ':', 1);
        const STL::String relative = Global::Symbols().Expand(GetToken(location.c_str(), ':', 2));
        const STL::String local = ToPosixPath(InstallerPaths::Global().GetInstallerPath() + relative);
        // A copy beside the installer is used only when it is not on ejectable media. Otherwise
        // the volume is searched for by name, and the user is asked for the disc only if that
        // finds nothing.
        if (!File::IsFile(local.c_str()) || Platform::IsOnEjectableMedia(local.c_str())) {
            STL::String root = FindVolumeByName(volume.c_str(), relative.c_str());
            if (root.empty()) root = RequestDisc(volume.c_str(), relative.c_str(), display.c_str());
            if (root.empty())
                return InstallerResult{kResultCancel, FormatUIString("No disc \"%s\". (OpenInternalArchive)", display)};
            location = ToPosixPath(AppendCharIfMissing(root, '\\') + relative);
        } else {
            location = local;
        }
    }
    return archive.OpenFromFile(ToPosixPath(location).c_str(), kInternalArchivePriority, 0);
}

InstallerResult ExtractQPKFile(Quarry::Archive* archive, const char* archivedName, const char* destination)
{
    std::string path = ToPosixPath(STL::String(destination)).c_str();
    const bool ogg = EndsWithNoCase(STL::String(archivedName), ".ogg");
    // Only the last three characters change, so ".../a.ogg" becomes ".../a.wav". The size test
    // keeps the start position from wrapping below zero.
    if (ogg && path.size() >= 3) path.replace(path.size() - 3, 3, "wav");
    // No probe before the create: an existing file shows as a failed one.
    Util::Buffer<0, uint8_t> data;
    InstallerResult result = QPKFile::ReadWholeFile(archivedName, archive, data);
    bool reopen = false;
    // A failed read gets one second try, and only if the media check allows it; a cancel gets
    // none. When the check sets reopen, the archive has to be reopened before it is read again.
    if (IsFailure(result) && result.code != kResultCancel && CheckInstallerDataMedia(true, reopen)) {
        if (reopen) QFileReopenArchive(archive);
        result = QPKFile::ReadWholeFile(archivedName, archive, data);
    }
    if (IsFailure(result)) return result;
    // Folders are made only after a successful read, so a missing entry leaves no empty folders
    // behind.
    if (!MakeParentFolders(path))
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractQPKFile)",
                                                      GetDirectoryPart(path.c_str()))};
    if (!ogg) return WriteNewFile(path, data.data, data.size);
    Util::Buffer<0, uint8_t> wav;
    InstallerResult decoded;
    // Decoding finishes in memory before the file is created, so a sound that fails to decode
    // leaves nothing at the destination.
    InstallerDecompressOgg(decoded, data.data, data.size, wav);
    if (IsFailure(decoded)) return decoded;
    return WriteNewFile(path, wav.data, wav.size);
}

InstallerResult ExtractInstallerDataFile(const char* name, bool extractAll, int32_t phase)
{
    if (name == nullptr) name = "";
    State& state = Shared();
    // Only phase 3 remembers names. ExtractForResolve, which uses phases 1 and 2, looks for the
    // file on disk instead.
    if (phase == 3) {
        std::lock_guard lock(state.mutex);
        if (state.extracted.count(STL::String(name)) != 0) return InstallerResult{};
    }
    const STL::String folder = PosixTempFolder();
    if (folder.empty())
        return InstallerResult{kResultError, FormatLocalizedMessage("{CouldntCreateFolder%s} {ContactTechSupport} "
                                                                    "(ExtractInstallerDataFile)",
                                                                    "")};
    QPKArchive archive;
    const InstallerResult opened = OpenInternalArchive(archive, phase);
    // A cancel always ends the call, and any other open failure ends an extraction of everything.
    // A single file goes on, because the first archive already open can serve as its source.
    if (opened.code > kResultWarning && (opened.code == kResultCancel || extractAll)) return opened;
    InstallerResult result;
    if (extractAll) {
        result = ExtractAllInstallerData(folder.c_str(), name);
    } else {
        Quarry::Archive* source = archive.IsOpen() ? archive.GetHandle() : QFileGetNextArchive(nullptr);
        if (source == nullptr) return opened;
        STL::String archived(name);
        // For "Sounds\a.wav" the archive is asked for "Sounds\a.ogg". The mapped name ends in
        // "ogg" as well, and ExtractQPKFile turns that ending back, so the file lands as
        // "Sounds/a.wav" in the temporary folder.
        ReplaceExtension(archived, "wav", "ogg");
        const STL::String mapped = MapInstallerDataName(nullptr, name, false);
        if (!IsContainedName(mapped)) {
            LogLine("ExtractInstallerDataFile: skipped \"%s\"%s\n", name);
            return InstallerResult{kResultError, FormatUIString("Bad data file name \"%s\".", name)};
        }
        result = ExtractQPKFile(source, archived.c_str(), (folder + ToPosixPath(mapped)).c_str());
    }
    if (phase == 3 && !IsFailure(result)) {
        std::lock_guard lock(state.mutex);
        state.extracted.insert(STL::String(name));
    }
    return result;
}

InstallerResult ExtractAllInstallerData(const char* folder, const char* mask)
{
    // The mask is cut off as plain text, so it needs its trailing separator. "Data\" turns
    // "Data\Sub\a.txt" into "Sub\a.txt"; "Data" would leave "\Sub\a.txt", which the containment
    // check skips.
    const STL::String prefix = ToInstallerPath(STL::String(mask != nullptr ? mask : ""));
    const STL::String target = AppendCharIfMissing(ToPosixPath(STL::String(folder)), '/');
    InstallerResult kept;
    for (Quarry::Archive* archive : Quarry::CopyOpenArchives()) {
        QPKEnumerator enumerator;
        InstallerResult result = enumerator.Open(archive, "", kEnumerateFiles);
        while (!IsFailure(result)) {
            STL::String name;
            result = enumerator.Next(name);
            if (IsFailure(result) || name.empty()) break;
            const STL::String installerName = ToInstallerPath(name);
            if (installerName.size() <= prefix.size() ||
                strncasecmp(installerName.c_str(), prefix.c_str(), prefix.size()) != 0)
                continue;
            const STL::String rest = installerName.substr(prefix.size());
            if (!IsContainedName(rest)) {
                LogLine("ExtractAllInstallerData: skipped \"%s\" of %s\n", name.c_str(), "an open archive");
                continue;
            }
            // One failing file does not stop the run; its result is folded into the one returned
            // at the end. Skipped names leave that result untouched.
            FoldResult(kept, ExtractQPKFile(archive, name.c_str(), (target + ToPosixPath(rest)).c_str()));
        }
        if (IsFailure(result)) FoldResult(kept, result);
        // Each pointer in the copied list is released here, so the loop body must not return
        // early.
        Quarry::ReleaseArchivePtr(archive);
    }
    return kept;
}

STL::String MapInstallerDataName(const InstallerDataIndex* index, const char* path, bool lookUp)
{
    STL::String name = ToInstallerPath(STL::String(path != nullptr ? path : ""));
    const STL::String folder = ToInstallerPath(PosixTempFolder());
    std::size_t drop = 0;
    // The empty test matters because a prefix of length zero would match every name and keep the
    // index prefixes from being tried.
    if (!folder.empty() && name.size() >= folder.size() && strncasecmp(name.c_str(), folder.c_str(), folder.size()) == 0)
        drop = folder.size();
    else if (index != nullptr)
        for (const STL::String& prefix : index->prefixes) {
            const char* found = strcasestr(name.c_str(), prefix.c_str());
            // A prefix may match anywhere in the name, and the match ending furthest right
            // decides. With "X\InstallCD\Global\Unpack\a.wav" and the 24-character prefix
            // "InstallCD\Global\Unpack\" found at 2, drop is 26 and "a.wav" remains.
            if (found != nullptr && std::size_t(found - name.c_str()) + prefix.size() > drop)
                drop = std::size_t(found - name.c_str()) + prefix.size();
        }
    name = name.substr(drop);
    ReplaceExtension(name, "wav", "ogg");
    if (lookUp && index != nullptr) {
        // The index is keyed by the name after its extension change. A name not found stays
        // without a prefix.
        const auto found = index->names.find(name);
        if (found != index->names.end()) name = index->prefixes[found->second] + name;
    }
    return name;
}

void BuildInstallerDataIndex(InstallerDataIndex& index, int32_t phase)
{
    QPKArchive archive;
    if (IsFailure(OpenInternalArchive(archive, phase))) return;
    const STL::String base = BaseFolder();
    const STL::String loc = LocFolder(base);
    const STL::String global = FormatUIString("%s\\Global", base);
    const STL::String language = GetUserLanguage();
    // Each loop stops at its first folder that holds files. The global group comes first so that
    // the locale group, added second, overrides names found in both, the same precedence as in
    // InstallerDataCandidates.
    for (const STL::String& prefix : {FormatUIString("%s\\Unpack\\%s\\", global, language),
                                      FormatUIString("%s\\Unpack\\", global), FormatUIString("%s\\", global)})
        if (AddIndexListing(index, archive.GetHandle(), prefix)) break;
    for (const STL::String& prefix :
         {FormatUIString("%s\\Unpack\\%s\\", loc, language), FormatUIString("%s\\Unpack\\", loc)})
        if (AddIndexListing(index, archive.GetHandle(), prefix)) break;
}

const InstallerDataIndex& GetInstallerDataIndex(int32_t phase)
{
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (!state.indexBuilt) {
        // The lock is held throughout the build, so nothing the build calls may lock it again. The
        // phase counts only for the first call, and an archive that fails to open leaves an empty
        // index that is kept until FreeExtractionCache. That function overwrites the index in
        // place, so the returned reference must not be in use then.
        BuildInstallerDataIndex(state.index, phase);
        state.indexBuilt = true;
    }
    return state.index;
}

// Without extract, status is an input: it is read below, so the caller must have set it. A failed
// status leaves the temporary folder out, and only the bundle's copies can still be found.
STL::String ResolveInstallerDataPath(const char* name, InstallerResult& status, bool extract)
{
    if (name == nullptr) name = "";
    if (extract) status = ExtractForResolve(name);
    const STL::String relative = ToPosixPath(STL::String(name));
    if (!IsContainedName(relative)) return STL::String(name);
    const STL::String language = GetUserLanguage();
    STL::String bundle = AppendCharIfMissing(ToPosixPath(InstallerPaths::Global().GetBundleFolder()), '/');
    std::vector<STL::String> candidates;
    // An empty bundle folder leaves at most "/" here, so a length of one or less means there is no
    // bundle.
    if (bundle.size() > 1) {
        candidates.push_back(bundle + language + "/" + relative);
        candidates.push_back(bundle + relative);
    }
    if (status.code <= kResultWarning) {
        const STL::String folder = PosixTempFolder();
        if (!folder.empty()) {
            candidates.push_back(folder + language + "/" + relative);
            candidates.push_back(folder + relative);
        }
    } else if (bundle.size() <= 1) {
        return STL::String();
    }
    for (const STL::String& candidate : candidates) {
        if (!File::IsFile(candidate.c_str())) continue;
        const STL::String real = InRealLetterCase(candidate);
        CheckFileNameCase(name, real.c_str());
        return real;
    }
    // After a failure the caller gets an empty string; otherwise the name comes back unchanged for
    // it to try.
    return status.code > kResultWarning ? STL::String() : STL::String(name);
}

void CheckFileNameCase(const char* referenced, const char* found)
{
    State& state = Shared();
    {
        std::lock_guard lock(state.mutex);
        // The lock is dropped before the message below, so other threads are not held up while the
        // user decides.
        if (state.skipCaseWarnings) return;
    }
    char real[PATH_MAX];
    if (referenced == nullptr || found == nullptr || realpath(found, real) == nullptr) return;
    const STL::String wanted = ToPosixPath(STL::String(referenced));
    const std::size_t length = std::strlen(real);
    // A real path shorter than the name cannot end in it, and the tail pointer would lie before
    // the buffer.
    if (length < wanted.size()) return;
    const char* tail = real + length - wanted.size();
    // Only a pure difference in case goes on. For "data\logo.png" and a real path ending in
    // "Data/Logo.png" the exact comparison differs and the other matches, so the user is warned.
    if (std::strcmp(tail, wanted.c_str()) == 0 || strcasecmp(tail, wanted.c_str()) != 0) return;
    const STL::String message = FormatUIString(
        "A problem with filename case has been detected. The data references a file named \"%s\", but the actual "
        "filename is \"%s\".",
        referenced, ToInstallerPath(STL::String(tail)));
    const int32_t answer = ShowStatusMessage(InstallerStatus{kResultWarning, message},
                                             FormatLocalizedMessage("{UnableToLoadData}").c_str(),
                                             FormatLocalizedMessage("{OK}").c_str(), "Skip Warnings", 1);
    // The second button, "Skip Warnings", silences later calls. Until it is chosen, each further
    // mismatch shows the message again.
    if (answer == 2) {
        std::lock_guard lock(state.mutex);
        state.skipCaseWarnings = true;
    }
}

STL::String GetTempDataFolder()
{
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    // A failed attempt leaves the string empty, so the next call tries again.
    if (state.tempFolder.empty()) state.tempFolder = MakeTempFolder();
    return state.tempFolder;
}

// The folder stays on disk. The next GetTempDataFolder makes a new one, for which the old records
// would be wrong.
void ForgetTempDataFolder()
{
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    state.tempFolder.clear();
    state.madeFolders.clear();
    state.extracted.clear();
}

void DeleteTempDataFolder()
{
    STL::String folder;
    {
        State& state = Shared();
        std::lock_guard lock(state.mutex);
        // The name is taken out under the lock and the tree deleted after it, so a thread asking
        // meanwhile gets a new folder and not the one being removed.
        folder.swap(state.tempFolder);
        state.madeFolders.clear();
        state.extracted.clear();
    }
    if (folder.empty()) return;
    STL::String posix = ToPosixPath(folder);
    // Without the trailing slash "/p/X" splits into the parent "/p" and the name "X", which
    // DeleteFolderTree takes separately.
    StripTrailingChar(posix, '/');
    DeleteFolderTree(GetDirectoryPart(posix.c_str()).c_str(), File::FindFileNameConst(posix.c_str()), 0);
}

// The temporary folder and its files stay. A later extraction of the same name runs again, finds
// the file present and succeeds.
void FreeExtractionCache()
{
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    state.index = InstallerDataIndex{};
    state.indexBuilt = false;
    state.extracted.clear();
    state.madeFolders.clear();
}

void ResetForTesting()
{
    // Both calls lock the mutex themselves, so they have to come before the lock taken below.
    DeleteTempDataFolder();
    FreeExtractionCache();
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    state.skipCaseWarnings = false;
}

}  // namespace Corvalde::Installer::DataFiles
