/*
 * Follows a shortcut operation from its attributes to the link on disk. ConflictCheck finds the
 * target below the folder its origin selects and registers the shortcut's path with the conflict
 * manager. Commit then puts a plain file at that path, and Postflight swaps it for a link. The
 * three steps depend on that order, and the tests also cover the cases where one of them must do
 * nothing. Paths go in with backslashes and are expected back with forward slashes.
 */
#include "Operations/CreateShortcut.h"

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileOperationsTestSupport.h"
#include "Platform/Shortcut.h"

namespace Corvalde::Installer {
namespace {

using Testing::BuildTree;
using Testing::DiskManifest;
using Testing::Make;
using Testing::S;

// Adds to the shared file operation fixture a small tree and the three folders that a shortcut's
// origin can select.
class OperationsCreateShortcut : public Testing::FileOperationsTest {
protected:
    void SetUp() override
    {
        // Each origin has a file that the other two lack at the same relative path: data/game.bin
        // for user, un/u.txt for uninstall and src/s.txt for source. Looking in the wrong folder
        // therefore fails the test. A fatal failure here also keeps the test body from running.
        ASSERT_TRUE(BuildTree(folder.Path(), "data/game.bin=g old.txt=x full/keep.txt=k un/u.txt src/s.txt"));
        InstallerState& state = GetInstallerState();
        // As start-up stores them, without the trailing separator.
        state.installFolder = STL::String(Root().c_str());
        state.uninstallFolder = STL::String(Key("un").c_str());
        // Unlike the two folders above, the source path keeps its trailing separator, so joining
        // has to cope with both forms.
        state.sourcePath = STL::String(Key("src\\").c_str());
    }
    std::string Posix(const std::string& relative) const { return folder.Path() + "/" + relative; }
    // Gives the target of the link at a relative path, or "<no link>" when it cannot be read as
    // one, so that a comparison fails with readable text.
    std::string LinkText(const std::string& relative) const
    {
        char text[PATH_MAX];
        return Platform::ReadShortcut(Posix(relative).c_str(), text, sizeof text) ? text : "<no link>";
    }
};

// Without an origin the shortcut points into the source. A refused origin gives code 3 and leaves
// the earlier choice in place: "uninstall" followed by "User" stays kUninstall.
TEST_F(OperationsCreateShortcut, OriginKeywordsMatchExactlyAndTheRestIsExpanded)
{
    Global::Symbols().Set("Name", "Game");
    // This symbol expands to a valid keyword, so the row with "{Where}" would pass if origins were
    // expanded. Its refusal shows that they are not.
    Global::Symbols().Set("Where", "user");
    struct Case {
        std::initializer_list<const char*> pairs;
        int32_t code;
        int32_t origin;
    };
    const Case kCases[] = {
        {{}, 0, CreateShortcut::kSource},
        {{"origin", "user"}, 0, CreateShortcut::kUser},
        {{"origin", "uninstall"}, 0, CreateShortcut::kUninstall},
        {{"origin", "uninstall", "origin", "source"}, 0, CreateShortcut::kSource},
        {{"origin", "uninstall", "origin", "User"}, 3, CreateShortcut::kUninstall},
        {{"origin", "{Where}"}, 3, CreateShortcut::kSource},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(item.pairs.begin(), item.pairs.end())));
        InstallerResult result;
        auto made = Make<CreateShortcut>(result, item.pairs);
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(made->origin, item.origin);
        if (item.code != 0) {
            // The refused word differs from row to row, so the text on either side of it is
            // compared.
            EXPECT_NE(S(result.message).find("Unrecognized shortcut origin \""), std::string::npos);
            EXPECT_NE(S(result.message).find("\". Call support. (CreateShortcut::SetOrigin)"), std::string::npos);
        }
    }

    InstallerResult result;
    // Path, name and tooltip are expanded. The "2" given for optional shows that the flag is not
    // limited to "1".
    auto made = Make<CreateShortcut>(result, {"path", "data\\{Name}.bin", "shortcut_name", "{Name}", "tooltip",
                                              "Play {Name}", "is_desktop_shortcut", "1", "optional", "2",
                                              "conflict", "replace", "uninstall", "defer"});
    EXPECT_EQ(result.code, kResultSuccess) << S(result.message);
    EXPECT_EQ(S(made->path), "data\\Game.bin");
    EXPECT_EQ(S(made->shortcutName), "Game");
    EXPECT_EQ(S(made->tooltip), "Play Game");
    EXPECT_TRUE(made->isDesktopShortcut);
    EXPECT_TRUE(made->optional);
    EXPECT_EQ(made->conflict.mode, ConflictResolution::kReplace);
    EXPECT_EQ(made->uninstall.type, UninstallInfo::kDefer);

    // An operation without attributes shows the defaults: not optional, not for the desktop, warn
    // on a conflict and uninstall normally.
    made = Make<CreateShortcut>(result, {});
    EXPECT_FALSE(made->isDesktopShortcut);
    EXPECT_FALSE(made->optional);
    EXPECT_EQ(made->conflict.mode, ConflictResolution::kWarn);
    EXPECT_EQ(made->uninstall.type, UninstallInfo::kNormal);
    made = Make<CreateShortcut>(result, {"conflict", "nope"});
    EXPECT_EQ(result.code, kResultError);
    // The uninstall keyword depends on letter case. "defer" was accepted above, while "Defer" is
    // refused and the type stays normal.
    made = Make<CreateShortcut>(result, {"uninstall", "Defer", "is_desktop_shortcut", "0"});
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(made->uninstall.type, UninstallInfo::kNormal);
}

// Validate is tried with incomplete and complete attributes, and the phases that have no work of
// their own must simply succeed.
TEST_F(OperationsCreateShortcut, PhaseSlots)
{
    struct Case {
        std::initializer_list<const char*> pairs;
        int32_t code;
        const char* message;
    };
    // With both path and name missing, the path is reported first. The messages show names with
    // forward slashes, so "Menu\Game" reads "Menu/Game". For the uninstall type, recursive is
    // refused and skip is accepted.
    const Case kCases[] = {
        {{}, 3, "Shortcut source path for \"\" not specified. Call support. (CreateShortcut::Validate)"},
        {{"shortcut_name", "Menu\\Game"}, 3,
         "Shortcut source path for \"Menu/Game\" not specified. Call support. (CreateShortcut::Validate)"},
        {{"path", "data\\game.bin"}, 3,
         "Shortcut path for \"data/game.bin\" not specified. Call support. (CreateShortcut::Validate)"},
        {{"path", "a", "shortcut_name", "b", "uninstall", "recursive"}, 3, nullptr},
        {{"path", "a", "shortcut_name", "b", "uninstall", "skip"}, 0, ""},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(item.pairs.begin(), item.pairs.end())));
        InstallerResult result;
        auto made = Make<CreateShortcut>(result, item.pairs);
        const InstallerResult valid = made->Validate();
        EXPECT_EQ(valid.code, item.code);
        // A null message means that the code alone is compared, as in the row with the recursive
        // type.
        if (item.message != nullptr) {
            EXPECT_EQ(S(valid.message), item.message);
        }
    }
    InstallerResult result;
    auto made = Make<CreateShortcut>(result, {"path", "a", "shortcut_name", "b"});
    EXPECT_EQ(made->CalculateDiskSpaceAndInstallDuration().code, kResultSuccess);
    EXPECT_EQ(made->byteCount, 2048u);
    EXPECT_EQ(made->weight, 32768.0f);
    EXPECT_EQ(made->Preflight().code, kResultSuccess);
    EXPECT_EQ(made->Preload().code, kResultSuccess);
    // Nothing was registered or committed for this operation, so Execute must succeed without
    // relying on either.
    EXPECT_EQ(made->Execute().code, kResultSuccess);
    EXPECT_EQ(made->GetJobSyncFlags(), 2u);
}

// A target may be a file or a folder and may be written in another letter case than on disk. When
// it is found, the shortcut's path is registered.
TEST_F(OperationsCreateShortcut, ConflictCheckRegistersTheShortcutOrNamesTheMissingTarget)
{
    // The message gives the shortcut's full path but just the last part of the target, so
    // "data\nothing.bin" is named as nothing.bin, with or without a trailing separator. The string
    // has to outlive the table, which keeps pointers into it.
    const std::string missing = "Couldn't create shortcut " + Posix("S") + ". File nothing.bin not found.";
    struct Case {
        std::initializer_list<const char*> pairs;
        int32_t code;
        const char* message;  // null: not compared
        bool registered;
    };
    const Case kCases[] = {
        {{"shortcut_name", "S", "origin", "user", "path", "data\\game.bin"}, 0, "", true},
        {{"shortcut_name", "S", "origin", "user", "path", "DATA\\Game.Bin"}, 0, "", true},
        {{"shortcut_name", "S", "origin", "user", "path", "data"}, 0, "", true},
        {{"shortcut_name", "S", "origin", "source", "path", "s.txt"}, 0, "", true},
        {{"shortcut_name", "S", "origin", "uninstall", "path", "u.txt"}, 0, "", true},
        {{"shortcut_name", "S", "origin", "user", "path", "data\\nothing.bin"}, 3, missing.c_str(), false},
        {{"shortcut_name", "S", "origin", "user", "path", "data\\nothing.bin\\"}, 3, missing.c_str(), false},
        // Optional keeps the text and registers nothing.
        {{"shortcut_name", "S", "origin", "user", "path", "data\\nothing.bin", "optional", "1"}, 0, missing.c_str(), false},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(item.pairs.begin(), item.pairs.end())));
        // All rows use the name S, so a registration left from an earlier row would make the
        // refused rows look registered.
        GetConflictManager().Reset();
        InstallerResult result;
        auto made = Make<CreateShortcut>(result, item.pairs);
        ASSERT_EQ(result.code, kResultSuccess);
        const InstallerResult checked = made->ConflictCheck();
        EXPECT_EQ(checked.code, item.code) << S(checked.message);
        if (item.message != nullptr) {
            EXPECT_EQ(S(checked.message), item.message);
        }
        // The type found for the path is 1 once the shortcut has been registered and 0 while
        // nothing has been.
        EXPECT_EQ(TypeAfter("S"), item.registered ? 1u : 0u);
    }
}

// Two refusals that do not come from a target missing on disk: one target is about to be deleted,
// and one shortcut path is already taken by a folder.
TEST_F(OperationsCreateShortcut, RefusalsOfTheSamePassAndOfTheConflictManager)
{
    // The target's deletion was registered earlier in the pass.
    ASSERT_EQ(GetConflictManager().DeleteFile(1, Key("old.txt").c_str()).code, kResultSuccess);
    InstallerResult result;
    // Nothing has been committed, so old.txt is still on disk. The check must go by the registered
    // deletion and report the target as not found.
    auto made = Make<CreateShortcut>(result, {"origin", "user", "path", "old.txt", "shortcut_name", "S"});
    InstallerResult checked = made->ConflictCheck();
    EXPECT_EQ(checked.code, kResultError);
    EXPECT_EQ(S(checked.message), "Couldn't create shortcut " + Posix("S") + ". File old.txt not found.");

    // A folder stands where the shortcut would go.
    made = Make<CreateShortcut>(result, {"origin", "user", "path", "data\\game.bin", "shortcut_name", "full"});
    checked = made->ConflictCheck();
    EXPECT_EQ(checked.code, kResultError);
    EXPECT_NE(S(checked.message).find("(ConflictManager::AddFile)"), std::string::npos) << S(checked.message);
    // The same operation is checked again with just this flag changed. The code turns into
    // success, but the text stays so that the reason is not lost.
    made->optional = true;
    checked = made->ConflictCheck();
    EXPECT_EQ(checked.code, kResultSuccess);
    EXPECT_NE(S(checked.message).find("(ConflictManager::AddFile)"), std::string::npos);
}

// The target is asked for as "DATA\Game.BIN", and the finished link must hold the spelling on
// disk, data/game.bin.
TEST_F(OperationsCreateShortcut, PostflightReplacesThePlaceholderWithALinkInTheRealCase)
{
    InstallerResult result;
    auto made = Make<CreateShortcut>(result, {"origin", "user", "path", "DATA\\Game.BIN", "shortcut_name", "Game"});
    EXPECT_EQ(made->ConflictCheck().code, kResultSuccess);
    Commit();
    // After the commit the path holds an ordinary file. Postflight is what turns it into a link.
    EXPECT_NE(DiskManifest(folder.Path()).find("Game f "), std::string::npos) << DiskManifest(folder.Path());
    const InstallerResult written = made->Postflight();
    // A finished link is reported as a message rather than a plain success, because the result
    // carries a text.
    EXPECT_EQ(written.code, kResultMessage);
    EXPECT_EQ(S(written.message), "Created shortcut " + Posix("Game"));
    EXPECT_EQ(LinkText("Game"), Posix("data/game.bin"));
}

// Four operations run side by side up to one commit, each with its own reason to end without a
// link. Of the four, just the vanished target is worth a warning.
TEST_F(OperationsCreateShortcut, PostflightShortCutsAndWarnings)
{
    InstallerResult result;
    // Optional and never registered: nothing in either phase.
    auto optional = Make<CreateShortcut>(
        result, {"origin", "user", "path", "nothing.bin", "shortcut_name", "Optional", "optional", "1"});
    EXPECT_EQ(optional->ConflictCheck().code, kResultSuccess);
    // A desktop shortcut while the switch is off: skipped in both phases.
    auto desktop = Make<CreateShortcut>(
        result, {"origin", "user", "path", "data\\game.bin", "shortcut_name", "Desk", "is_desktop_shortcut", "1"});
    // The switch stays off until after the postflight checks. It affects the desktop shortcut
    // alone, so the two operations below still register.
    GetInstallerState().shortcutSwitch = 0;
    EXPECT_EQ(desktop->ConflictCheck().code, kResultSuccess);
    EXPECT_EQ(TypeAfter("Desk"), 0u);
    // A target that is gone from the disk by the postflight phase.
    auto vanished = Make<CreateShortcut>(result, {"origin", "user", "path", "old.txt", "shortcut_name", "Old"});
    EXPECT_EQ(vanished->ConflictCheck().code, kResultSuccess);
    // A path that a later pass changes again.
    auto later = Make<CreateShortcut>(result, {"origin", "user", "path", "data\\game.bin", "shortcut_name", "Later"});
    EXPECT_EQ(later->ConflictCheck().code, kResultSuccess);
    // Pass 2 claims the path that the shortcut registered in pass 1, so the state of that path
    // after pass 1 is not final.
    ASSERT_EQ(GetConflictManager().AddFileOptional(2, Key("Later").c_str(), UninstallInfo::Normal(),
                                                   ConflictResolution::Replace(), false).code,
              kResultSuccess);
    Commit();
    // The file is removed after the commit, since ConflictCheck would otherwise have refused the
    // shortcut for lack of a target.
    ASSERT_EQ(std::remove(Posix("old.txt").c_str()), 0);

    // Postflight runs as pass 1, which makes the registration of pass 2 a later change to the path
    // of the shortcut Later.
    GetInstallerState().passNumber = 1;
    EXPECT_EQ(desktop->Postflight().code, kResultSuccess);
    EXPECT_EQ(optional->Postflight().code, kResultSuccess);
    const InstallerResult warned = vanished->Postflight();
    EXPECT_EQ(warned.code, kResultWarning);
    // This warning is the reverse of the one from ConflictCheck: the shortcut appears by its plain
    // name and the target by its full path.
    EXPECT_EQ(S(warned.message), "Couldn't create shortcut Old. File " + Posix("old.txt") +
                                     " not found. Call support. (CreateShortcut::Postflight)");
    EXPECT_EQ(later->Postflight().code, kResultSuccess);
    // Desk and Optional were not registered and must not appear at all. Later and Old were
    // registered before the commit, so for them just a link entry is ruled out.
    const std::string manifest = DiskManifest(folder.Path());
    EXPECT_EQ(manifest.find("Desk"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("Optional"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("Later l"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("Old l"), std::string::npos) << manifest;

    // With the switch on again the desktop shortcut is made like any other.
    GetInstallerState().shortcutSwitch = 1;
    // The operation was created before the switch changed, so this shows that the switch is read
    // when the check runs and not when the attributes are parsed.
    EXPECT_EQ(desktop->ConflictCheck().code, kResultSuccess);
    EXPECT_EQ(TypeAfter("Desk"), 1u);
}

}  // namespace
}  // namespace Corvalde::Installer
