/*
 * Tests the update of an existing uninstall record with the changes of the current run. The first
 * fixture drives the UninstallXMLUpdater alone: it parses the old document, drops removed entries,
 * keeps the rest and then writes a new file with the created entries that were not yet listed. The
 * second runs the whole UpdateUninstallData operation through the conflict manager, in the order
 * conflict check, object creation, execute, then commit or rollback. Both depend on global product
 * data, and the second also on the installer state, so the fixtures reset these around a test.
 */
#include "Operations/UpdateUninstallData.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Support/FaultLayer.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Test::FaultLayer;
using Test::FaultScope;
using Testing::TempFolder;

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// Handed to the conflict manager as a retry hook in place of a real wait, so retries cost the
// tests no time.
bool NoSleep(uint32_t) { return true; }

class OperationsUninstallXMLUpdater : public testing::Test {
protected:
    OperationsUninstallXMLUpdater()
    {
        // The root element takes its product attribute from this entry, whatever name the old
        // document carried.
        Global::InstallerProductData().Clear();
        Global::InstallerProductData().Set("ProductName", "Game 2");
    }
    ~OperationsUninstallXMLUpdater() override { Global::InstallerProductData().Clear(); }

    // The updater's output for an old document; the result of the parse.
    std::string Update(UninstallXMLUpdater& updater, const std::string& old, InstallerResult* parsed = nullptr)
    {
        // The old document has to be parsed before Create, because the output depends on what was
        // found in it. The result is handed out instead of checked, so a caller can examine it.
        const InstallerResult result = updater.LoadXMLFromMemory(old.data(), static_cast<uint32_t>(old.size()));
        if (parsed != nullptr) *parsed = result;
        const std::string out = folder.File("new.xml");
        EXPECT_EQ(updater.Create(out.c_str()).code, 0);
        // Close comes before the file is read back, since the root's end tag and the new entries
        // must be in it.
        EXPECT_EQ(updater.Close().code, 0);
        return TempFolder::Read(out);
    }

    TempFolder folder;
    // The maps of the updaters point at this object. As a fixture member it outlives the updaters,
    // which are locals of the test bodies.
    UninstallInfo normal;
};

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// A root written as an empty element must be opened up to take the new entries. The order is
// files, then folders, then the end tag.
TEST_F(OperationsUninstallXMLUpdater, AnEmptyRootGetsTheNewEntriesAndTheProductName)
{
    UninstallXMLUpdater updater;
    updater.createdFiles.emplace("\\t\\new.txt", &normal);
    updater.createdFolders.emplace("\\t\\New", &normal);
    EXPECT_EQ(Update(updater, "<uninstall product=\"Old &amp; Co\"/>"),
              std::string(kDeclaration) +
                  "<uninstall product=\"Game 2\">\r\n"
                  "<uninstall_file path=\"/t/new.txt\"  />\r\n"
                  "<uninstall_folder path=\"/t/New\"  />\r\n"
                  "</uninstall>");
}

TEST_F(OperationsUninstallXMLUpdater, RemovedEntriesGoListedOnesStayOnceAndOtherElementsAreKept)
{
    UninstallXMLUpdater updater;
    // Removed paths match regardless of case and separator: "\T\GAME.LNK" removes the entry for
    // "/t/Game.lnk".
    updater.removedFiles.emplace("\\T\\GAME.LNK");
    updater.removedFolders.emplace("\\t\\old");
    updater.createdFolders.emplace("\\T\\Mods", &normal);  // listed as MODS already
    updater.createdFolders.emplace("\\t\\New", &normal);
    updater.createdFiles.emplace("\\t\\a.txt", &normal);
    // The entry for Old has a child element, which must vanish together with it. The comment
    // before the root is not carried over, and the declaration is written anew.
    const std::string old =
        "<?xml version=\"1.0\"?>\r\n"
        "<!-- not kept -->\r\n"
        "<uninstall product=\"x\">\r\n"
        "<localization>\r\n"
        "Key                 A &amp; B\r\n"
        "</localization>\r\n"
        "<uninstall_file path=\"/t/Game.lnk\"  optional=\"1\" />\r\n"
        "<uninstall_folder path=\"/t/Old\" type=\"recursive\" option_message=\"&quot;q&quot;\"><x/></uninstall_folder>\r\n"
        "<uninstall_folder path=\"/t/MODS\"  />\r\n"
        "<remove_registry_key key=\"Game &amp; Co\" value=\"Path\" flags=\"1\" />\r\n"
        "<note kind=\"a&amp;b\">text &lt;here&gt;</note>\r\n"
        "</uninstall>\r\n";
    InstallerResult parsed;
    const std::string updated = Update(updater, old, &parsed);
    // The two empty lines expected below are the line ends that followed the dropped entries. A
    // kept entry is written again with a single space before "/>", while an appended one has the
    // two spaces of the line builder.
    EXPECT_EQ(parsed.code, 0);
    // Line ends inside come as the reader delivers them.
    EXPECT_EQ(updated, std::string(kDeclaration) +
                           "<uninstall product=\"Game 2\">\n"
                           "<localization>\n"
                           "Key                 A &amp; B\n"
                           "</localization>\n"
                           "\n"
                           "\n"
                           "<uninstall_folder path=\"/t/MODS\" />\n"
                           "<remove_registry_key key=\"Game &amp; Co\" value=\"Path\" flags=\"1\" />\n"
                           "<note kind=\"a&amp;b\">text &lt;here&gt;</note>\n"
                           "<uninstall_file path=\"/t/a.txt\"  />\r\n"
                           "<uninstall_folder path=\"/t/New\"  />\r\n"
                           "</uninstall>");
}

TEST_F(OperationsUninstallXMLUpdater, ARemovedEntryInsideADroppedOneEndsNoDropEarly)
{
    UninstallXMLUpdater updater;
    // Both the outer and the inner entry are to be removed. The end of the inner one must not end
    // the skipping that began at the outer one, or the keep element and the text would reach the
    // output.
    updater.removedFiles.emplace("\\t\\outer");
    updater.removedFiles.emplace("\\t\\inner");
    // Listed only inside the dropped element: still appended.
    updater.createdFiles.emplace("\\t\\again", &normal);
    const std::string old =
        "<uninstall product=\"x\">"
        "<uninstall_file path=\"/t/outer\"><uninstall_file path=\"/t/inner\"/><keep/>"
        "<uninstall_file path=\"/t/again\"/>text</uninstall_file>"
        "<after/></uninstall>";
    EXPECT_EQ(Update(updater, old), std::string(kDeclaration) +
                                        "<uninstall product=\"Game 2\"><after />"
                                        "<uninstall_file path=\"/t/again\"  />\r\n"
                                        "</uninstall>");
    // After a complete document both counters are back at rest: nothing is being skipped and no
    // element is open.
    EXPECT_EQ(updater.skipDepth, UninstallXMLUpdater::kNoSkip);
    EXPECT_EQ(updater.depth, 0);
}

// The operation around the updater, with the conflict manager.
class OperationsUpdateUninstallData : public testing::Test {
protected:
    // The root is built from the folder, so the folder has to be declared before it: members are
    // initialized in the order of their declaration. The result is in installer form with a
    // closing backslash.
    OperationsUpdateUninstallData() : root(S(ToInstallerPath(STL::String(folder.Path().c_str()))) + "\\")
    {
        GetConflictManager().Reset();
        GetConflictManager().SetRetryHooks(&NoSleep, nullptr);
        GetInstallerState().Reset();
        // The tests give the operation a bare file name, which is looked up below this target
        // path.
        GetInstallerState().targetPath = root.c_str();
        GetInstallerState().passNumber = 1;
        Global::InstallerProductData().Clear();
        Global::InstallerProductData().Set("ProductName", "Game 2");
        Global::Symbols().Clear();
    }
    ~OperationsUpdateUninstallData() override
    {
        // Faults are switched off first, so that none can strike during the resets that follow.
        FaultLayer::Reset();
        GetConflictManager().Reset();
        GetInstallerState().Reset();
        Global::InstallerProductData().Clear();
        Global::Symbols().Clear();
    }

    std::unique_ptr<UpdateUninstallData> Make(std::vector<const char*> attributes, InstallerResult* parsed = nullptr)
    {
        // The attributes are passed on as a bare pointer without a length, so the null entry marks
        // their end. The vector is a copy, which makes the change invisible to the caller.
        attributes.push_back(nullptr);
        InstallerResult result;
        FileOperation* out = nullptr;
        CreateWithAttributes<UpdateUninstallData>(result, &out, attributes.data());
        if (parsed != nullptr) *parsed = result;
        // An object is expected even when the parse reports an error, so a test can still call
        // Validate on it. The returned pointer owns it.
        return std::unique_ptr<UpdateUninstallData>(static_cast<UpdateUninstallData*>(out));
    }

    // Conflict check, preparation, execute and commit; the execute result.
    InstallerResult Run(UpdateUninstallData& operation)
    {
        ConflictManager& manager = GetConflictManager();
        // The conflict check has to run before the objects are created, and those before Execute,
        // which writes into the working file made for the pass.
        EXPECT_EQ(operation.ConflictCheck().code, 0);
        ResultList results;
        EXPECT_TRUE(manager.CreateAllObjects(results));
        InstallerResult executed = operation.Execute();
        // A result of 2 is no failure in this sense: it goes on to the commit. A result of 3 leads
        // to the rollback.
        if (IsFailure(executed)) {
            manager.Rollback(results);
        } else {
            FaultLayer::Reset();
            EXPECT_TRUE(manager.ResolveConflicts(results));
        }
        return executed;
    }

    TempFolder folder;
    std::string root;
};

// A symbol in the path is expanded at parse time. A path that was not given is no parse error of
// its own and is refused by Validate.
TEST_F(OperationsUpdateUninstallData, ThePathIsExpandedAndRequired)
{
    Global::Symbols().Set("Name", "Uninstall");
    InstallerResult parsed;
    std::unique_ptr<UpdateUninstallData> made = Make({"path", "{Name}.xml"}, &parsed);
    EXPECT_EQ(parsed.code, 0);
    EXPECT_EQ(S(made->path), "Uninstall.xml");
    EXPECT_FALSE(made->skip);
    EXPECT_EQ(made->Validate().code, 0);
    EXPECT_EQ(made->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(made->byteCount, 65536u);
    // No record exists in this test, so both numbers are fixed estimates. The weight is four times
    // the byte count: 4 * 65536 = 262144.
    EXPECT_EQ(made->weight, 262144.0f);
    // The phases it leaves to the base.
    EXPECT_EQ(made->Preflight().code, 0);
    EXPECT_EQ(made->Preload().code, 0);
    EXPECT_EQ(made->Postflight().code, 0);
    EXPECT_EQ(made->GetJobSyncFlags(), 2u);

    // The unknown attribute already gives a parse error. Validate then reports the path
    // separately, since it was left empty.
    made = Make({"file", "x"}, &parsed);
    EXPECT_EQ(parsed.code, 3);
    const InstallerResult refused = made->Validate();
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(S(refused.message).find("Path not specified."), std::string::npos);
    EXPECT_NE(S(refused.message).find("(UpdateUninstallData::Validate)"), std::string::npos);
}

TEST_F(OperationsUpdateUninstallData, NothingToUpdateWithoutAFileOrATarget)
{
    std::unique_ptr<UpdateUninstallData> operation = Make({"path", "Uninstall.xml"});
    EXPECT_EQ(Run(*operation).code, 0);
    // Without an old record the operation succeeds, marks itself as skipped and creates no file.
    EXPECT_TRUE(operation->skip);
    EXPECT_FALSE(TempFolder::Read(folder.File("Uninstall.xml")).size() != 0);

    folder.Write("Uninstall.xml", "<uninstall/>");
    // The manager still knows the first run, so it is reset before the second. This time the
    // record exists but the target path is empty, and the file must stay as it is.
    GetConflictManager().Reset();
    GetInstallerState().targetPath.clear();
    operation = Make({"path", "Uninstall.xml"});
    EXPECT_EQ(Run(*operation).code, 0);
    EXPECT_TRUE(operation->skip);
    EXPECT_EQ(TempFolder::Read(folder.File("Uninstall.xml")), "<uninstall/>");
}

// Covers three kinds of change: Game.lnk is deleted and loses its entry, Mods is listed as MODS
// already and is not added twice, and New is appended.
TEST_F(OperationsUpdateUninstallData, RewritesTheOldFileWithTheRunsNetChanges)
{
    const std::string t = folder.Path();
    folder.Write("Game.lnk", "");
    folder.Write("Uninstall.xml", "<uninstall product=\"old\">\r\n<uninstall_file path=\"" + t +
                                      "/Game.lnk\"  optional=\"1\" />\r\n<uninstall_folder path=\"" + t +
                                      "/MODS\" />\r\n</uninstall>\r\n");
    ConflictManager& manager = GetConflictManager();
    // Binding the temporary to a const reference keeps it alive until the end of the test, so both
    // calls below can use it.
    const ConflictResolution& overlay = ConflictResolution{ConflictResolution::kOverlayFolders, STL::String()};
    // The changes are registered for pass 1, the pass the fixture sets as current, and before the
    // operation runs, because Execute takes the run's changes from the manager.
    ASSERT_EQ(manager.DeleteFile(1, (root + "Game.lnk").c_str()).code, 0);
    ASSERT_EQ(manager.AddFolderOptional(1, (root + "Mods").c_str(), UninstallInfo::Normal(), overlay, false, false).code, 0);
    ASSERT_EQ(manager.AddFolderOptional(1, (root + "New").c_str(), UninstallInfo::Normal(), overlay, false, false).code, 0);
    std::unique_ptr<UpdateUninstallData> operation = Make({"path", "Uninstall.xml"});
    const InstallerResult executed = Run(*operation);
    EXPECT_EQ(executed.code, 0) << S(executed.message);
    EXPECT_FALSE(operation->skip);
    // The two line ends after the root tag are those before and after the dropped entry. The entry
    // for New ends in the two characters of a written line.
    EXPECT_EQ(TempFolder::Read(folder.File("Uninstall.xml")),
              std::string(kDeclaration) + "<uninstall product=\"Game 2\">\n\n<uninstall_folder path=\"" + t +
                  "/MODS\" />\n<uninstall_folder path=\"" + t + "/New\"  />\r\n</uninstall>");
}

// A failed update keeps the old record as the new version, so the commit
// loses nothing; only a failed copy fails the run.
TEST_F(OperationsUpdateUninstallData, AFailedUpdateKeepsTheOldBytes)
{
    FaultScope faults;
    const std::string valid = "<uninstall product=\"old\"><uninstall_file path=\"/t/a\" /></uninstall>\r\n";
    // The uninstall_file element is never closed, so the parser fails at the end tag of the root,
    // after it has already read an entry.
    const std::string malformed = "<uninstall product=\"old\"><uninstall_file path=\"/t/a\"></uninstall>\r\n";
    struct Case {
        const char* name;
        const std::string& old;
        uint32_t code;  // 0: no fault
        bool every;     // every later matching call fails too
        int32_t result;
        const char* message;
    };
    // The first three rows return 2, as the old bytes could still be copied into the new version.
    // In the last row the copy fails as well, which gives 3.
    const Case kCases[] = {
        {"malformed", malformed, 0, false, 2, "Expat:"},
        {"create fails", valid, File::kOpOpen, false, 2, "(InstallerFile::Create)"},
        {"write fails", valid, File::kOpWriteAt, false, 2, "(InstallerFile::Overwrite)"},
        {"copy fails too", valid, File::kOpOpen, true, 3, "(InstallerFile::Create)"},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.name);
        // Clears the fault of the previous row, so that the old record can be written and the
        // objects created without disturbance.
        FaultLayer::Reset();
        GetConflictManager().Reset();
        folder.Write("Uninstall.xml", item.old);
        std::unique_ptr<UpdateUninstallData> operation = Make({"path", "Uninstall.xml"});
        // The steps of Run are written out here because the fault must be set after the objects
        // are created and before Execute.
        ASSERT_EQ(operation->ConflictCheck().code, 0);
        ResultList results;
        ASSERT_TRUE(GetConflictManager().CreateAllObjects(results));
        // The new version is the working file of the pass; the old one
        // keeps its name until the commit.
        if (item.code != 0) {
            // A fault that strikes once breaks the update but lets the copy that follows succeed;
            // one that stays on hits the copy too. The name filter confines both to the working
            // file.
            if (item.every)
                FaultLayer::FailFrom(item.code, 1, 28, ".temp");
            else
                FaultLayer::FailNth(item.code, 1, 28, ".temp");
            if (item.code == File::kOpOpen) FaultLayer::MatchMode(File::kOpOpen, File::kOpenExisting, 0);
        }
        const InstallerResult executed = operation->Execute();
        // Commit and rollback must work on real files, so the fault is removed before either
        // starts.
        FaultLayer::Reset();
        EXPECT_EQ(executed.code, item.result);
        EXPECT_NE(S(executed.message).find(item.message), std::string::npos) << S(executed.message);
        if (IsFailure(executed)) {
            GetConflictManager().Rollback(results);
        } else {
            ASSERT_TRUE(GetConflictManager().ResolveConflicts(results));
        }
        // Holds for a commit and a rollback alike: the record ends up byte for byte as it was,
        // even when it is malformed.
        EXPECT_EQ(TempFolder::Read(folder.File("Uninstall.xml")), item.old);
    }
}

}  // namespace
}  // namespace Corvalde::Installer
