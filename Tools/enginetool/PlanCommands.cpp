// enginetool plan --root DIR PLANFILE [--dry | --commit | --rollback]
//                 [--fail OP:N | --fail-from OP:N] [--fail-path TEXT]
//                 [--no-retry-sleep] [--count OP]
//
// Runs a plan through the conflict manager as an installation would. The
// plan has one command per line ("#" starts a comment):
//   pass
//   file PATH [conflict=TEXT] [optional] [uninstall=normal|skip|defer|recursive] [text=CONTENT]
//   folder PATH [conflict=TEXT] [optional] [grant]
//   delete-file PATH
//   delete-folder PATH
//   empty PATH
// A relative PATH is joined to DIR. Every line is registered with the pass
// number current at that line and its result printed as "CODE: message".
// Without an error the objects are prepared, each file's text is written
// into its working path, and the plan is committed (the default; the net
// changes and the install log follow) or rolled back. A failed preparation
// or commit is rolled back. --dry stops after registration and dumps the
// known objects. --fail OP:N makes the N-th call of OP (move, delete, rmdir,
// mkdir, create, open, read, write) and all its retries fail, --fail-from
// OP:N that one and every later one, --fail-path TEXT only calls on paths
// holding TEXT (see FaultOption.h); --no-retry-sleep drops the retry
// sleeps; --count OP prints, as the only line of standard output, how many
// calls of OP the run made (everything else then goes to standard error).
// Exit 0 when the commit or the rollback went through, 1 when the plan was
// refused or the preparation or commit failed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "Engine/ConflictManager.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Support/FaultLayer.h"
#include "FaultOption.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;
namespace File = Corvalde::File;
using Corvalde::Test::FaultLayer;

const char* const kUsage =
    "plan --root DIR PLANFILE [--dry | --commit | --rollback] [--fail OP:N | --fail-from OP:N] [--fail-path TEXT]"
    " [--no-retry-sleep] [--count OP]";

FILE* gOut = stdout;

struct Written {
    uint32_t pass;
    std::string path;
    std::string text;
};

bool NoSleep(uint32_t) { return true; }

void Print(const Installer::InstallerResult& result)
{
    std::fprintf(gOut, "%d: %s\n", result.code, result.message.c_str());
}

bool PrintAll(const Installer::ResultList& results, std::size_t from = 0)
{
    bool failed = false;
    for (std::size_t i = from; i < results.size(); ++i) {
        Print(results[i]);
        failed = failed || Installer::IsFailure(results[i]);
    }
    return failed;
}

std::string JoinToRoot(const std::string& root, const std::string& path)
{
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return path;
    return root + "\\" + path;
}

Installer::UninstallInfo* ParseUninstall(const std::string& text)
{
    static Installer::UninstallInfo skip(Installer::UninstallInfo::kSkip);
    static Installer::UninstallInfo recursive(Installer::UninstallInfo::kRecursive);
    if (text == "normal") return Installer::UninstallInfo::Normal();
    if (text == "skip") return &skip;
    if (text == "defer") return Installer::UninstallInfo::Defer();
    if (text == "recursive") return &recursive;
    return nullptr;
}

// Registers one line; false for a line that cannot be read.
bool Register(const std::string& root, const std::string& line, std::vector<Written>& written, bool& refused)
{
    std::istringstream words(line);
    std::string command;
    if (!(words >> command)) return true;
    Installer::InstallerState& state = Installer::GetInstallerState();
    Installer::ConflictManager& manager = Installer::GetConflictManager();
    if (command == "pass") {
        ++state.passNumber;
        return true;
    }
    std::string path;
    if (!(words >> path)) return false;
    const Corvalde::STL::String full = Installer::ToInstallerPath(Corvalde::STL::String(JoinToRoot(root, path).c_str()));
    Installer::ConflictResolution resolution;
    Installer::UninstallInfo* uninstall = Installer::UninstallInfo::Normal();
    bool optional = false;
    bool grant = false;
    bool hasText = false;
    std::string text;
    std::string word;
    while (words >> word) {
        if (word.rfind("conflict=", 0) == 0) {
            const Installer::InstallerResult parsed = Installer::ConflictResolution::Parse(resolution, word.c_str() + 9);
            if (parsed.code != 0) Print(parsed);
            refused = refused || Installer::IsFailure(parsed);
        } else if (word == "optional") {
            optional = true;
        } else if (word == "grant") {
            grant = true;
        } else if (word.rfind("uninstall=", 0) == 0) {
            uninstall = ParseUninstall(word.substr(10));
            if (uninstall == nullptr) return false;
        } else if (word.rfind("text=", 0) == 0) {
            hasText = true;
            text = word.substr(5);
        } else {
            return false;
        }
    }
    const uint32_t pass = static_cast<uint32_t>(state.passNumber);
    Installer::InstallerResult result;
    if (command == "file") {
        result = manager.AddFileOptional(pass, full.c_str(), uninstall, resolution, optional);
        if (hasText) written.push_back({pass, full.c_str(), text});
    } else if (command == "folder") {
        result = manager.AddFolderOptional(pass, full.c_str(), uninstall, resolution, optional, grant);
    } else if (command == "delete-file") {
        result = manager.DeleteFile(pass, full.c_str());
    } else if (command == "delete-folder") {
        result = manager.DeleteFolder(pass, full.c_str());
    } else if (command == "empty") {
        bool empty = false;
        result = manager.IsFolderEmptyAfterPass(pass, full.c_str(), empty);
        std::fprintf(gOut, "empty %s=%d\n", path.c_str(), empty ? 1 : 0);
    } else {
        return false;
    }
    Print(result);
    refused = refused || Installer::IsFailure(result);
    return true;
}

// What operations do during execute: fill the working files.
Installer::InstallerResult WriteTexts(const std::vector<Written>& written)
{
    Installer::InstallerResult kept;
    for (const Written& item : written) {
        const Corvalde::STL::String working =
            Installer::GetConflictManager().GetWorkingPath(item.pass, item.path.c_str());
        Installer::InstallerFile file;
        Installer::InstallerResult result = file.Open(working.c_str());
        if (!Installer::IsFailure(result) && !item.text.empty())
            Installer::FoldResult(result, file.Overwrite(static_cast<uint32_t>(item.text.size()), item.text.data()));
        Installer::FoldResult(result, file.Close());
        Installer::FoldResult(kept, result);
    }
    return kept;
}

void PrintLog()
{
    const Corvalde::STL::String text = Installer::GetHtmlInstallLog().GetEntryText();
    std::istringstream lines(std::string(text.c_str()));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::fprintf(gOut, "log: %s\n", line.c_str());
    }
}

int PlanGroup(const Arguments& args)
{
    Options options(args, 0, {"--root", "--fail", "--fail-from", "--fail-path", "--count"},
                    {"--dry", "--commit", "--rollback", "--no-retry-sleep"});
    if (!options.ok() || options.positional().size() != 1 || !options.Has("--root")) return Usage("%s", kUsage);
    const int modes = (options.Has("--dry") ? 1 : 0) + (options.Has("--commit") ? 1 : 0) + (options.Has("--rollback") ? 1 : 0);
    if (modes > 1) return Usage("%s (one of --dry, --commit, --rollback)", kUsage);
    std::ifstream in(options.positional()[0]);
    if (!in) return BadInput("cannot read %s", options.positional()[0].c_str());

    FaultRequest fault;
    std::string faultError;
    if (!ReadFaultRequest(options, fault, faultError)) return Usage("%s (%s)", kUsage, faultError.c_str());
    FaultOperation counted;
    if (options.Has("--count")) {
        if (!FaultOperationNamed(options.Get("--count"), counted))
            return Usage("%s (--count %s)", kUsage, kFaultOperationNames);
        gOut = stderr;
    }
    FaultLayer::Install();
    FaultLayer::Reset();
    if (counted.code != 0 && counted.code != fault.operation.code) WatchCalls(counted);
    ArmFault(fault, FailStyle::kCallAndRetries);

    Installer::ConflictManager& manager = Installer::GetConflictManager();
    if (options.Has("--no-retry-sleep")) manager.SetRetryHooks(&NoSleep, nullptr);
    const std::string root = options.Get("--root");

    std::vector<Written> written;
    bool refused = false;
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        if (!Register(root, line, written, refused)) return BadInput("line %u: cannot read \"%s\"", number, line.c_str());
    }

    int status = kOk;
    Installer::ResultList results;
    if (refused) {
        status = kFailed;
    } else if (options.Has("--dry")) {
        manager.DumpKnownObjects();
    } else {
        const bool prepared = manager.CreateAllObjects(results);
        bool failed = PrintAll(results) || !prepared;
        if (!failed) {
            const Installer::InstallerResult wrote = WriteTexts(written);
            if (wrote.code != 0) Print(wrote);
            failed = Installer::IsFailure(wrote);
        }
        std::size_t shown = results.size();
        if (failed) {
            manager.Rollback(results);
            status = kFailed;
        } else if (options.Has("--rollback")) {
            manager.Rollback(results);
        } else if (manager.ResolveConflicts(results)) {
            PrintAll(results, shown);
            shown = results.size();
            manager.LogNetChanges();
        } else {
            PrintAll(results, shown);
            shown = results.size();
            manager.Rollback(results);
            status = kFailed;
        }
        PrintAll(results, shown);
        PrintLog();
    }
    if (counted.code != 0) std::printf("%u\n", CountedCalls(counted));
    return status;
}

}  // namespace

TOOL_GROUP("plan", "run a file and folder plan through the conflict manager", PlanGroup);

}  // namespace Toolframe
