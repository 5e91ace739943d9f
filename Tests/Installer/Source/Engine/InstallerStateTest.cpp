/*
 * Checks how the installer state keeps archives, the repack target and script settings, mostly on
 * local InstallerState objects whose public fields the tests set and read directly. Archives go
 * onto a stack per channel or onto a common list; a cached view joins one channel with that list,
 * while popping picks the newest entry by priority across the channels. The Open helper raises
 * archivePriority before its push, so a later entry outranks an earlier one. Destroying a state
 * resets it and closes what it still holds, so some tests clear entries with unopened handles
 * first.
 */
#include "Engine/InstallerState.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Debug.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerData.h"
#include "Engine/SymbolTable.h"
#include "Quarry/QFile.h"
#include "TempFolder.h"
#include "TestArchive.h"

// POSIX leaves it to the program to declare environ; RunProgram hands it on so the child gets this
// process's environment.
extern char** environ;

namespace Corvalde::Installer {
namespace {

using Testing::BuildTestArchive;
using Testing::TempFolder;

// Built from data and size rather than as a C string, so an embedded null would not cut the text
// short in a comparison.
std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// Runs a program found through PATH and waits for it. True only if it started, exited normally and
// returned 0; death by a signal counts as failure. The arguments are taken by value because the
// spawn call wants pointers to mutable characters.
bool RunProgram(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // The spawn call finds the end of the argument list by this null pointer. The other pointers
    // refer into the strings of the parameter, which must stay unchanged until the call has
    // returned.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // Waiting also reaps the child, so no zombie process stays behind.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opens one file twice to get two separate handles, pushes both on the common list and pops the
// list in one call. The display name serves as the probe for closing: it is the path while the
// handle is open and "<unknown>" afterwards.
TEST(EngineState, CommonArchivesCloseNewestFirst)
{
    TempFolder folder;
    ASSERT_EQ(mkdir(folder.File("src").c_str(), 0700), 0);
    folder.Write("src/a.txt", "alpha");
    const std::string archivePath = folder.File("a.qpk");
    ASSERT_TRUE(RunProgram({"python3", QPKREF_SCRIPT, "mk", "--from", folder.File("src"), archivePath}));
    Quarry::Archive* first = nullptr;
    Quarry::Archive* second = nullptr;
    ASSERT_TRUE(QFileOpenArchive(archivePath.c_str(), 0, 0, &first));
    ASSERT_TRUE(QFileOpenArchive(archivePath.c_str(), 0, 0, &second));
    EXPECT_EQ(S(GetArchiveDisplayName(first)), archivePath);
    EXPECT_EQ(S(GetArchiveDisplayName(nullptr)), "<any>");

    InstallerState state;
    // Cleared by hand so that the next check can only pass if the push itself marks the view as
    // outdated.
    state.archiveViewDirty = false;
    state.PushCommonArchive(first);
    EXPECT_TRUE(state.archiveViewDirty);
    state.PushCommonArchive(second);
    ASSERT_EQ(state.commonArchives.size(), 2u);
    // Common entries carry the largest 32-bit priority instead of a number from the
    // archivePriority counter.
    EXPECT_EQ(state.commonArchives[1].priority, 0xFFFFFFFFu);
    const InstallerResult popped = state.PopCommonArchives();
    EXPECT_EQ(popped.code, 0) << S(popped.message);
    EXPECT_TRUE(state.commonArchives.empty());
    EXPECT_EQ(S(GetArchiveDisplayName(first)), "<unknown>");  // closed
}

// PopCommonArchives starts at the newest entry and stops at the first close that fails. The failed
// entry is removed all the same: of A and B, B is tried and dropped, and A stays in the list
// untouched.
TEST(EngineState, AFailedCloseLeavesTheOlderEntries)
{
    // Handles of archives that are not open: the close fails.
    auto* notOpenA = reinterpret_cast<Quarry::Archive*>(uintptr_t{0x1000});
    auto* notOpenB = reinterpret_cast<Quarry::Archive*>(uintptr_t{0x2000});
    InstallerState state;
    state.PushCommonArchive(notOpenA);
    state.PushCommonArchive(notOpenB);
    const InstallerResult result = state.PopCommonArchives();
    EXPECT_EQ(result.code, 3);
    EXPECT_NE(S(result.message).find("(InstallerState::PopArchive)"), std::string::npos);
    EXPECT_NE(S(result.message).find("<unknown>"), std::string::npos);
    ASSERT_EQ(state.commonArchives.size(), 1u);
    EXPECT_EQ(state.commonArchives[0].archive, notOpenA);
}


// Stand-in handles: archives never opened. The view and stack tests only
// compare them; a close of one fails as a close of a stale handle does.
Quarry::Archive* Fake(uintptr_t n) { return reinterpret_cast<Quarry::Archive*>(n * 0x1000); }

// Pushes as the open-archive operation does: priority first, then push.
void Open(InstallerState& state, int32_t channel, Quarry::Archive* archive)
{
    ++state.archivePriority;
    state.PushArchive(channel, archive);
}

// A repack target that counts its releases and returns a preset result. It deletes itself on
// release, so it must be created with new, and the counter it points to must outlive it.
class CountingTarget : public RepackTarget {
public:
    CountingTarget(int* releases, InstallerResult result)
        : RepackTarget(ConflictResolution{}, nullptr), releases_(releases), result_(std::move(result))
    {
    }
    InstallerResult ConflictCheckFile(const char*) override { return {}; }
    InstallerResult ConflictCheckTarget() override { return {}; }
    OpenResult Open(const char*, const char*, uint32_t, const char*, uint32_t) override { return {}; }
    InstallerResult Write(QFileHandle*, const void*, uint32_t) override { return {}; }
    InstallerResult Close(QFileHandle*) override { return {}; }
    InstallerResult Abort(QFileHandle*) override { return {}; }
    InstallerResult PreflightFile(const char*) override { return {}; }
    InstallerResult PostflightFile(const char*) override { return {}; }
    float GetDurationFactor() override { return 1.0f; }
    float GetDiskSpaceFactor() override { return 1.0f; }
    InstallerResult ReleaseTarget() override
    {
        ++*releases_;
        // Copied to a local first, because the member is gone once the object has deleted itself.
        InstallerResult result = result_;
        delete this;
        return result;
    }

private:
    int* releases_;
    InstallerResult result_;
};

// The hook's parameters carry no context of the caller's, so the count has to live in a global; a
// test sets it to zero before installing the hook.
int gAssertions = 0;
void CountAssertion(const char*, const char*, const char*, int32_t) { ++gAssertions; }

// Entries are added straight to a stack, which leaves the dirty flag alone. Such an entry shows up
// in the view only after something else has caused a rebuild, so the size of the view tells
// whether it came from the cache.
TEST(EngineInstallerState, ArchiveViewIsCachedUntilItsChannelOrTheCommonListChanges)
{
    InstallerState state;
    state.PushCommonArchive(nullptr);
    // Nothing on channel 2: the view is the common entry alone.
    ASSERT_EQ(state.GetArchiveView(2).size(), 1u);
    EXPECT_EQ(state.GetArchiveView(2)[0], &state.commonArchives[0]);
    EXPECT_EQ(state.archiveViewChannel, 2);

    Open(state, 2, Fake(1));
    // The view holds pointers to the stack's entries. Room for eight keeps the direct push_back
    // calls below from reallocating the stack and leaving those pointers dangling.
    state.archiveStacks[2].reserve(8);
    const ArchiveView& view = state.GetArchiveView(2);
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view[0]->archive, Fake(1));  // the channel first, then the common list
    EXPECT_EQ(view[1], &state.commonArchives[0]);

    // A change behind the state's back shows whether the view is rebuilt.
    state.archiveStacks[2].push_back(ArchiveStackEntry{Fake(9), 1});
    // Still 2: the cached view does not know of the entry just added.
    EXPECT_EQ(state.GetArchiveView(2).size(), 2u);
    Open(state, 5, Fake(2));
    EXPECT_EQ(state.GetArchiveView(2).size(), 2u) << "a push on another channel rebuilds nothing";
    Open(state, 2, Fake(3));
    // Rebuilt: channel 2 now holds Fake(1), Fake(9) and Fake(3), and the common entry makes four.
    EXPECT_EQ(state.GetArchiveView(2).size(), 4u);
    state.archiveStacks[2].push_back(ArchiveStackEntry{Fake(9), 1});
    state.PushCommonArchive(nullptr);
    // A common push outdates the view whatever its channel: four entries on channel 2 plus two
    // common ones give six.
    EXPECT_EQ(state.GetArchiveView(2).size(), 6u);

    // Another channel, then a pop from the cached channel.
    ASSERT_EQ(state.GetArchiveView(5).size(), 3u);
    EXPECT_EQ(state.GetArchiveView(5)[0]->archive, Fake(2));
    // Priority 20000 outranks the entries that came through Open, which are numbered just above
    // 6000, so the next pop is sure to take this one from the cached channel.
    state.archiveStacks[5].push_back(ArchiveStackEntry{nullptr, 20000});
    ASSERT_EQ(state.PopArchive().code, 0);  // that entry: nothing to close
    EXPECT_TRUE(state.archiveViewDirty);
    EXPECT_EQ(state.GetArchiveView(5).size(), 3u);
    // The handles left here were never opened; emptying the stacks keeps the state's destructor
    // from trying to close them.
    for (ArchiveStack& stack : state.archiveStacks) stack.clear();
}

// Four opens alternate between channels 0 and 3 and get priorities 6001 to 6004. The null archives
// leave nothing to close, so only the choice of entry matters.
TEST(EngineInstallerState, PopArchiveTakesTheNewestOverAllChannels)
{
    InstallerState state;
    Open(state, 0, nullptr);
    Open(state, 3, nullptr);
    Open(state, 0, nullptr);
    Open(state, 3, nullptr);
    ASSERT_EQ(state.GetLatestArchiveEntry(), &state.archiveStacks[3][1]);
    EXPECT_EQ(state.GetLatestArchiveEntry()->priority, 6004u);
    // Channel 0 holds 6001 and 6003, channel 3 holds 6002 and 6004. Popping 6004 leaves sizes 2
    // and 1, then 6003 leaves 1 and 1, 6002 leaves 1 and 0, and 6001 empties both.
    const std::vector<std::pair<size_t, size_t>> sizesAfterEachPop = {{2, 1}, {1, 1}, {1, 0}, {0, 0}};
    for (const auto& [channel0, channel3] : sizesAfterEachPop) {
        const InstallerResult result = state.PopArchive();
        EXPECT_EQ(result.code, 0);
        EXPECT_TRUE(result.message.empty());
        EXPECT_EQ(state.archiveStacks[0].size(), channel0);
        EXPECT_EQ(state.archiveStacks[3].size(), channel3);
    }

    // Equal priorities: the lower channel. Priority 0 is never chosen.
    state.archiveStacks[6].push_back(ArchiveStackEntry{Fake(6), 7000});
    state.archiveStacks[1].push_back(ArchiveStackEntry{Fake(1), 7000});
    state.archiveStacks[4].push_back(ArchiveStackEntry{Fake(4), 0});
    EXPECT_EQ(state.GetLatestArchiveEntry()->archive, Fake(1));
    state.archiveStacks[1].clear();
    state.archiveStacks[6].clear();
    // Only the entry with priority 0 on channel 4 is left, and the search reports no entry at all.
    EXPECT_EQ(state.GetLatestArchiveEntry(), nullptr);
    state.archiveStacks[4].clear();

    // Every stack empty: an error, and nothing changes.
    state.PushCommonArchive(nullptr);
    // Building the view clears the dirty flag, so the check below can tell that the refused pop
    // did not set it.
    state.GetArchiveView(0);
    const InstallerResult unbalanced = state.PopArchive();
    EXPECT_EQ(unbalanced.code, 3);
    EXPECT_EQ(S(unbalanced.message), "Archive stack is unbalanced. (InstallerState::PopArchive)");
    EXPECT_FALSE(state.archiveViewDirty);
    EXPECT_EQ(state.commonArchives.size(), 1u);
}

TEST(EngineInstallerState, PopArchiveClosesTheArchiveAndNamesItWhenTheCloseFails)
{
    TempFolder folder;
    const std::string path = folder.File("disc1.qpk");
    ASSERT_TRUE(BuildTestArchive(path, {{"Data\\a.txt", "alpha"}}));
    // The error text is put together from these two localized strings, and the table is global.
    // The test fills in its own wording and resets the table at the end, so that later tests do
    // not find it.
    SymbolTable& localization = Global::InstallerLocalization();
    localization.Set("Error%dClosing%s", "Error %d closing \"%s\".");
    localization.Set("ContactTechSupport", "Please contact support.");

    InstallerState state;
    Quarry::Archive* archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 6001, 0, &archive));
    Open(state, 1, archive);
    EXPECT_EQ(state.PopArchive().code, 0);
    EXPECT_EQ(S(GetArchiveDisplayName(archive)), "<unknown>") << "closed";

    // A view keeps its parent alive after the parent's handle is closed; a
    // second close of that handle fails while the name is still known.
    Quarry::Archive* parent = nullptr;
    Quarry::Archive* view = nullptr;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 6001, 0, &parent));
    ASSERT_TRUE(QFileOpenArchiveView(parent, "Data", 6001, &view));
    // The parent handle is closed before it goes onto the stack, so the pop that reaches it must
    // fail.
    ASSERT_TRUE(QFileCloseArchive(parent));
    Open(state, 4, parent);
    // Opened after the parent entry and so popped before it, although both are on the same
    // channel.
    Open(state, 4, nullptr);
    EXPECT_EQ(state.PopArchive().code, 0) << "a null entry closes nothing";
    const InstallerResult result = state.PopArchive();
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Error 6 closing \"" + path +
                                     "\". Please contact support. (InstallerState::PopArchive)");
    EXPECT_TRUE(state.archiveStacks[4].empty()) << "the entry is gone either way";
    // The view is a handle of its own and still closes successfully after both closes of its
    // parent.
    EXPECT_TRUE(QFileCloseArchive(view));
    localization.Reset();
}

// Fills fields of three lifetimes and then resets in two steps. ResetScriptState clears what
// belongs to a phase: channel stacks, repack target, disc data, paths, pass number and priority
// counter. Reset also clears what belongs to the run, such as common archives, folders and
// uninstall entries. The last group survives both.
TEST(EngineInstallerState, ResetScriptStateEndsThePhaseAndResetTheRun)
{
    InstallerState state;
    int releases = 0;
    Open(state, 0, nullptr);
    Open(state, 7, nullptr);
    Open(state, 7, nullptr);
    state.PushCommonArchive(nullptr);
    state.SetRepackTarget(new CountingTarget(&releases, {}));
    state.SetCurrentDisc("check.txt", "Disc 2", "VANTOR2");
    EXPECT_EQ(S(state.discCheckFile) + "|" + S(state.discTitle) + "|" + S(state.discName), "check.txt|Disc 2|VANTOR2");
    state.sourcePath = "/src/";
    state.basePath = "base\\";
    state.targetPath = "/dst/";
    state.passNumber = 3;
    state.installFolder = "/games/Vantor/";
    state.uninstallFolder = "/games/Vantor/Uninstall/";
    state.shortcutSwitch = 0;
    state.uninstallEntries.push_back("<uninstall_add_remove_programs product=\"Vantor\" />");
    // Entered twice and never left, so Reset has to end the nonfatal mode however often it was
    // entered.
    state.EnterNonfatal();
    state.EnterNonfatal();
    state.consumedDiskSpace = 4096;
    state.repackBackupPath = "/games/Vantor/Data.qpk.writeCacheBackup";
    state.restartMode = 2;
    state.currentPatchText = "1.2.0";
    state.gamesExplorerText = "{guid}";
    state.SetLaunchOnShutdownCommand("Vantor.app");
    state.sizeLimitForJob = 1024;
    state.fileAssociationExtension = ".vsav";
    state.statusQueue.Push({2, STL::String("kept")});

    state.ResetScriptState();
    for (const ArchiveStack& stack : state.archiveStacks) EXPECT_TRUE(stack.empty());
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(state.GetRepackTarget(), nullptr);
    EXPECT_TRUE(state.discCheckFile.empty() && state.discTitle.empty() && state.discName.empty());
    EXPECT_TRUE(state.sourcePath.empty() && state.basePath.empty() && state.targetPath.empty());
    EXPECT_EQ(state.passNumber, 0);
    // The first three opens used 6001 to 6003; without the counter's return to 6000 this one would
    // get 6004.
    Open(state, 0, nullptr);
    EXPECT_EQ(state.archiveStacks[0][0].priority, 6001u) << "the next phase opens from 6001 again";
    // The run part stays.
    EXPECT_EQ(state.commonArchives.size(), 1u);
    EXPECT_EQ(S(state.installFolder), "/games/Vantor/");
    EXPECT_EQ(state.shortcutSwitch, 0);
    EXPECT_EQ(state.uninstallEntries.size(), 1u);
    EXPECT_TRUE(state.IsNonfatal());
    EXPECT_EQ(state.consumedDiskSpace, 4096u);

    state.Reset();
    EXPECT_TRUE(state.archiveStacks[0].empty());
    EXPECT_TRUE(state.commonArchives.empty());
    EXPECT_TRUE(state.installFolder.empty() && state.uninstallFolder.empty());
    // Back to its initial value, which is 1 and not 0.
    EXPECT_EQ(state.shortcutSwitch, 1);
    EXPECT_TRUE(state.uninstallEntries.empty());
    EXPECT_FALSE(state.IsNonfatal());
    EXPECT_EQ(state.consumedDiskSpace, 0u);
    EXPECT_EQ(state.archivePriority, 6000u);
    // What belongs to the process rather than to one installation.
    EXPECT_EQ(S(state.repackBackupPath), "/games/Vantor/Data.qpk.writeCacheBackup");
    EXPECT_EQ(state.restartMode, 2);
    EXPECT_EQ(S(state.currentPatchText), "1.2.0");
    EXPECT_EQ(S(state.gamesExplorerText), "{guid}");
    EXPECT_EQ(S(state.launchOnShutdownCommand), "Vantor.app");
    EXPECT_EQ(state.sizeLimitForJob, 1024u);
    EXPECT_EQ(S(state.fileAssociationExtension), ".vsav");
    InstallerStatus status;
    // The status queued before both resets can still be taken out.
    EXPECT_TRUE(state.statusQueue.TryPop(status));
}

// Unlike PopCommonArchives, which gives up at the first failed close, Reset has to empty the
// stacks and the common list even though none of these four handles can be closed.
TEST(EngineInstallerState, ResetsGoOnPastFailedCloses)
{
    InstallerState state;
    Open(state, 2, Fake(1));
    Open(state, 6, Fake(2));
    state.PushCommonArchive(Fake(3));
    state.PushCommonArchive(Fake(4));
    state.Reset();
    EXPECT_TRUE(state.archiveStacks[2].empty());
    EXPECT_TRUE(state.archiveStacks[6].empty());
    EXPECT_TRUE(state.commonArchives.empty());
}

// The state holds one target pointer. Releasing passes on the target's own result and clears the
// pointer, so a second release, or the one in ResetScriptState, finds nothing and the count stays
// at 1.
TEST(EngineInstallerState, TheRepackTargetIsReleasedOnceAndItsResultPassedOn)
{
    InstallerState state;
    EXPECT_EQ(state.ReleaseRepackTarget().code, 0) << "no target: nothing to release";

    int releases = 0;
    int earlierReleases = 0;
    auto* earlier = new CountingTarget(&earlierReleases, {});
    state.SetRepackTarget(earlier);
    state.SetRepackTarget(new CountingTarget(&releases, {2, STL::String("closed with a warning")}));
    EXPECT_EQ(earlierReleases, 0) << "replacing a target does not release it";
    const InstallerResult result = state.ReleaseRepackTarget();
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(S(result.message), "closed with a warning");
    EXPECT_EQ(state.GetRepackTarget(), nullptr);
    EXPECT_EQ(state.ReleaseRepackTarget().code, 0);
    state.ResetScriptState();
    EXPECT_EQ(releases, 1);
    // The state forgot this target when it was replaced, so the test must release it itself or it
    // would leak.
    earlier->ReleaseTarget();
}

// Backslashes become slashes while spaces stay as they are; a null command clears the stored one.
TEST(EngineInstallerState, LaunchOnShutdownCommandIsStoredWithSlashes)
{
    InstallerState state;
    state.SetLaunchOnShutdownCommand("\\Applications\\Vantor II.app\\Contents\\MacOS\\Vantor II");
    EXPECT_EQ(S(state.launchOnShutdownCommand), "/Applications/Vantor II.app/Contents/MacOS/Vantor II");
    state.SetLaunchOnShutdownCommand(nullptr);
    EXPECT_TRUE(state.launchOnShutdownCommand.empty());
}

TEST(EngineInstallerState, ChannelsOutsideZeroToSevenAreRefused)
{
    InstallerState state;
    Open(state, 0, Fake(1));
    state.PushCommonArchive(Fake(2));
    // Caches the view of channel 0 and clears the dirty flag, which gives the refused calls below
    // something they could disturb.
    ASSERT_EQ(state.GetArchiveView(0).size(), 2u);
    gAssertions = 0;
    // The counting hook just returns, so execution goes on past the assertion and the refusal
    // itself can be checked. The previous hook is put back right after the loop.
    const Debug::AssertHook previous = Debug::SetAssertHook(CountAssertion);
    for (const int32_t channel : {8, -1, 1000}) {
        state.PushArchive(channel, Fake(3));
        EXPECT_TRUE(state.GetArchiveView(channel).empty()) << channel;
    }
    Debug::SetAssertHook(previous);
    // Three channels with one assertion each from PushArchive and GetArchiveView make six.
    EXPECT_EQ(gAssertions, 6);
    size_t entries = 0;
    for (const ArchiveStack& stack : state.archiveStacks) entries += stack.size();
    // Only the entry opened on channel 0 before the loop.
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(state.archiveViewDirty);
    EXPECT_EQ(state.archiveView.size(), 2u) << "the cached view is left alone";
    state.archiveStacks[0].clear();
    state.commonArchives.clear();
}

TEST(EngineInstallerState, DestructionResetsTheStateFirst)
{
    TempFolder folder;
    const std::string path = folder.File("a.qpk");
    ASSERT_TRUE(BuildTestArchive(path, {{"a.txt", "alpha"}}));
    Quarry::Archive* channelArchive = nullptr;
    Quarry::Archive* commonArchive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 6001, 0, &channelArchive));
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 6001, 0, &commonArchive));
    // Declared outside the inner block because the target writes to it while the state is being
    // destroyed.
    int releases = 0;
    {
        InstallerState state;
        Open(state, 3, channelArchive);
        state.PushCommonArchive(commonArchive);
        state.SetRepackTarget(new CountingTarget(&releases, {}));
    }
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(S(GetArchiveDisplayName(channelArchive)), "<unknown>");
    EXPECT_EQ(S(GetArchiveDisplayName(commonArchive)), "<unknown>");
}

// The other tests here build their own InstallerState and leave the global one alone. A write to
// restartMode or sizeLimitForJob elsewhere in the process would show up here, since Reset does not
// restore those two.
TEST(EngineInstallerState, TheGlobalStateStartsWithItsInitialValues)
{
    InstallerState& state = GetInstallerState();
    EXPECT_EQ(&state, &GetInstallerState());
    EXPECT_EQ(&state.GetJobController(), &state.jobController);
    EXPECT_EQ(state.shortcutSwitch, 1);
    EXPECT_EQ(state.sizeLimitForJob, 20971520u);
    EXPECT_EQ(state.restartMode, 0);
    EXPECT_EQ(state.GetRepackTarget(), nullptr);
    EXPECT_EQ(state.archiveViewChannel, 0);
    EXPECT_FALSE(state.IsNonfatal());
}

}  // namespace
}  // namespace Corvalde::Installer
