/*
 * Checks the operation that writes the XML list from which the product is later uninstalled.
 * ConflictCheck registers the list file itself, CreateAllObjects prepares a working file, Execute
 * fills it and ResolveConflicts puts it in place. The contents come from the conflict manager's
 * registrations, the localisation table, the product data and the uninstall lines queued in the
 * installer state. Since all of these are process-wide, the fixture clears them before and after
 * each test.
 */
#include "Operations/CreateUninstallData.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/FileStack.h"

#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Support/FaultLayer.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::TempFolder;

// Copies by length rather than up to the first zero byte, so stray bytes in a message would show
// in a comparison.
std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// Installed as the conflict manager's retry hook, it returns at once, so that a retried file
// operation does not slow the tests down.
bool NoSleep(uint32_t) { return true; }

// Splits at CR LF and marks a last line that lacks it: "a\r\nb" gives "a" and "b<no line end>",
// while "a\r\n" gives just "a". A missing or wrong line end therefore fails the comparison of the
// lines.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start != text.size()) lines.push_back(text.substr(start) + "<no line end>");
    return lines;
}

// Takes the attributes by value because it has to append to them. The caller owns the returned
// operation, which is empty if none was created, and a parse error is left in result.
std::unique_ptr<CreateUninstallData> Make(InstallerResult& result, std::vector<const char*> attributes)
{
    // The attribute array carries no length, so a null pointer marks its end.
    attributes.push_back(nullptr);
    FileOperation* out = nullptr;
    CreateWithAttributes<CreateUninstallData>(result, &out, attributes.data());
    return std::unique_ptr<CreateUninstallData>(static_cast<CreateUninstallData*>(out));
}

class OperationsCreateUninstallData : public testing::Test {
protected:
    // The root is worked out from the folder's path, so folder has to be constructed first. That
    // holds because it is declared before root, and swapping the two members would read an
    // unconstructed folder.
    OperationsCreateUninstallData() : root(S(ToInstallerPath(STL::String(folder.Path().c_str()))) + "\\")
    {
        GetConflictManager().Reset();
        GetConflictManager().SetRetryHooks(&NoSleep, nullptr);
        GetInstallerState().Reset();
        GetInstallerState().targetPath = root.c_str();
        // Matches the pass number 1 under which the tests register their files and folders.
        GetInstallerState().passNumber = 1;
        Global::InstallerLocalization().Clear();
        Global::InstallerProductData().Clear();
        Global::Symbols().Clear();
    }
    ~OperationsCreateUninstallData() override
    {
        GetConflictManager().Reset();
        GetInstallerState().Reset();
        Global::InstallerLocalization().Clear();
        Global::InstallerProductData().Clear();
        Global::Symbols().Clear();
    }

    TempFolder folder;
    std::string root;  // installer form, with its separator
};

// The path is expanded, the last one given wins, and attribute names depend on letter case. The
// refused "Path" leaves the field empty, so Validate fails in that row as well.
TEST_F(OperationsCreateUninstallData, ThePathIsExpandedAndRequired)
{
    Global::Symbols().Set("Name", "Uninstall");
    struct Case {
        std::vector<const char*> attributes;
        int32_t parse;
        const char* path;
        int32_t validate;
    };
    const Case kCases[] = {
        {{}, 0, "", 3},
        {{"path", "{Name}.xml"}, 0, "Uninstall.xml", 0},
        {{"path", "a.xml", "path", "b.xml"}, 0, "b.xml", 0},
        {{"Path", "a.xml"}, 3, "", 3},
    };
    for (const Case& item : kCases) {
        InstallerResult result;
        std::unique_ptr<CreateUninstallData> made = Make(result, item.attributes);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(result.code, item.parse);
        EXPECT_EQ(S(made->path), item.path);
        const InstallerResult validated = made->Validate();
        EXPECT_EQ(validated.code, item.validate);
        if (item.validate != 0) {
            // The localisation table is empty in this fixture, so the message is compared by its
            // fixed parts and not as a whole.
            EXPECT_NE(S(validated.message).find("Path not specified."), std::string::npos);
            EXPECT_NE(S(validated.message).find("(CreateUninstallData::Validate)"), std::string::npos);
        }
    }
    InstallerResult result;
    std::unique_ptr<CreateUninstallData> made = Make(result, {"path", "u.xml"});
    EXPECT_EQ(made->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(made->byteCount, 65536u);
    EXPECT_EQ(made->weight, 262144.0f);
    // The phases it leaves to the base.
    EXPECT_EQ(made->Preflight().code, 0);
    EXPECT_EQ(made->Preload().code, 0);
    EXPECT_EQ(made->Postflight().code, 0);
    EXPECT_EQ(made->GetJobSyncFlags(), 2u);
}

// Builds one of each kind of entry and compares the whole file, including the order of its
// sections and the escaping of reserved characters.
TEST_F(OperationsCreateUninstallData, ListsWhatTheRunCreatedAndReplacedWithTheExtraLines)
{
    // This file exists before the run, so registering it below replaces something, while Game.lnk
    // is new. Both must be listed.
    folder.Write("data.bin", "old");
    Global::InstallerProductData().Set("AddRemoveProgramsKey", "Game & Co");
    Global::InstallerLocalization().Set("Plain", "Text");
    Global::InstallerLocalization().Set("A&B", "x <y> \"z\"");
    // These lines are finished XML already. They must appear unchanged and in the order in which
    // they were added.
    GetInstallerState().uninstallEntries.push_back("<remove_registry_key key=\"K\" value=\"V\" flags=\"1\" />");
    GetInstallerState().uninstallEntries.push_back("<uninstall_add_remove_programs product=\"P\" />");

    ConflictManager& manager = GetConflictManager();
    UninstallInfo saves(UninstallInfo::kRecursive);
    saves.optionMessage = "Keep \"saves\"?";
    // A folder registered with this type must be left out of the list, which is why Cache is
    // missing from the expected lines.
    UninstallInfo skip(UninstallInfo::kSkip);
    const ConflictResolution& replace = ConflictResolution::Replace();
    ASSERT_EQ(manager.AddFolderOptional(1, (root + "Saves").c_str(), &saves, replace, false, false).code, 0);
    ASSERT_EQ(manager.AddFolderOptional(1, (root + "Cache").c_str(), &skip, replace, false, false).code, 0);
    ASSERT_EQ(manager.AddFileOptional(1, (root + "Game.lnk").c_str(), UninstallInfo::Normal(), replace, false).code, 0);
    ASSERT_EQ(manager.AddFileOptional(1, (root + "data.bin").c_str(), UninstallInfo::Normal(), replace, false).code, 0);

    InstallerResult result;
    std::unique_ptr<CreateUninstallData> operation = Make(result, {"path", "Uninstall.xml"});
    // Registers Uninstall.xml as well, so the list contains its own file, marked to be deferred.
    ASSERT_EQ(operation->ConflictCheck().code, 0);
    ResultList results;
    ASSERT_TRUE(manager.CreateAllObjects(results));
    // Runs between creating and resolving: before that there is no working file to write to, and
    // afterwards the file is already in its final place.
    const InstallerResult executed = operation->Execute();
    EXPECT_EQ(executed.code, 0) << S(executed.message);
    ASSERT_TRUE(manager.ResolveConflicts(results));

    const std::string t = folder.Path();
    const std::vector<std::string> lines = SplitLines(TempFolder::Read(folder.File("Uninstall.xml")));
    // Three lines up to the localisation tag, two table entries and eight lines after them. The
    // slices below would run past the end of a shorter list, so a mismatch stops the test here.
    ASSERT_EQ(lines.size(), 13u);
    const std::vector<std::string> outside(lines.begin(), lines.begin() + 3);
    EXPECT_EQ(outside, (std::vector<std::string>{"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                                 "<uninstall product=\"Game &amp; Co\">", "<localization>"}));
    // The table's own order: compared as a set.
    const std::set<std::string> table(lines.begin() + 3, lines.begin() + 5);
    // The name is padded to 49 characters after escaping, and one more space precedes the text.
    // "Plain" has 5 characters and gets 44 spaces, while "A&amp;B" has 7 and gets 42.
    EXPECT_EQ(table, (std::set<std::string>{std::string("Plain") + std::string(44, ' ') + " Text",
                                            std::string("A&amp;B") + std::string(42, ' ') +
                                                " x &lt;y&gt; &quot;z&quot;"}));
    const std::vector<std::string> rest(lines.begin() + 5, lines.end());
    // Files come before folders although the folders were registered first, and data.bin precedes
    // Game.lnk although it was added after it. The two files were registered with the same
    // arguments, yet Game.lnk is the one listed as optional.
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "</localization>",
                        "<uninstall_file path=\"" + t + "/data.bin\"  />",
                        "<uninstall_file path=\"" + t + "/Game.lnk\"  optional=\"1\" />",
                        "<uninstall_file path=\"" + t + "/Uninstall.xml\" type=\"defer\" />",
                        "<uninstall_folder path=\"" + t +
                            "/Saves\" type=\"recursive\" option_message=\"Keep &quot;saves&quot;?\" />",
                        "<remove_registry_key key=\"K\" value=\"V\" flags=\"1\" />",
                        "<uninstall_add_remove_programs product=\"P\" />",
                        "</uninstall>",
                    }));
}

// The same operation first fails for lack of a working file and then succeeds once it is
// registered and prepared, so a failed Execute does not spoil it for another try.
TEST_F(OperationsCreateUninstallData, AnUndefinedProductKeyIsEmptyAndAFileNotPreparedFails)
{
    InstallerResult result;
    std::unique_ptr<CreateUninstallData> operation = Make(result, {"path", "Uninstall.xml"});
    // Not registered, so no working file was made: the open fails at once.
    const InstallerResult refused = operation->Execute();
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(S(refused.message).find("Uninstall.xml"), std::string::npos) << S(refused.message);

    ASSERT_EQ(operation->ConflictCheck().code, 0);
    ResultList results;
    ASSERT_TRUE(GetConflictManager().CreateAllObjects(results));
    EXPECT_EQ(operation->Execute().code, 0);
    ASSERT_TRUE(GetConflictManager().ResolveConflicts(results));
    const std::vector<std::string> lines = SplitLines(TempFolder::Read(folder.File("Uninstall.xml")));
    // With no localisation and no extra lines, six lines remain. Both localisation tags are still
    // written, which puts the list file's own entry at index 4.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "<uninstall product=\"\">");
    EXPECT_EQ(lines[4], "<uninstall_file path=\"" + folder.Path() + "/Uninstall.xml\" type=\"defer\" />");
}

// A write error during Execute must fail the operation, and rolling back must leave nothing at the
// final path.
TEST_F(OperationsCreateUninstallData, AFailedWriteFailsTheOperation)
{
    Corvalde::Test::FaultScope faults;
    InstallerResult result;
    std::unique_ptr<CreateUninstallData> operation = Make(result, {"path", "Uninstall.xml"});
    ASSERT_EQ(operation->ConflictCheck().code, 0);
    ResultList results;
    ASSERT_TRUE(GetConflictManager().CreateAllObjects(results));
    // The fault is armed after the working file has been created, so it hits the writing in
    // Execute and not the preparation. It is limited to the file named here.
    Corvalde::Test::FaultLayer::FailFrom(File::kOpWriteAt, 1, 28, "Uninstall.xml");
    const InstallerResult executed = operation->Execute();
    // The faults are lifted before the rollback, so that undoing the work runs on a normally
    // working file system.
    Corvalde::Test::FaultLayer::Reset();
    EXPECT_EQ(executed.code, 3);
    EXPECT_NE(S(executed.message).find("(InstallerFile::Overwrite)"), std::string::npos) << S(executed.message);
    GetConflictManager().Rollback(results);
    EXPECT_FALSE(TempFolder::Read(folder.File("Uninstall.xml")).size() != 0);
}

}  // namespace
}  // namespace Corvalde::Installer
