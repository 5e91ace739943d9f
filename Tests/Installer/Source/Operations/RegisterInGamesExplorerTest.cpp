/*
 * Checks the element that registers a game and the play and support tasks that refer to it. The
 * link between them is gamesExplorerText in the installer state: the register element writes its
 * guid there while its attributes are parsed, and a task copies the text when it is made. Creation
 * order therefore decides which guid a task holds, both with direct calls and through the script
 * parser. The remaining tests cover how task names and files are expanded, the other attributes,
 * and the phases, which succeed without effect.
 */
#include "Operations/RegisterInGamesExplorer.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Operations/RegisterScriptOperations.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::Make;
using Testing::S;

class OperationsGamesExplorer : public testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    // Clears the guid text by hand because the state's own Reset keeps it; otherwise one test's
    // guid would reach the next test's tasks.
    static void Clear()
    {
        GetInstallerState().gamesExplorerText.clear();
        Global::Symbols().Clear();
        Global::InstallerProductData().Clear();
        Global::PageLocalization().Clear();
    }
};

TEST_F(OperationsGamesExplorer, TheGuidIsStoredWhileParsedAndCopiedByLaterTasks)
{
    // No register element has been made yet, so there is no guid to copy.
    auto early = Make<GamesExplorerPlayTask>({"name", "Play"});
    EXPECT_EQ(S(early->gameGuid), "");

    // The symbol's value has braces of its own, which must survive the expansion.
    Global::Symbols().Set("G", "{1234}");
    InstallerResult parsed;
    auto explorer = Make<RegisterInGamesExplorer>({"guid", "{G}", "executable", "{G}.exe"}, &parsed);
    EXPECT_EQ(parsed.code, 0);
    // No phase has run: parsing the attribute alone stored the guid.
    EXPECT_EQ(S(GetInstallerState().gamesExplorerText), "{1234}");
    EXPECT_EQ(S(explorer->executable), "{1234}.exe");
    auto play = Make<GamesExplorerPlayTask>({});
    auto support = Make<GamesExplorerSupportTask>({});
    EXPECT_EQ(S(play->gameGuid), "{1234}");
    EXPECT_EQ(S(support->gameGuid), "{1234}");
    // Reset between runs keeps the text, so a later run's early task sees it.
    GetInstallerState().Reset();
    EXPECT_EQ(S(Make<GamesExplorerSupportTask>({})->gameGuid), "{1234}");
    Testing::ExpectQuietPhases(*explorer);
}

// Through the script parser, as the elements are registered: the order of
// the elements decides which guid a task copies.
TEST_F(OperationsGamesExplorer, ParsedTasksCopyTheGuidOfTheElementBeforeThem)
{
    OperationRegistry::Reset();
    RegisterScriptOperations();
    // Given through Define so that G still has its value after the Reset on the next line.
    Global::Symbols().Define("G", "1234");
    Global::Symbols().Reset();
    const std::string script =
        "<then><support_task name=\"a\"/><register_games_explorer guid=\"{G}\"/><play_task name=\"b\"/>"
        "<register_games_explorer guid=\"5678\"/><support_task/></then>";
    OperationList list;
    FileListParser parser(list);
    const InstallerResult parsed = parser.LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
    // The registrations are needed only while parsing. Removing them before the assertions means
    // that an ASSERT returning early leaves none behind.
    OperationRegistry::Reset();
    EXPECT_EQ(parsed.code, 0) << S(parsed.message);
    ASSERT_EQ(list.operations.size(), 5u);
    auto* first = dynamic_cast<GamesExplorerSupportTask*>(list.operations[0]);
    auto* play = dynamic_cast<GamesExplorerPlayTask*>(list.operations[2]);
    auto* last = dynamic_cast<GamesExplorerSupportTask*>(list.operations[4]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(dynamic_cast<RegisterInGamesExplorer*>(list.operations[1]), nullptr);
    ASSERT_NE(play, nullptr);
    ASSERT_NE(last, nullptr);
    // The first task precedes both register elements and gets nothing, the play task follows 1234,
    // and the last one follows 5678. A later guid does not change a task already made.
    EXPECT_EQ(S(first->gameGuid), "");
    EXPECT_EQ(S(play->gameGuid), "1234");
    EXPECT_EQ(S(last->gameGuid), "5678");
}

TEST_F(OperationsGamesExplorer, TaskNamesFallBackToTheProductDataAndThePageTexts)
{
    Global::Symbols().Set("Game", "Vantor");
    Global::InstallerProductData().Set("ProductName", "Game 2");
    // A decoy: if the product data were asked before the symbols, "{Game} Play" would become "from
    // product data Play".
    Global::InstallerProductData().Set("Game", "from product data");
    Global::PageLocalization().Set("Help", "Help page");
    struct Case {
        const char* text;
        const char* expanded;
    };
    // The product data is consulted only if the symbols leave the text unchanged, and the page
    // texts only if the product data has nothing for it. "{Help}" passes through all three, and a
    // key missing everywhere ends in angle brackets.
    const Case kCases[] = {
        {"{Game} Play", "Vantor Play"},     // the symbols change it
        {"{ProductName}", "Game 2"},        // unchanged by them: the product data
        {"Play", "Play"},                   // the product data gives it as written
        {"{Help}", "Help page"},            // the product data has nothing: the page texts
        {"{Nowhere}", "<Nowhere>"},         // the page texts' missing value
        {"", ""},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.text);
        // The same text goes to name and file in both task classes, because all four fields follow
        // the same fallback.
        auto play = Make<GamesExplorerPlayTask>({"name", item.text, "file", item.text});
        EXPECT_EQ(S(play->name), item.expanded);
        EXPECT_EQ(S(play->file), item.expanded);
        auto support = Make<GamesExplorerSupportTask>({"name", item.text, "file", item.text});
        EXPECT_EQ(S(support->name), item.expanded);
        EXPECT_EQ(S(support->file), item.expanded);
    }
}

TEST_F(OperationsGamesExplorer, TaskAttributes)
{
    Global::Symbols().Set("D", "data");
    Global::Symbols().Set("Zero", "0");
    InstallerResult parsed;
    auto play = Make<GamesExplorerPlayTask>({"args", "-w {D}", "working_dir", "{D}\\bin"}, &parsed);
    EXPECT_EQ(parsed.code, 0);
    EXPECT_EQ(S(play->args), "-w data");
    EXPECT_EQ(S(play->workingDir), "data\\bin");
    // Without the attribute a task is for all users.
    EXPECT_TRUE(play->allUsers);
    // The symbol is expanded before the number is read: {Zero} becomes "0", which is false.
    EXPECT_FALSE(Make<GamesExplorerPlayTask>({"all_users", "{Zero}"})->allUsers);
    // The later value wins, and any nonzero number counts as true.
    EXPECT_TRUE(Make<GamesExplorerPlayTask>({"all_users", "0", "all_users", "2"})->allUsers);
    auto support = Make<GamesExplorerSupportTask>({"all_users", "0"}, &parsed);
    EXPECT_EQ(parsed.code, 0);
    EXPECT_FALSE(support->allUsers);
    // A support task has no command line.
    Make<GamesExplorerSupportTask>({"args", "x"}, &parsed);
    EXPECT_EQ(parsed.code, 3);
    // Only tasks have a name; the register element refuses it.
    Make<RegisterInGamesExplorer>({"name", "x"}, &parsed);
    EXPECT_EQ(parsed.code, 3);
}

TEST_F(OperationsGamesExplorer, EveryTaskSlotSucceeds)
{
    auto play = Make<GamesExplorerPlayTask>({"name", "Play"});
    auto support = Make<GamesExplorerSupportTask>({"name", "Help"});
    // The casts give both pointers their common base type, which the braced list needs. The
    // unique_ptrs keep ownership and outlive the loop.
    for (GamesExplorerTask* task : {static_cast<GamesExplorerTask*>(play.get()),
                                    static_cast<GamesExplorerTask*>(support.get())}) {
        Testing::ExpectQuietPhases(*task);
        // Registration is a separate call, not one of the phases checked above, so it is tested on
        // its own.
        const InstallerResult registered = task->RegisterTask();
        EXPECT_EQ(registered.code, 0);
        EXPECT_EQ(S(registered.message), "");
    }
}

}  // namespace
}  // namespace Corvalde::Installer
