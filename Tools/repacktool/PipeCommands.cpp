// repacktool pipe SRC.qpk... (--dir DIR | --qpk ARCHIVE) [--names FILE] [--ogg]
//                [--block-copy] [--cpu-workers N] [--nondestructive] [--noverify]
//                [--product FILE] [--disc-answer PATH|cancel]... [--install-log FILE]
//                [--fail OP:N | --fail-from OP:N] [--fail-path TEXT]
//
// Moves archive members through the repack jobs into a file target (DIR)
// or an archive target (ARCHIVE) as one pass of a plan:
// 1. Each SRC is opened at priority 2000 + i and pushed on channel 0; a
//    name is taken from the last SRC that holds it. The names are the union
//    of the sources' names, or the lines of FILE.
// 2. Pass 1 with the target path DIR, or ARCHIVE's folder. The target
//    registers each name (an archive target: the archive) with the conflict
//    manager, whose objects are then made.
// 3. Each name is repacked through the jobs as a repack element is: located
//    on channel 0, then given the pass-through chain (read; decompress when
//    the member is compressed; compress when the target takes compressed
//    data; write; one streaming job above the job size limit), the Ogg chain
//    with --ogg, or with --block-copy the archive-copy chain (read, block
//    entry, write when the member can be copied block for block into the
//    target archive). After each chain the install thread waits while the
//    pools are above their high mark.
// 4. The jobs are drained and the target released; the plan is committed,
//    or rolled back after any failure, and the HTML install log is written
//    to --install-log.
// 5. Prints each result as "CODE: message", each disc request as
//    "disc: VOLUME PATH DISPLAYNAME", then "items=N written=W failed=F
//    disc-requests=D" (written: items the target closed after a whole
//    write, which a rollback removes again; failed: the others) and
//    "outcome: success" or "outcome: failed"; exits 0 or 1, 2 on a usage
//    error, a source that cannot be read or, with --dir, a name that would
//    leave the folder.
//
// --disc-answer answers the disc requests in order (a folder that stands
// for the supplied disc, or cancel), then every further one is cancelled;
// no volume counts as mounted. The fault options (FaultOption.h) arm the
// fault layer as the first chain is chosen, after the sources are open,
// the target's objects made and the first member opened: --fail fails
// exactly the N-th call.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKEnumerator.h"
#include "Engine/QPKFile.h"
#include "Quarry/Enumerators.h"
#include "Repack/ChainBuilders.h"
#include "Repack/Converter.h"
#include "Engine/StringUtilities.h"
#include "Engine/SymbolTableParser.h"
#include "Engine/UninstallInfo.h"
#include "FaultOption.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFileRead.h"
#include "Repack/FileTarget.h"
#include "Repack/QPKTarget.h"
#include "ScriptedBridge.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;
using Corvalde::STL::String;
using Installer::InstallerResult;

const char* const kUsage =
    "pipe SRC.qpk... (--dir DIR | --qpk ARCHIVE) [--names FILE] [--ogg] [--block-copy] [--cpu-workers N] "
    "[--nondestructive] [--noverify] [--product FILE] [--disc-answer PATH|cancel]... [--install-log FILE] "
    "[--fail OP:N | --fail-from OP:N] [--fail-path TEXT]";

constexpr int32_t kSourcePriority = 2000;

void Print(const InstallerResult& result)
{
    std::printf("%d: %s\n", result.code, result.message.c_str());
}

String InstallerPath(const std::string& posix) { return Installer::ToInstallerPath(String(posix.c_str())); }

// Forwards every call to the real target and counts the items it closed:
// only a write job whose write went through closes its item.
class CountingTarget : public Installer::RepackTarget {
public:
    explicit CountingTarget(Installer::RepackTarget* inner)
        : RepackTarget(Installer::ConflictResolution::Replace(), Installer::UninstallInfo::Normal()), inner(inner)
    {
    }

    bool TakesCompressedData() override { return inner->TakesCompressedData(); }
    InstallerResult ConflictCheckFile(const char* name) override { return inner->ConflictCheckFile(name); }
    InstallerResult ConflictCheckTarget() override { return inner->ConflictCheckTarget(); }
    uint32_t ShouldCompress(const char* name, uint32_t flags) override { return inner->ShouldCompress(name, flags); }
    OpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                    uint32_t flags) override
    {
        return inner->Open(name, sourceName, size, options, flags);
    }
    InstallerResult Write(QFileHandle* handle, const void* bytes, uint32_t size) override
    {
        return inner->Write(handle, bytes, size);
    }
    InstallerResult Close(QFileHandle* handle) override
    {
        InstallerResult result = inner->Close(handle);
        if (!Installer::IsFailure(result)) written.fetch_add(1, std::memory_order_relaxed);
        return result;
    }
    InstallerResult Abort(QFileHandle* handle) override { return inner->Abort(handle); }
    InstallerResult PreflightFile(const char* name) override { return inner->PreflightFile(name); }
    InstallerResult PostflightFile(const char* name) override { return inner->PostflightFile(name); }
    InstallerResult OpenCompressor(uint32_t size, uint32_t flags, QFileHandle** out) override
    {
        return inner->OpenCompressor(size, flags, out);
    }
    // Releases the real target; this object stays for its count.
    InstallerResult ReleaseTarget() override
    {
        Installer::RepackTarget* released = inner;
        inner = nullptr;
        return released != nullptr ? released->ReleaseTarget() : InstallerResult{};
    }
    float GetDurationFactor() override { return inner->GetDurationFactor(); }
    float GetDiskSpaceFactor() override { return inner->GetDiskSpaceFactor(); }
    InstallerResult DoQPKCopy(QFileHandle* source, const char* name) override { return inner->DoQPKCopy(source, name); }
    InstallerResult GetQPKArchive(Corvalde::Quarry::Archive** out) override { return inner->GetQPKArchive(out); }

    uint32_t Written() const { return written.load(); }

private:
    Installer::RepackTarget* inner;
    std::atomic<uint32_t> written{0};
};

// The sources, owned here and pushed on channel 0 for the repacks, which
// look a name up from the last source down.
struct Sources {
    std::vector<std::unique_ptr<Installer::QPKArchive>> archives;
    std::size_t pushed = 0;

    void Push(Installer::InstallerState& state)
    {
        for (std::size_t i = 0; i < archives.size(); ++i) {
            state.archivePriority = static_cast<uint32_t>(kSourcePriority) + static_cast<uint32_t>(i);
            state.PushArchive(0, archives[i]->handle);
            ++pushed;
        }
    }

    // The channel's entries close their archives as they are popped.
    InstallerResult Pop(Installer::InstallerState& state)
    {
        InstallerResult result;
        for (; pushed > 0; --pushed) {
            Installer::FoldResult(result, state.PopArchive());
            archives[pushed - 1]->handle = nullptr;
        }
        return result;
    }
};

// The union of the sources' names, in name order, the first spelling of
// each name (archives compare names without regard to case).
InstallerResult ListNames(const Sources& sources, std::vector<std::string>& names)
{
    std::map<std::string, std::string> seen;
    for (const auto& archive : sources.archives) {
        Installer::QPKEnumerator enumerator;
        InstallerResult result =
            enumerator.Open(archive->handle, "", Corvalde::Quarry::kEnumRecursive | Corvalde::Quarry::kEnumFiles);
        while (!Installer::IsFailure(result)) {
            String name;
            Installer::FoldResult(result, enumerator.Next(name));
            if (Installer::IsFailure(result) || name.empty()) break;
            std::string key(name.c_str());
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            seen.emplace(key, name.c_str());
        }
        if (Installer::IsFailure(result)) return result;
    }
    for (const auto& [key, name] : seen) names.push_back(name);
    return {};
}

bool ReadNames(const std::string& path, std::vector<std::string>& names)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    return true;
}

// A name from an archive or a names file, joined to the target folder,
// must stay inside it: not absolute, no ".." part.
bool StaysInside(const std::string& name)
{
    if (name.empty() || name[0] == '\\' || name[0] == '/') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("\\/", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

FaultRequest gFault;
bool gArmed = false;

// The trace hook of the chain builders: the first chain chosen arms the
// fault options, with its member open as the archives' are in a run.
void ArmOnFirstChain(const char*, const char*, const char*)
{
    if (gArmed) return;
    ArmFault(gFault, FailStyle::kNth);
    gArmed = true;
}

// One name through the repack path of the installer: located on channel 0,
// then handed to the builder.
InstallerResult QueueChain(const std::string& name, Installer::RepackTarget& target, Installer::ChainBuilder builder)
{
    Installer::RepackInputs inputs;
    inputs.path[0] = name.c_str();
    Installer::RepackOutput output;
    output.target = &target;
    output.name = name.c_str();
    return Installer::RepackThroughJobs(builder, inputs, output, Installer::RepackProgress{});
}

// Pulls the repeated --disc-answer options out before the common parser.
Arguments TakeDiscAnswers(const Arguments& args, std::vector<std::string>& answers, bool& ok)
{
    Arguments rest;
    ok = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--disc-answer") {
            rest.push_back(args[i]);
        } else if (i + 1 < args.size()) {
            answers.push_back(args[++i]);
        } else {
            ok = false;
        }
    }
    return rest;
}

int PipeGroup(const Arguments& args)
{
    std::vector<std::string> answers;
    bool answersOk = false;
    const Arguments rest = TakeDiscAnswers(args, answers, answersOk);
    Options options(rest, 0,
                    {"--dir", "--qpk", "--names", "--cpu-workers", "--product", "--install-log", "--fail",
                     "--fail-from", "--fail-path"},
                    {"--ogg", "--block-copy", "--nondestructive", "--noverify"});
    if (!answersOk || !options.ok()) return Usage("%s", kUsage);
    if (options.positional().empty() || options.Has("--dir") == options.Has("--qpk"))
        return Usage("%s (one SRC at least, and --dir or --qpk)", kUsage);
    uint64_t workers = 0;
    if (!options.GetUnsigned("--cpu-workers", workers, 0) || workers > 1024)
        return Usage("%s (--cpu-workers N, at most 1024)", kUsage);
    std::string faultError;
    if (!ReadFaultRequest(options, gFault, faultError)) return Usage("%s (%s)", kUsage, faultError.c_str());

    // The bridge answers disc requests from the list, then cancels.
    Installer::Testing::ScriptedBridge bridge;
    for (const std::string& answer : answers) bridge.QueueDiscAnswer(answer == "cancel" ? std::string() : answer);
    Installer::MainThreadBridge* const previousBridge = Installer::SetMainThreadBridge(&bridge);
    struct RestoreBridge {
        Installer::MainThreadBridge* previous;
        ~RestoreBridge() { Installer::SetMainThreadBridge(previous); }
    } restoreBridge{previousBridge};

    Installer::ClearOptions();
    if (options.Has("--nondestructive")) Installer::SetOption(Installer::kOptionNondestructive, "1");
    if (options.Has("--noverify")) Installer::SetOption(Installer::kOptionNoVerify, "1");
    if (options.Has("--product")) {
        Installer::SymbolTableParser parser(Installer::Global::InstallerProductData(), "product_data", true);
        const InstallerResult loaded = parser.LoadXMLFromFile(options.Get("--product").c_str());
        if (Installer::IsFailure(loaded))
            return BadInput("%s: %s", options.Get("--product").c_str(), loaded.message.c_str());
    }

    // 1. The sources and the names.
    Sources sources;
    for (std::size_t i = 0; i < options.positional().size(); ++i) {
        const std::string& path = options.positional()[i];
        auto archive = std::make_unique<Installer::QPKArchive>();
        const InstallerResult opened =
            archive->OpenFromFile(path.c_str(), kSourcePriority + static_cast<int32_t>(i), 0);
        if (Installer::IsFailure(opened)) return BadInput("%s: %s", path.c_str(), opened.message.c_str());
        sources.archives.push_back(std::move(archive));
    }
    std::vector<std::string> names;
    if (options.Has("--names")) {
        if (!ReadNames(options.Get("--names"), names)) return BadInput("cannot read %s", options.Get("--names").c_str());
    } else {
        const InstallerResult listed = ListNames(sources, names);
        if (Installer::IsFailure(listed)) return BadInput("%s", listed.message.c_str());
    }

    if (options.Has("--dir"))
        for (const std::string& name : names)
            if (!StaysInside(name)) return BadInput("%s: the name leaves the target folder", name.c_str());

    // 2. The pass, the target and its objects.
    Installer::InstallerState& state = Installer::GetInstallerState();
    Installer::ConflictManager& manager = Installer::GetConflictManager();
    state.passNumber = 1;
    Installer::RepackTarget* real = nullptr;
    if (options.Has("--dir")) {
        state.targetPath = InstallerPath(AbsolutePath(options.Get("--dir")));
        state.targetPath += "\\";
        real = Installer::FileTarget::Create(Installer::ConflictResolution::Replace(),
                                             Installer::UninstallInfo::Normal(), "");
    } else {
        const std::string archive = AbsolutePath(options.Get("--qpk"));
        const std::size_t slash = archive.rfind('/');
        state.targetPath = InstallerPath(archive.substr(0, slash == 0 ? 1 : slash));
        if (slash != 0) state.targetPath += "\\";
        real = Installer::QPKTarget::Create(InstallerPath(archive).c_str(), Installer::ConflictResolution::Replace(),
                                            Installer::UninstallInfo::Normal(), "");
    }
    CountingTarget target(real);
    Installer::ResultList results;
    InstallerResult outcome;
    if (options.Has("--dir")) {
        for (const std::string& name : names) {
            Installer::FoldResult(outcome, target.ConflictCheckFile(name.c_str()));
            if (Installer::IsFailure(outcome)) break;
        }
    } else {
        outcome = target.ConflictCheckTarget();
    }
    if (!Installer::IsFailure(outcome) && !manager.CreateAllObjects(results) && !Installer::IsFailure(outcome))
        outcome = InstallerResult{Installer::kResultError, String("the plan's objects could not be made")};
    if (options.Has("--qpk")) {
        // As a repack_into block does once the plan is made, so that a
        // rollback also removes the backup that the archive library keeps
        // beside the working archive.
        const String working = manager.GetWorkingPath(1, InstallerPath(AbsolutePath(options.Get("--qpk"))).c_str());
        state.repackBackupPath =
            Corvalde::Quarry::MakeWriteCacheBackupPath(Installer::ToPosixPath(working).c_str()).c_str();
    }

    // 3. One chain per name.
    Installer::InstallerJobController& controller = state.GetJobController();
    controller.SetCpuWorkerCount(static_cast<uint32_t>(workers));
    controller.ConfigureJobQueues();
    controller.SetQueueLimits(50, 200);
    const Installer::ChainBuilder builder = options.Has("--ogg")          ? &Installer::BuildOggChain
                                            : options.Has("--block-copy") ? &Installer::BuildQuarryCopyChain
                                                                          : &Installer::BuildPassThroughChain;
    sources.Push(state);
    Installer::SetChainTraceHook(&ArmOnFirstChain);
    if (!Installer::IsFailure(outcome))
        for (const std::string& name : names) {
            const InstallerResult queued = QueueChain(name, target, builder);
            if (queued.code != 0) Print(queued);
            Installer::FoldResult(outcome, queued);
            if (Installer::IsFailure(outcome)) break;
        }

    // 4. Drain, release, then commit or roll back.
    const InstallerResult drained = Installer::InstallerEngine::WaitForJobs(false);
    if (drained.code != 0) Print(drained);
    Installer::FoldResult(outcome, drained);
    Installer::SetChainTraceHook(nullptr);
    const InstallerResult popped = sources.Pop(state);
    if (popped.code != 0) Print(popped);
    Installer::FoldResult(outcome, popped);
    const InstallerResult released = target.ReleaseTarget();
    if (released.code != 0) Print(released);
    Installer::FoldResult(outcome, released);
    bool failed = Installer::IsFailure(outcome) || Installer::InstallerEngine::HasFailure(results);
    if (!failed && !manager.ResolveConflicts(results)) failed = true;
    if (failed) manager.Rollback(results);
    for (const InstallerResult& result : results)
        if (result.code != 0) Print(result);
    failed = failed || Installer::InstallerEngine::HasFailure(results);
    if (options.Has("--install-log")) {
        const InstallerResult logged =
            Installer::GetHtmlInstallLog().Write(InstallerPath(AbsolutePath(options.Get("--install-log"))).c_str());
        if (logged.code != 0) Print(logged);
        failed = failed || Installer::IsFailure(logged);
    }

    // 5. What happened.
    std::size_t discRequests = 0;
    for (const Installer::Testing::BridgeCall& call : bridge.Calls())
        if (call.name == "RequestDisc" && call.texts.size() == 3) {
            ++discRequests;
            std::printf("disc: %s %s %s\n", call.texts[0].c_str(), call.texts[1].c_str(), call.texts[2].c_str());
        }
    const uint32_t written = target.Written();
    const std::size_t items = names.size();
    failed = failed || written != items;
    std::printf("items=%zu written=%u failed=%zu disc-requests=%zu\n", items, written,
                items - std::min<std::size_t>(items, written), discRequests);
    std::printf("outcome: %s\n", failed ? "failed" : "success");
    std::fflush(stdout);
    return failed ? kFailed : kOk;
}

}  // namespace

TOOL_GROUP("pipe", "move archive members through the repack jobs into a folder or an archive (pipe SRC.qpk... "
                   "--dir DIR|--qpk ARCHIVE ...)",
           PipeGroup);

}  // namespace Toolframe
