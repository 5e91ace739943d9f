/*
 * Follows the folder operation from its attributes to the folder on disk. Making it reads the
 * attributes, ConflictCheck registers the folder with the conflict manager, and the tests then
 * look at the manager's records or commit them and inspect the result. The other phases just
 * succeed, so most of what matters happens in ConflictCheck, which needs a current pass and takes
 * its refusals from the manager.
 */
#include "Operations/CreateFolder.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "FileOperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::BuildTree;
using Testing::Make;
using Testing::S;

class OperationsCreateFolder : public Testing::FileOperationsTest {};

TEST_F(OperationsCreateFolder, AttributesAreExpandedAndRead)
{
    Global::Symbols().Set("Name", "Saves");
    Global::Symbols().Set("Zero", "0");
    struct Case {
        std::initializer_list<const char*> pairs;
        int32_t code;
        const char* path;
        int32_t mode;
        uint32_t uninstall;
        const char* optionMessage;
        bool grantEveryone;
        bool optional;
    };
    // A refused value gives code 3 and leaves the field as it was, as with "bogus" and the
    // capitalised "Skip". A plain 0 for mode or uninstall is the default, the same as kWarn and
    // kNormal. The flags are read as leading numbers: "yes" gives 0 and so false, " 7x" gives 7
    // and so true, and a repeated attribute overrides the earlier one. A number too large for 32
    // bits still counts as true.
    const Case kCases[] = {
        {{}, 0, "", ConflictResolution::kWarn, UninstallInfo::kNormal, "", true, false},
        {{"path", "{Name}\\Slot"}, 0, "Saves\\Slot", 0, 0, "", true, false},
        {{"conflict", "replace"}, 0, "", ConflictResolution::kReplace, 0, "", true, false},
        {{"conflict", "bogus"}, 3, "", ConflictResolution::kWarn, 0, "", true, false},
        {{"uninstall", "recursive", "option_message", "Keep {Name}?"}, 0, "", 0, UninstallInfo::kRecursive,
         "Keep Saves?", true, false},
        {{"uninstall", "Skip"}, 3, "", 0, UninstallInfo::kNormal, "", true, false},
        {{"grant_everyone", "0"}, 0, "", 0, 0, "", false, false},
        {{"grant_everyone", "{Zero}"}, 0, "", 0, 0, "", false, false},
        {{"grant_everyone", "yes"}, 0, "", 0, 0, "", false, false},
        {{"grant_everyone", "0", "grant_everyone", " 7x"}, 0, "", 0, 0, "", true, false},
        {{"optional", "1"}, 0, "", 0, 0, "", true, true},
        {{"optional", "99999999999"}, 0, "", 0, 0, "", true, true},
        {{"optional", "1", "Optional", "0"}, 3, "", 0, 0, "", true, true},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(item.pairs.begin(), item.pairs.end())));
        InstallerResult result;
        auto made = Make<CreateFolder>(result, item.pairs);
        // Make hands back an object even when an attribute was refused, so its fields can be
        // checked in the error rows as well.
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(result.code, item.code) << S(result.message);
        EXPECT_EQ(S(made->path), item.path);
        EXPECT_EQ(made->conflict.mode, item.mode);
        EXPECT_EQ(made->uninstall.type, item.uninstall);
        EXPECT_EQ(S(made->uninstall.optionMessage), item.optionMessage);
        EXPECT_EQ(made->grantEveryone, item.grantEveryone);
        EXPECT_EQ(made->optional, item.optional);
    }
}

TEST_F(OperationsCreateFolder, PhaseSlots)
{
    InstallerResult result;
    auto made = Make<CreateFolder>(result, {"path", "Saves"});
    EXPECT_EQ(made->Validate().code, kResultSuccess);
    EXPECT_EQ(made->CalculateDiskSpaceAndInstallDuration().code, kResultSuccess);
    EXPECT_EQ(made->weight, 0.0f);
    EXPECT_EQ(made->byteCount, 0u);
    EXPECT_EQ(made->Preflight().code, kResultSuccess);
    EXPECT_EQ(made->Preload().code, kResultSuccess);
    // Runs without a conflict check before it and still succeeds, since creating the folder is not
    // the work of this phase.
    EXPECT_EQ(made->Execute().code, kResultSuccess);
    EXPECT_EQ(made->Postflight().code, kResultSuccess);
    EXPECT_EQ(made->GetJobSyncFlags(), 2u);
    // Only a recursively removed folder carries a question.
    made = Make<CreateFolder>(result, {"option_message", "Keep?"});
    // The question is set but the uninstall type is still the default, so Validate refuses the
    // pair.
    EXPECT_EQ(made->Validate().code, kResultError);
    made = Make<CreateFolder>(result, {"option_message", "Keep?", "uninstall", "recursive"});
    EXPECT_EQ(made->Validate().code, kResultSuccess);
}

TEST_F(OperationsCreateFolder, ConflictCheckRegistersTheFolderWithItsRecord)
{
    InstallerResult result;
    auto made = Make<CreateFolder>(result, {"path", "Saves\\Slot1", "grant_everyone", "0", "uninstall", "skip"});
    EXPECT_EQ(made->ConflictCheck().code, kResultSuccess);
    EXPECT_EQ(TypeAfter("Saves\\Slot1"), 2u);
    // The map is a copy held in a local, and object below refers into it, so it has to stay alive
    // for the checks that follow.
    const ConflictManager::ObjectMap objects = GetConflictManager().GetObjectsCopy();
    const KnownObject& object = objects.at(STL::String(Key("Saves\\Slot1").c_str()));
    EXPECT_EQ(object.records[1].state, folderWillBeCreated);
    // The record holds the address of the operation's own uninstall field, not a copy of it, so it
    // may be followed only while the operation lives.
    EXPECT_EQ(object.records[1].uninstall, &made->uninstall);
    EXPECT_FALSE(object.grantEveryone);
    EXPECT_FALSE(object.optional);

    // An empty path names the target folder itself, which is already
    // there: the default conflict resolution warns.
    made = Make<CreateFolder>(result, {});
    EXPECT_EQ(made->ConflictCheck().code, kResultWarning);
    EXPECT_EQ(GetConflictManager().GetObjectsCopy().at(STL::String(Root().c_str())).records[1].state, folderIsHere);
}

TEST_F(OperationsCreateFolder, RefusalsComeFromTheConflictManagerAndOptionalKeepsTheirText)
{
    // A file already stands where the folder should go, which the manager refuses.
    ASSERT_TRUE(BuildTree(folder.Path(), "Saves=file"));
    InstallerResult result;
    auto made = Make<CreateFolder>(result, {"path", "Saves"});
    const InstallerResult refused = made->ConflictCheck();
    EXPECT_EQ(refused.code, kResultError);
    EXPECT_FALSE(refused.message.empty());

    GetConflictManager().Reset();
    made = Make<CreateFolder>(result, {"path", "Saves", "optional", "1"});
    const InstallerResult optional = made->ConflictCheck();
    EXPECT_EQ(optional.code, kResultSuccess);
    // The optional folder turns the error into success but keeps its text, so the reason is not
    // lost.
    EXPECT_EQ(S(optional.message), S(refused.message));

    // Outside a pass: refused in the conflict check, not in validation.
    GetConflictManager().Reset();
    // Pass 0 means that no pass has been opened.
    GetInstallerState().passNumber = 0;
    made = Make<CreateFolder>(result, {"path", "Logs"});
    EXPECT_EQ(made->Validate().code, kResultSuccess);
    const InstallerResult outside = made->ConflictCheck();
    EXPECT_EQ(outside.code, kResultError);
    EXPECT_EQ(S(outside.message),
              "File operations must be wrapped inside a <pass> block. (ConflictManager::AddFolder)");
}

TEST_F(OperationsCreateFolder, NothingIsMadeWritableByOthers)
{
    // The mask applies to the whole process, so it is fixed for a known result and put back right
    // after the commit, before an assertion can leave the test early.
    const mode_t saved = ::umask(022);
    InstallerResult result;
    // The backslash separates two levels. Neither exists yet, so the parent Logs has to be created
    // along with Deep.
    auto made = Make<CreateFolder>(result, {"path", "Logs\\Deep", "grant_everyone", "1"});
    EXPECT_EQ(made->ConflictCheck().code, kResultSuccess);
    Commit();
    ::umask(saved);
    for (const char* relative : {"/Logs", "/Logs/Deep"}) {
        // lstat does not follow links, so a symbolic link in place of the folder would fail the
        // directory check.
        struct stat info {};
        ASSERT_EQ(::lstat((folder.Path() + relative).c_str(), &info), 0) << relative;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // Mode 0777 under a mask of 022 leaves 0755: others can read and enter the folder but not
        // write to it, even with grant_everyone set.
        EXPECT_EQ(info.st_mode & 0777, 0755u) << relative;
    }
}

}  // namespace
}  // namespace Corvalde::Installer
