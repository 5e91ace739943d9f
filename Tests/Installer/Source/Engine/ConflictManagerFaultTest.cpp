// Every changing file-system call of a plan fails in turn, with its retries.
// Whenever the commit did not go through, the tree must be exactly as
// before; when it did, it must be the planned after-state, apart from
// objects whose deletion failed.
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "DiskManifest.h"
#include "Engine/ConflictManager.h"
#include "Engine/StringUtilities.h"
#include "Support/FaultLayer.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Test::FaultLayer;
using Testing::BuildTree;
using Testing::DiskManifest;
using Testing::TempFolder;

// Stands in for the wait between retries, so a call that keeps failing costs no time.
bool NoSleep(uint32_t) { return true; }

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// One registration step: the manager, the root in installer form.
using Step = std::function<InstallerResult(ConflictManager&, const std::string&)>;

// The path and mode are captured by value because the step runs long after this function has
// returned. The full path is built only then, as each run has its own root folder.
Step File(uint32_t pass, std::string path, int32_t mode = ConflictResolution::kReplace)
{
    return [=](ConflictManager& m, const std::string& root) {
        return m.AddFileOptional(pass, (root + "\\" + path).c_str(), UninstallInfo::Normal(),
                                 ConflictResolution{mode, STL::String()}, false);
    };
}
Step Folder(uint32_t pass, std::string path, int32_t mode = ConflictResolution::kOverlayFolders)
{
    return [=](ConflictManager& m, const std::string& root) {
        return m.AddFolderOptional(pass, (root + "\\" + path).c_str(), UninstallInfo::Normal(),
                                   ConflictResolution{mode, STL::String()}, false, false);
    };
}
Step RemoveFolder(uint32_t pass, std::string path)
{
    return [=](ConflictManager& m, const std::string& root) { return m.DeleteFolder(pass, (root + "\\" + path).c_str()); };
}
Step RemoveFile(uint32_t pass, std::string path)
{
    return [=](ConflictManager& m, const std::string& root) { return m.DeleteFile(pass, (root + "\\" + path).c_str()); };
}

// One scenario: the tree to start from, the registrations in order, and the files to fill between
// preparation and commit.
struct Plan {
    const char* name;
    const char* tree;
    std::vector<Step> steps;
    // Files written during execute: pass and path.
    std::vector<std::pair<uint32_t, std::string>> writes;
};

// The plans are chosen so that paths change in different ways: created below folders that are new
// themselves, replaced, deleted, turned from file into folder and back, and changed in two passes,
// where the first pass's working file is superseded by the second's.
std::vector<Plan> Plans()
{
    return {
        {"new files in new folders", "keep/a=1", {File(1, "new\\sub\\x.txt"), File(1, "new\\y.txt"), File(1, "keep\\z.txt")},
         {{1, "new\\sub\\x.txt"}, {1, "new\\y.txt"}, {1, "keep\\z.txt"}}},
        {"replace files", "a.txt=1 d/b.txt=2", {File(1, "a.txt"), File(1, "d\\b.txt")}, {{1, "a.txt"}, {1, "d\\b.txt"}}},
        {"replace a folder", "c/x=1 c/s/y=2", {Folder(1, "c", ConflictResolution::kReplace), File(1, "c\\new.txt")},
         {{1, "c\\new.txt"}}},
        {"delete a folder", "g/a=1 g/h/b=2 k=3", {RemoveFolder(1, "g"), RemoveFile(1, "k")}, {}},
        {"file replaced by a folder", "f=1", {RemoveFile(1, "f"), Folder(1, "f"), File(1, "f\\in.txt")},
         {{1, "f\\in.txt"}}},
        {"folder replaced by a file", "d/a=1", {RemoveFolder(1, "d"), File(1, "d")}, {{1, "d"}}},
        {"two passes over one file", "t.txt=1", {File(1, "t.txt"), File(2, "t.txt")}, {{1, "t.txt"}, {2, "t.txt"}}},
    };
}

struct Operation {
    const char* name;
    uint32_t code;
};
// The calls that change the disk. The name serves only the failure trace; the code selects the
// call in the fault layer.
const Operation kOperations[] = {{"create", File::kOpOpen},
                                 {"mkdir", File::kOpCreateDirectory},
                                 {"move", File::kOpMove},
                                 {"delete", File::kOpDelete},
                                 {"rmdir", File::kOpRemoveDirectory}};

// The manifest without modification times (new files differ from run to run).
std::string WithoutTimes(const std::string& manifest)
{
    std::istringstream lines(manifest);
    std::string line;
    std::string out;
    while (std::getline(lines, line)) {
        // File lines carry the type letter f and end with the time, so cutting at the last blank
        // removes just that. Folder and link lines are left alone.
        const std::size_t f = line.find(" f ");
        if (f != std::string::npos) line = line.substr(0, line.rfind(' '));
        out += line + "\n";
    }
    return out;
}

// Sets allow the comparison below to ask for missing and extra entries separately.
std::set<std::string> Lines(const std::string& text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.insert(line);
    return lines;
}

// The path ends at the first blank, so the plans must not use names with blanks.
std::string PathOf(const std::string& line) { return line.substr(0, line.find(' ')); }

struct Outcome {
    bool prepared = false;
    bool committed = false;
    ResultList results;
};

// Runs the plan once on a fresh tree; with code 0 nothing is failed.
Outcome RunPlan(const Plan& plan, const TempFolder& folder, uint32_t code, uint32_t k)
{
    Outcome outcome;
    ConflictManager manager;
    manager.SetRetryHooks(&NoSleep, nullptr);
    const std::string root = S(ToInstallerPath(STL::String(folder.Path().c_str())));
    FaultLayer::Reset();
    if (code != 0) {
        FaultLayer::FailCall(code, k);
        // Limits the count to opens without the open-existing flag, that is, those that may create
        // a file. CountCalls sets the same filter; if the two differed, k would stand for
        // different calls in each.
        if (code == File::kOpOpen) FaultLayer::MatchMode(code, File::kOpenExisting, 0);
    }
    // Registration may warn, for example about replaced contents, but must not fail even with a
    // fault armed.
    for (const Step& step : plan.steps) EXPECT_LT(step(manager, root).code, kResultError) << plan.name;
    outcome.prepared = manager.CreateAllObjects(outcome.results);
    // A failure in the list counts as not prepared even if the call returned true, so the run goes
    // to the rollback and not to the commit.
    for (const InstallerResult& result : outcome.results) outcome.prepared = outcome.prepared && !IsFailure(result);
    if (outcome.prepared) {
        for (const auto& [pass, path] : plan.writes) {
            // The working name is asked for after the preparation, because the preparation may
            // still change it.
            const std::string working = S(ToPosixPath(manager.GetWorkingPath(pass, (root + "\\" + path).c_str())));
            std::ofstream(working, std::ios::binary | std::ios::trunc) << "new " << path << " " << pass;
        }
        outcome.committed = manager.ResolveConflicts(outcome.results);
    }
    // Also runs after a failed commit: ResolveConflicts takes back its moves, and this removes the
    // working objects that the preparation made. The fault is still armed here, so the rollback
    // has to cope with it too.
    if (!outcome.committed) manager.Rollback(outcome.results);
    // Lifts the fault before the caller reads the tree.
    FaultLayer::Reset();
    return outcome;
}

// How many calls of each changing operation the plan makes without faults.
uint32_t CountCalls(const Plan& plan, const Operation& operation)
{
    TempFolder folder;
    EXPECT_TRUE(BuildTree(folder.Path(), plan.tree));
    ConflictManager manager;
    const std::string root = S(ToInstallerPath(STL::String(folder.Path().c_str())));
    FaultLayer::Reset();
    // Counts the calls without failing one of them, which gives the upper bound for k in the main
    // test.
    FaultLayer::Watch(operation.code);
    if (operation.code == File::kOpOpen) FaultLayer::MatchMode(operation.code, File::kOpenExisting, 0);
    for (const Step& step : plan.steps) step(manager, root);
    ResultList results;
    manager.CreateAllObjects(results);
    manager.ResolveConflicts(results);
    // Read before the reset, which ends the watch.
    const uint32_t count = FaultLayer::Count(operation.code);
    FaultLayer::Reset();
    return count;
}

TEST(EngineConflictManagerFaults, EveryChangingCallFailsInTurn)
{
    Corvalde::Test::FaultScope scope;
    for (const Plan& plan : Plans()) {
        SCOPED_TRACE(plan.name);
        std::string planned;
        {
            TempFolder folder;
            ASSERT_TRUE(BuildTree(folder.Path(), plan.tree));
            // The run without faults supplies the after-state that the faulty runs are measured
            // against.
            const Outcome clean = RunPlan(plan, folder, 0, 0);
            ASSERT_TRUE(clean.committed);
            for (const InstallerResult& result : clean.results) EXPECT_LT(result.code, kResultError) << result.message;
            planned = WithoutTimes(DiskManifest(folder.Path()));
            // A clean commit leaves neither working files nor objects moved aside.
            EXPECT_EQ(planned.find(".temp"), std::string::npos) << planned;
            EXPECT_EQ(planned.find(".Trash"), std::string::npos) << planned;
        }
        uint32_t total = 0;
        for (const Operation& operation : kOperations) {
            const uint32_t calls = CountCalls(plan, operation);
            total += calls;
            // k starts at 1, since 0 as the code, not as k, is what means no fault. A plan that
            // makes three moves is therefore run three times for "move", each time on a new tree.
            for (uint32_t k = 1; k <= calls; ++k) {
                SCOPED_TRACE(std::string(operation.name) + " " + std::to_string(k));
                TempFolder folder;
                ASSERT_TRUE(BuildTree(folder.Path(), plan.tree));
                // Kept with modification times, so that a file which was rewritten with equal
                // contents instead of being left alone would show up.
                const std::string before = DiskManifest(folder.Path());
                const Outcome outcome = RunPlan(plan, folder, operation.code, k);
                const std::string after = DiskManifest(folder.Path());
                if (!outcome.committed) {
                    EXPECT_EQ(after, before);
                    continue;
                }
                // Only a failed deletion can have let a commit through.
                bool deletionFailed = false;
                for (const InstallerResult& result : outcome.results) {
                    if (result.code < kResultError) continue;
                    // The step's name at the end of the message tells a failed deletion from other
                    // errors. Deletions come after the moves, so they are the errors a commit may
                    // survive.
                    EXPECT_NE(result.message.find("(ConflictManager::RemoveObjects)"), STL::String::npos) << result.message;
                    deletionFailed = true;
                }
                EXPECT_TRUE(deletionFailed);
                const std::set<std::string> want = Lines(planned);
                const std::set<std::string> got = Lines(WithoutTimes(after));
                const std::set<std::string> old = Lines(WithoutTimes(before));
                // What was planned must be there in full; the loop after this one judges only what
                // is there in addition.
                for (const std::string& line : want) EXPECT_TRUE(got.count(line) != 0) << "missing " << line;
                for (const std::string& line : got) {
                    if (want.count(line) != 0) continue;
                    // What stayed: an object moved aside, the file of an earlier
                    // pass that a later one replaced, or one that was there before.
                    const std::string path = PathOf(line);
                    const bool kept = path.find(".Trash") != std::string::npos ||
                                      path.find(".temp") != std::string::npos || old.count(line) != 0;
                    EXPECT_TRUE(kept) << "unexpected " << line;
                }
            }
        }
        // If the fault layer saw no calls, the loops above would run zero times and pass without
        // testing anything.
        EXPECT_GT(total, 0u);
    }
}

}  // namespace
}  // namespace Corvalde::Installer
