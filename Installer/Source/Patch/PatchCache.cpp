#include "Patch/PatchCache.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/JobController.h"
#include "Corvalde/Sys/Jobs.h"
#include "Corvalde/Sys/String.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallProgress.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/LauncherConnection.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Patch/GeneratePatchFileList.h"
#include "Patch/InstalledProduct.h"
#include "Patch/PlanLookups.h"
#include "Patch/ProductArchiveList.h"
#include "Patch/ProductLayout.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/Enumerators.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Version/BaseFolders.h"
#include "Version/ProductTables.h"

namespace Corvalde::Installer::PatchOnDemand::Cache {

namespace {

constexpr uint32_t kTargetHashTableSize = 0x4000;
constexpr uint32_t kOpenForWriting = 0x10;
constexpr uint32_t kStoredCompressed = 0x200;
// The whole subtree, files only, in block order.
constexpr uint32_t kWalkFlags = 0x13;
constexpr std::size_t kNameLimit = 1023;
constexpr const char* kDefaultProgressTitle = "Magic progress notes!";

// One loaded file on its way to the target.
struct WriteBuffer {
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> bytes;
    // The archive the data came from: kept, not used.
    ArchiveHandle archive = nullptr;
    std::string name;  // at most 1023 characters
};

class QPKWriteJob : public Jobs::Job {
public:
    static constexpr uint32_t kType = Jobs::MakeType("qpkw");

    explicit QPKWriteJob(WriteBuffer buffer);
    ~QPKWriteJob() override = default;

    // Creates the file in the current target and writes every byte; false
    // without a target, or when the create, a write or the final flush
    // fails. The result is recorded for the part the drain judges.
    bool Execute() override;
    uint32_t GetType() override { return kType; }

private:
    WriteBuffer buffer_;
};

// The archives of one part, closed when it goes, last opened first.
class Archives {
public:
    explicit Archives(const STL::String& basePath) : basePath_(basePath) {}
    ~Archives();
    Archives(const Archives&) = delete;
    Archives& operator=(const Archives&) = delete;

    // basePath + name, priority 0, flags 0; null when it does not open.
    ArchiveHandle OpenArchive(const STL::String& name);
    ArchiveHandle OpenView(ArchiveHandle archive, const char* subPath);
    // Created (a 16,384-entry hash table) when nothing is at basePath +
    // name, else opened for writing; it becomes the current target.
    ArchiveHandle OpenTargetArchive(const STL::String& name);
    // Closes every archive; false when the target's commit failed.
    bool CloseAll();

private:
    STL::String basePath_;
    std::vector<ArchiveHandle> opened_;
    ArchiveHandle target_ = nullptr;
};

// The file-data hook: a file of the current part's walk becomes a write
// job; any other file the library reads whole is left alone.
void FileDataHook(const void* data, uint64_t size, QFileHandle* file);

// The cache's job machinery and what the hook needs of the current walk.
struct Machinery {
    Jobs::JobController* controller = nullptr;
    std::atomic<ArchiveHandle> currentTarget{nullptr};
    // The walk's source archive and view, and the view's folder: a loaded
    // file belongs to the walk only when it came from one of them.
    std::mutex walkMutex;
    ArchiveHandle source = nullptr;
    ArchiveHandle view = nullptr;
    std::string viewFolder;
    // Set by the hook when it took the walk's current load.
    std::atomic<bool> taken{false};
    std::atomic<uint32_t> loads{0};
    std::atomic<uint32_t> written{0};
    std::atomic<uint32_t> failedWrites{0};
};

Machinery& GetMachinery()
{
    static Machinery machinery;
    return machinery;
}

std::atomic<bool> gStarted{false};

bool StartJobMachinery()
{
    // Every run stops the machinery it started, so each starts afresh.
    Machinery& machinery = GetMachinery();
    auto* controller = new (std::nothrow) Jobs::JobController;
    if (controller == nullptr) return false;
    controller->AddWorkerPool(1);
    if (!controller->AssignJobType(QPKWriteJob::kType, 0)) {
        delete controller;
        return false;
    }
    machinery.controller = controller;
    machinery.loads = 0;
    machinery.written = 0;
    machinery.failedWrites = 0;
    Quarry::FileDataHook.store(FileDataHook);
    return true;
}

// Updates the controller until no job is left. While a job executes the
// thread rests on the finish signal; a job still pending waits only for
// the worker to come free from the last one, which takes a moment, so the
// thread yields and asks again instead of waiting for a finish that no
// running job will send.
void Drain()
{
    Jobs::JobController* controller = GetMachinery().controller;
    if (controller == nullptr) return;
    while (controller->Update()) {
        if (controller->GetExecutingCount() != 0) controller->WaitForFinished(100);
        else std::this_thread::yield();
    }
}

void StopJobMachinery()
{
    Machinery& machinery = GetMachinery();
    Drain();
    Quarry::FileDataHook.store(nullptr);
    delete machinery.controller;
    machinery.controller = nullptr;
}

// Tells the hook which archives the walk reads and the view's folder, the
// part's name with a separator; nulls end the walk.
void SetWalk(ArchiveHandle source, ArchiveHandle view, const char* part)
{
    Machinery& machinery = GetMachinery();
    std::lock_guard<std::mutex> hold(machinery.walkMutex);
    machinery.source = source;
    machinery.view = view;
    machinery.viewFolder = part != nullptr ? std::string(part) + "\\" : std::string();
}

// "$" of the patch-archive rows: the newest base build below the base path
// that holds the game's patch archive; "" when there is none.
STL::String FindBaseBuildText(const STL::String& basePath)
{
    Version::SetProductBInstallPath(std::string(ToPosixPath(basePath).c_str()));
    std::string folder;
    if (!Version::FindLatestBaseFolder(0, folder, Version::HoldsGameArchive, std::string())) return STL::String();
    const std::size_t slash = folder.find_last_of("/\\");
    int32_t number = 0;
    if (!Version::ParseBaseFolderName(folder.substr(slash == std::string::npos ? 0 : slash + 1), number))
        return STL::String();
    return STL::String(std::to_string(number).c_str());
}

// Every archive name of the part: the product's built-in rows and the
// patch-archive rows that the part filter accepts.
std::vector<STL::String> GatherArchiveNames(const char* part, const STL::String& baseBuild)
{
    std::vector<STL::String> names;
    for (const ArchiveListEntry& row : GetBuiltInArchiveList()) {
        if (!PatchList::PartMatchesFilter(ArchiveFilter{row.wildcard, row.onlineService}, part)) continue;
        names.push_back(ExpandArchiveNamePattern(row.pathPattern.c_str(), part, baseBuild.c_str()));
    }
    const PatchArchiveKind* kinds = GetPatchArchiveKinds(0);
    for (int32_t k = 0; k < GetPatchArchiveKindCount(); ++k) {
        const PatchArchiveKind& kind = kinds[k];
        if (!PatchList::PartMatchesFilter(ArchiveFilter{kind.wildcard, kind.onlineService}, part)) continue;
        names.push_back(ExpandArchiveNamePattern(kind.pathPattern, part, baseBuild.c_str()));
        if (kind.numberedPattern[0] == '\0') continue;
        for (int32_t number = 2; number <= GetHighestPatchIndex(); ++number)
            names.push_back(ExpandArchiveNamePattern(FormatUIString(kind.numberedPattern, number).c_str(), part,
                                                     baseBuild.c_str()));
    }
    return names;
}

void Log(const std::string& line) { std::fprintf(stderr, "Patch cache: %s\n", line.c_str()); }

// Walks the view: counts its files, then loads every one the target lacks.
// False when a stop was asked for, a file did not reach the target, or the
// enumeration did not end cleanly.
bool CopyWalk(ArchiveHandle view, ArchiveHandle target, const char* part)
{
    Machinery& machinery = GetMachinery();
    char name[kNameLimit + 2];
    uint32_t count = 0;
    {
        Quarry::Enumerator* counter = nullptr;
        if (!QFileOpenArchiveEnumerator(view, "", kWalkFlags, &counter)) return false;
        while (QFileEnumeratorNext(counter, name, sizeof name) > Quarry::kEnumEndIncomplete) ++count;
        QFileCloseEnumerator(counter);
    }
    uint32_t done = 0;
    GetInstallProgress().Reset();

    Quarry::Enumerator* walk = nullptr;
    if (!QFileOpenArchiveEnumerator(view, "", kWalkFlags, &walk)) return false;
    int32_t status = 0;
    bool ok = true;
    while (ok && (status = QFileEnumeratorNext(walk, name, sizeof name)) > Quarry::kEnumEndIncomplete) {
        // A name cut to the buffer is not the file's: the walk cannot go on.
        if (status == Quarry::kEnumNameTooLong) break;
        if (InstallerEngine::IsStopRequested()) {
            Log(std::string("stopped while copying '") + part + "'");
            ok = false;
            break;
        }
        if (status != Quarry::kEnumFile) continue;
        if (QFileHasFile(target, name, 0, nullptr) == 0) {
            machinery.taken = false;
            void* data = nullptr;
            const bool loaded = QFileLoadFile(nullptr, name, &data, nullptr, 0, 0);
            if (loaded) QFileUnloadFile(data);
            Drain();
            if (!loaded || !machinery.taken.load()) {
                Log(std::string("'") + name + "' of '" + part + "' did not load from its source");
                ok = false;
            } else if (machinery.failedWrites.load() != 0) {
                Log(std::string("'") + name + "' of '" + part + "' could not be written");
                ok = false;
            }
        }
        ++done;
        PostProgressValue(count != 0 ? float(done) / float(count) : 1.0f, 0, "");
    }
    QFileCloseEnumerator(walk);
    return ok && status <= Quarry::kEnumEnd;
}

// One part: its archives open, the source authenticated, the walk, the
// drain and the close. False when the part failed.
bool CachePart(Request& request, const char* part, const STL::String& baseBuild, bool weakSignatures)
{
    Archives archives(request.basePath);
    for (const STL::String& name : GatherArchiveNames(part, baseBuild)) archives.OpenArchive(name);

    const STL::String sourceName = ExpandArchiveNamePattern(request.sourcePattern.c_str(), part, nullptr);
    ArchiveHandle source = sourceName.empty() ? nullptr : archives.OpenArchive(sourceName);
    if (source == nullptr) {
        Log(std::string("the source '") + sourceName.c_str() + "' of '" + part + "' does not open");
        return false;
    }
    if (!PatchList::AuthenticatePatchArchive(source)) {
        if (!weakSignatures) {
            Log(std::string("the source '") + sourceName.c_str() + "' failed its signature check");
            return false;
        }
        Log(std::string("the source '") + sourceName.c_str() +
            "' failed its signature check and is used because weaksignaturecheck is set");
    }
    ArchiveHandle view = archives.OpenView(source, part);
    ArchiveHandle target = view != nullptr ? archives.OpenTargetArchive(GetTargetArchiveName(request, part)) : nullptr;
    if (view == nullptr || target == nullptr) {
        Log(std::string(view == nullptr ? "the view '" : "the target of '") + part + "' does not open");
        return false;
    }
    SetProgressMessage((STL::String("Patching '") + part + "'").c_str(), "", 0);

    SetWalk(source, view, part);
    bool ok = CopyWalk(view, target, part);
    Drain();
    SetWalk(nullptr, nullptr, nullptr);
    if (GetMachinery().failedWrites.exchange(0) != 0) ok = false;
    if (!archives.CloseAll()) {
        Log(std::string("the target of '") + part + "' could not be committed");
        ok = false;
    }
    return ok;
}

STL::String ProgressTitle()
{
    SymbolTable& localization = Global::InstallerLocalization();
    if (localization.Contains("PatchCacheProgressTitle")) return localization.Expand("{PatchCacheProgressTitle}");
    return kDefaultProgressTitle;
}

void QuitOnMainThread(void*) { QuitInstaller(); }

void RunThread(void* argument)
{
    Run(std::unique_ptr<Request>(static_cast<Request*>(argument)));
}

// ---------------------------------------------------------------------------

QPKWriteJob::QPKWriteJob(WriteBuffer buffer) : Job(0), buffer_(std::move(buffer)) {}

bool QPKWriteJob::Execute()
{
    Machinery& machinery = GetMachinery();
    const ArchiveHandle target = machinery.currentTarget.load();
    bool ok = false;
    if (target != nullptr) {
        QFileHandle* file = nullptr;
        ok = QFileCreateFile(target, buffer_.name.c_str(), buffer_.size, kStoredCompressed, &file);
        if (ok) {
            ok = buffer_.size == 0 || QFileWriteFile(file, buffer_.bytes.get(), buffer_.size);
            // The last sector goes out at the flush; its failure counts too.
            ok = IOUnitFlush(file) && ok;
        }
        if (file != nullptr) QFileCloseFile(file);
    }
    if (ok) ++machinery.written;
    else ++machinery.failedWrites;
    return ok;
}

// ---------------------------------------------------------------------------

Archives::~Archives() { CloseAll(); }

ArchiveHandle Archives::OpenArchive(const STL::String& name)
{
    ArchiveHandle archive = nullptr;
    const STL::String path = ToPosixPath(basePath_ + name);
    if (!QFileOpenArchive(path.c_str(), 0, 0, &archive) || archive == nullptr) return nullptr;
    opened_.push_back(archive);
    return archive;
}

ArchiveHandle Archives::OpenView(ArchiveHandle archive, const char* subPath)
{
    ArchiveHandle view = nullptr;
    if (!QFileOpenArchiveView(archive, subPath, 0, &view) || view == nullptr) return nullptr;
    opened_.push_back(view);
    return view;
}

ArchiveHandle Archives::OpenTargetArchive(const STL::String& name)
{
    const STL::String path = ToPosixPath(basePath_ + name);
    ArchiveHandle archive = nullptr;
    bool ok = false;
    if (File::GetPathType(path.c_str()) == File::kPathNone) {
        Quarry::ArchiveCreationOptions options;
        options.hashTableSize = kTargetHashTableSize;
        ok = QFileCreateArchive(path.c_str(), 0, 0, &archive, &options);
    } else {
        // A target made by an earlier run holds no more files than a new one.
        ok = QFileOpenArchive(path.c_str(), 0, kOpenForWriting, &archive);
        if (ok && !QFileFixHashTableSize(archive, kTargetHashTableSize)) {
            QFileCloseArchive(archive);
            ok = false;
        }
    }
    if (!ok || archive == nullptr) return nullptr;
    opened_.push_back(archive);
    target_ = archive;
    GetMachinery().currentTarget.store(archive);
    return archive;
}

bool Archives::CloseAll()
{
    GetMachinery().currentTarget.store(nullptr);
    bool committed = true;
    while (!opened_.empty()) {
        const ArchiveHandle archive = opened_.back();
        opened_.pop_back();
        const bool closed = QFileCloseArchive(archive);
        if (archive == target_ && !closed) committed = false;
    }
    target_ = nullptr;
    return committed;
}

// ---------------------------------------------------------------------------

void FileDataHook(const void* data, uint64_t size, QFileHandle* file)
{
    Machinery& machinery = GetMachinery();
    const ArchiveHandle archive = QFileGetFileArchive(file);
    std::string name = IOUnitGetName(file);
    {
        std::lock_guard<std::mutex> hold(machinery.walkMutex);
        if (archive == nullptr || machinery.view == nullptr) return;
        if (archive == machinery.source) {
            // The archive's own name: the walk's only below the view's folder.
            const std::string& folder = machinery.viewFolder;
            if (name.size() <= folder.size() || !String::EqualNoCaseN(name.c_str(), folder.c_str(), folder.size()))
                return;
            name.erase(0, folder.size());
        } else if (archive != machinery.view) {
            return;
        }
    }
    machinery.taken = true;
    ++machinery.loads;
    Jobs::JobController* controller = machinery.controller;
    WriteBuffer buffer;
    buffer.archive = archive;
    buffer.name = std::move(name);
    if (controller == nullptr || size > UINT32_MAX || buffer.name.size() > kNameLimit) {
        ++machinery.failedWrites;
        return;
    }
    buffer.size = uint32_t(size);
    buffer.bytes.reset(new (std::nothrow) uint8_t[size != 0 ? std::size_t(size) : 1]);
    if (buffer.bytes == nullptr) {
        ++machinery.failedWrites;
        return;
    }
    if (size != 0) std::memcpy(buffer.bytes.get(), data, std::size_t(size));
    if (!controller->Enqueue(Jobs::RefPtr<Jobs::Job>(new QPKWriteJob(std::move(buffer))))) ++machinery.failedWrites;
}

}  // namespace

int32_t GetPatchNumber(Request& request)
{
    if (request.patchNumber != -1) return request.patchNumber;
    const char* text = request.sourcePattern.c_str();
    const char* dash = std::strrchr(text, '-');
    if (dash == nullptr) return -1;
    int32_t number = 0;
    const char* end = text + request.sourcePattern.size();
    const auto [stop, error] = std::from_chars(dash + 1, end, number);
    if (error != std::errc() || stop == dash + 1 || number == 0) return -1;
    request.patchNumber = number;
    return number;
}

STL::String GetTargetArchiveName(Request& request, const char* part)
{
    const std::string number = std::to_string(GetPatchNumber(request));
    const bool base = String::EqualNoCase(part, "base");
    const STL::String prefix = base ? STL::String() : STL::String(part, strnlen(part, 6)) + "\\";
    return STL::String("Data\\") + prefix + "patch_" + part + "_" + number.c_str() + ".qpk";
}

std::vector<STL::String> GetPartArchiveNames(const char* part, const STL::String& basePath)
{
    return GatherArchiveNames(part, FindBaseBuildText(basePath));
}

std::unique_ptr<Request> MakeRequest(const char* pattern)
{
    auto request = std::make_unique<Request>();
    request->sourcePattern = pattern != nullptr ? pattern : "";
    request->basePath = AppendCharIfMissing(ToInstallerPath(GetInstallerPath()), '\\');
    return request;
}

void Start()
{
    if (gStarted.load()) return;
    std::unique_ptr<Request> request = MakeRequest(GetOption(kOptionOptOut));
    bool started = false;
    if (!request->sourcePattern.empty()) {
        STL::String uninstallLocation;
        const InstallerResult found = PatchList::FindInstalledProduct(request->installPath, uninstallLocation);
        if (found.code < kResultError) {
            gStarted = true;
            Request* handed = request.release();
            started = StartDetachedThread(RunThread, handed);
            if (!started) delete handed;
        } else {
            Log(std::string("no installed product: ") + found.message.c_str());
        }
    }
    // Nothing else runs in this process: without the cache it would wait
    // for a quit that nobody sends.
    if (!started) RunOnMainThread(QuitOnMainThread, nullptr, false);
}

int32_t Run(std::unique_ptr<Request> request, Outcome* outcome)
{
    Outcome local;
    Outcome& out = outcome != nullptr ? *outcome : local;
    out = Outcome{};
    // The launching process hears of the end, and the installer quits, on
    // every path.
    auto end = [] {
        InstallerEngine& engine = GetInstallerEngine();
        if (engine.launcherConnection != nullptr && engine.launcherConnected.load())
            engine.launcherConnection->SendFinished();
        RunOnMainThread(QuitOnMainThread, nullptr, false);
        return 0;
    };
    if (request == nullptr || !StartJobMachinery()) {
        out.result = {kResultError, "The patch cache could not start its writer."};
        return end();
    }
    const STL::String title = ProgressTitle();
    // The bridge's argument names a notes page; the title is the sheet's
    // first message instead.
    ShowProgressSheet("");
    SetProgressMessage(title.c_str(), "", 0);

    STL::String uninstallLocation;
    const InstallerResult found = PatchList::FindInstalledProduct(request->installPath, uninstallLocation);
    bool allParts = found.code < kResultError;
    if (!allParts) out.result = found;
    std::vector<std::string> parts;
    if (allParts) {
        LocaleTable installed{};
        if (CheckInstalledLanguages(request->installPath.c_str(), installed).code < kResultError)
            for (const LocaleCode& code : installed)
                if (code[0] != '\0') parts.emplace_back(code.data());
    }
    out.parts = parts;
    const STL::String baseBuild = parts.empty() ? STL::String() : FindBaseBuildText(request->basePath);
    const bool weakSignatures = GetOption(kOptionWeakSignatureCheck)[0] != '\0';
    for (const std::string& part : parts) {
        if (CachePart(*request, part.c_str(), baseBuild, weakSignatures)) continue;
        allParts = false;
        out.failedPart = part;
        out.result = InstallerEngine::IsStopRequested()
                         ? InstallerResult{kResultCancel, InstallerEngine::StopText()}
                         : InstallerResult{kResultError, STL::String("The patch cache failed for '") +
                                                             part.c_str() + "'."};
        break;
    }
    StopJobMachinery();
    out.loads = GetMachinery().loads.load();
    out.written = GetMachinery().written.load();

    if (allParts) {
        const std::string marker = std::string(ToPosixPath(request->basePath).c_str()) + "ash-update-" +
                                   std::to_string(GetPatchNumber(*request)) + ".applied";
        out.marker = File::CreateEmpty(marker.c_str(), File::kModeCreateOrTruncate);
        if (!out.marker) {
            Log("the marker '" + marker + "' could not be created");
            out.result = {kResultError, STL::String("Could not create ") + marker.c_str()};
        }
    }

    return end();
}

}  // namespace Corvalde::Installer::PatchOnDemand::Cache
