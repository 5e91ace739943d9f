/*
 * Tests the two operations that choose where an installation reads its files from: RequestCD finds
 * or asks for a disc, and CloseCD gives it up again. The fixture builds volumes and an installer
 * folder in temporary directories and plugs in a scripted bridge that answers the disc dialog. A
 * test makes an operation from script attributes, runs a phase and reads the source path and disc
 * fields of the global InstallerState. Execute is expected to try mounted volumes first, then the
 * installer folder, then the dialog. Symbols, localization, services and bridge are global too, so
 * SetUp fills them before an operation exists and TearDown clears them.
 */
#include "Operations/RequestCD.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/ApplicationServices.h"
#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Operations/RegisterScriptOperations.h"
#include "OperationsTestSupport.h"
#include "ScriptedBridge.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;

// A POSIX path in installer form.
std::string Installer(std::string path)
{
    // The path is a by-value copy, so the caller's string stays as it was. "/tmp/a" comes back as
    // "\tmp\a".
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Writes a file, making its folders.
void WriteFile(const std::string& path)
{
    // An output stream makes no folders, so without this step the open below would fail silently
    // and the tests would look for a file that is not there.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the file is on disk when the
    // function returns. The tests depend on its existence, not on its content.
    std::ofstream(path) << "x";
}

// Gives a test two separate folders, one whose subfolders act as mounted volumes and one for the
// installer, plus the bridge that records and answers dialog requests.
class OperationsDisc : public testing::Test {
protected:
    void SetUp() override
    {
        // The error and cancel texts expected below are built from these two entries, so they must
        // be defined before an operation runs.
        Global::InstallerLocalization().Clear();
        Global::InstallerLocalization().Define("ContactTechSupport", "Call support.");
        Global::InstallerLocalization().Define("InstallCanceled", "Installation canceled.");
        Global::Symbols().Reset();
        // The one symbol defined here: "{DiscOne}" in an attribute expands to "Disc 1", while
        // "{Missing}" has no value.
        Global::Symbols().Set("DiscOne", "Disc 1");
        SetMainThreadBridge(&bridge);
        InstallerEngine::Reset();
        services().SetVolumesFolder(volumes.Path().c_str());
        services().SetInstallerPath(installer.Path().c_str());
    }
    void TearDown() override
    {
        InstallerEngine::Reset();
        services().ClearConfiguration();
        // The bridge is a member of the fixture and dies after TearDown, so the global pointer has
        // to be dropped here.
        SetMainThreadBridge(nullptr);
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
    }

    static StandInApplicationServices& services() { return GetStandInApplicationServices(); }
    static InstallerState& state() { return GetInstallerState(); }

    // A mounted volume named name, with the given files.
    std::string Mount(const std::string& name, const std::vector<std::string>& files = {})
    {
        // Made even when no files are given, so that Mount("DISC1") yields a volume with the right
        // title and no check file.
        std::filesystem::create_directories(volumes.File(name));
        for (const std::string& file : files) WriteFile(volumes.File(name + "/" + file));
        // Returned in the form the source path is expected in, with backslashes and one at the
        // end, so a test can compare the two directly.
        return Installer(volumes.File(name)) + "\\";
    }
    // Goes through attribute parsing as a script would. The code is checked here so that a parse
    // error is not mistaken for a wrong result of a later phase.
    std::unique_ptr<RequestCD> Disc(const char* title, const char* checkFile, const char* name = "Disc 1")
    {
        InstallerResult result;
        auto disc = Testing::Make<RequestCD>(result, {"with_title", title, "with_file", checkFile, "name", name});
        EXPECT_EQ(result.code, 0);
        return disc;
    }
    // Compares the three fields together, so a test that expects the old disc to stay also catches
    // a partial change.
    void ExpectDisc(const std::string& checkFile, const std::string& title, const std::string& name)
    {
        EXPECT_EQ(S(state().discCheckFile), checkFile);
        EXPECT_EQ(S(state().discTitle), title);
        EXPECT_EQ(S(state().discName), name);
    }

    Testing::TempFolder volumes;
    Testing::TempFolder installer;
    Testing::ScriptedBridge bridge;
};

TEST_F(OperationsDisc, AttributesAreExpandedAndStored)
{
    InstallerResult result;
    // "{DiscOne}" is replaced inside a longer text as well as alone. An undefined symbol is no
    // error and stays in the text, braces included.
    auto disc = Testing::Make<RequestCD>(result, {"with_file", "Data\\{DiscOne}.bin", "with_title", "DISC{Missing}", "name", "{DiscOne}"});
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(S(disc->checkFile), "Data\\Disc 1.bin");
    EXPECT_EQ(S(disc->title), "DISC{Missing}");
    EXPECT_EQ(S(disc->name), "Disc 1");

    // Missing attributes pass the parse and leave empty fields; refusing them is left to Validate.
    disc = Testing::Make<RequestCD>(result, {});
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(S(disc->checkFile), "");
    EXPECT_EQ(S(disc->title), "");
    EXPECT_EQ(S(disc->name), "");

    // Attribute names must match in full and in case. The valid name comes first in the list, so
    // the check of "n" below shows that values parsed before the error are kept.
    for (const char* attribute : {"Name", "title", "with_File", "file"}) {
        SCOPED_TRACE(attribute);
        disc = Testing::Make<RequestCD>(result, {"name", "n", attribute, "v"});
        ASSERT_NE(disc, nullptr) << "the object reaches the list anyway";
        EXPECT_EQ(result.code, 3);
        EXPECT_EQ(S(result.message), std::string("Unrecognized attribute \"") + attribute +
                                         "\". (AttributeParser::Parse)");
        EXPECT_EQ(S(disc->name), "n");
    }
}

// The name is checked before the other two: the row with three empty texts reports the name. With
// a name given, a title or a check file alone is enough.
TEST_F(OperationsDisc, ValidationNeedsANameAndATitleOrCheckFile)
{
    struct Case {
        const char* title;
        const char* checkFile;
        const char* name;
        int32_t code;
        const char* message;
    };
    const Case kCases[] = {
        {"DISC1", "check.txt", "", 3, "CD name left unspecified. Call support. (RequestCD::Validate)"},
        {"", "", "", 3, "CD name left unspecified. Call support. (RequestCD::Validate)"},
        {"", "", "Disc 1", 3, "CD title and check file left unspecified. Call support. (RequestCD::Validate)"},
        {"DISC1", "", "Disc 1", 0, ""},
        {"", "check.txt", "Disc 1", 0, ""},
        {"DISC1", "check.txt", "Disc 1", 0, ""},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(std::string(item.title) + "|" + item.checkFile + "|" + item.name);
        // The operation is a temporary destroyed at the end of this statement, so its result is
        // kept by value.
        const InstallerResult result = Disc(item.title, item.checkFile, item.name)->Validate();
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message), item.message);
    }
}

// A fitting volume is mounted, yet these phases neither look for it nor open the dialog, and the
// source path set beforehand survives them.
TEST_F(OperationsDisc, DefaultSlotsTouchNothing)
{
    Mount("DISC1", {"check.txt"});
    auto disc = Disc("DISC1", "check.txt");
    CloseCD close;
    state().sourcePath = "kept\\";
    // A braced list in a range loop needs one element type, hence the casts of both objects to
    // their base.
    for (FileOperation* operation : {static_cast<FileOperation*>(disc.get()), static_cast<FileOperation*>(&close)}) {
        EXPECT_EQ(operation->CalculateDiskSpaceAndInstallDuration().code, 0);
        EXPECT_EQ(operation->ConflictCheck().code, 0);
        EXPECT_EQ(operation->Preflight().code, 0);
        EXPECT_EQ(operation->Postflight().code, 0);
        EXPECT_EQ(operation->byteCount, 0u);
    }
    EXPECT_EQ(close.Validate().code, 0);
    EXPECT_EQ(S(state().sourcePath), "kept\\");
    ExpectDisc("", "", "");
    EXPECT_EQ(bridge.CountCalls("RequestDisc"), 0u);
}

// Preload replaces the source path but leaves the disc record at its old values, and it ignores
// the volume even though title and file match.
TEST_F(OperationsDisc, PreloadTakesTheInstallerFolderWhateverIsMounted)
{
    Mount("DISC1", {"check.txt"});
    state().SetCurrentDisc("old.txt", "OLD", "Old");
    auto disc = Disc("DISC1", "check.txt");
    EXPECT_EQ(disc->Preload().code, 0);
    EXPECT_EQ(S(state().sourcePath), Installer(installer.Path()) + "\\");
    ExpectDisc("old.txt", "OLD", "Old");
    EXPECT_EQ(bridge.CountCalls("RequestDisc"), 0u);

    // The folder is given a separator when it lacks one.
    struct Folder : StandInApplicationServices {
        // Handed over with forward slashes and expected back with just a backslash added,
        // "/opt/game" becoming "/opt/game\", so Preload converts no separators itself.
        STL::String GetInstallerPath() override { return "/opt/game"; }
    } folder;
    ApplicationServices* previous = SetApplicationServices(&folder);
    EXPECT_EQ(disc->Preload().code, 0);
    EXPECT_EQ(S(state().sourcePath), "/opt/game\\");
    // The local object is about to go out of scope, so the previous services must be back before
    // the test ends.
    SetApplicationServices(previous);

    CloseCD close;
    // Unlike RequestCD, CloseCD clears the disc record in this phase too, along with the source
    // path.
    EXPECT_EQ(close.Preload().code, 0);
    EXPECT_EQ(S(state().sourcePath), "");
    ExpectDisc("", "", "");
}

TEST_F(OperationsDisc, AMountedVolumeWithTheTitleAndCheckFileIsTheDisc)
{
    // This volume has the wrong title and holds the file outside Data. The near misses that follow
    // are a right title without the file and a title that merely begins with the wanted one. DISC1
    // and disc1 are separate folders only on a case-sensitive file system.
    Mount("ALPHA", {"check.txt"});
    Mount("DISC1");  // the right title, but not the file
    Mount("disc1b", {"Data/check.txt"});
    const std::string right = Mount("disc1", {"Data/check.txt"});
    // The installer folder holds the file as well, so the expected path proves that a mounted
    // volume wins over it.
    WriteFile(installer.File("Data/check.txt"));

    auto disc = Disc("DISC1", "Data\\check.txt");
    EXPECT_EQ(disc->Execute().code, 0);
    EXPECT_EQ(S(state().sourcePath), right) << "the title matches ignoring case, the file must be there";
    ExpectDisc("Data\\check.txt", "DISC1", "Disc 1");
    EXPECT_EQ(bridge.CountCalls("RequestDisc"), 0u);

    CloseCD close;
    EXPECT_EQ(close.Execute().code, 0);
    EXPECT_EQ(S(state().sourcePath), "");
    ExpectDisc("", "", "");

    // An empty title takes the first volume, in name order, that holds the file.
    disc = Disc("", "Data\\check.txt");
    EXPECT_EQ(disc->Execute().code, 0);
    // ALPHA and DISC1 come earlier but lack Data/check.txt, and "disc1" sorts before "disc1b", so
    // the same volume is found again.
    EXPECT_EQ(S(state().sourcePath), right);
    ExpectDisc("Data\\check.txt", "", "Disc 1");

    // No check file: the title alone decides.
    disc = Disc("alpha", "");
    EXPECT_EQ(disc->Execute().code, 0);
    EXPECT_EQ(S(state().sourcePath), Installer(volumes.File("ALPHA")) + "\\");
}

TEST_F(OperationsDisc, TheInstallerFolderIsTheSourceButNoDisc)
{
    Mount("DISC1");  // lacks the file: not accepted
    installer.Write("check.txt", "x");
    state().SetCurrentDisc("old.txt", "OLD", "Old");
    auto disc = Disc("DISC1", "check.txt");
    EXPECT_EQ(disc->Execute().code, 0);
    EXPECT_EQ(S(state().sourcePath), Installer(installer.Path()) + "\\");
    // Files come from the installer folder now, but that folder has no disc identity, so the
    // record of the previous disc stays.
    ExpectDisc("old.txt", "OLD", "Old");
    EXPECT_EQ(bridge.CountCalls("RequestDisc"), 0u);

    // A folder of that name beside the installer is no check file.
    std::filesystem::create_directories(installer.File("folder.txt"));
    // An empty answer counts as a cancelled dialog. Getting that far shows that neither the volume
    // nor the folder was accepted.
    bridge.QueueDiscAnswer("");
    EXPECT_EQ(Disc("DISC1", "folder.txt")->Execute().code, kResultCancel);
    EXPECT_EQ(bridge.CountCalls("RequestDisc"), 1u);
}

TEST_F(OperationsDisc, TheInstallerFolderAndCheckFileAreJoinedWhole)
{
    // An installer folder so deep that it and "check.txt" make the longest
    // path there is. A check file one component longer must not be taken
    // for that file, as a path cut to the longest length would be.
    const std::string name = "check.txt";
    std::string folder = installer.Path() + "/";
    // Counts the characters the folder must still gain: folder and file name together have to come
    // to exactly 4095.
    std::size_t left = 4095 - name.size() - folder.size();
    while (left > 0) {
        // A chunk is one folder name and its slash, so a name has at most 200 letters, which
        // common file systems accept.
        std::size_t chunk = std::min<std::size_t>(201, left);
        // A rest of 1 would have room for a slash but no name. With 202 left, a chunk of 201 would
        // leave 1, so 200 is taken and the last 2 become "d/".
        if (left - chunk == 1) --chunk;
        folder += std::string(chunk - 1, 'd') + "/";
        left -= chunk;
    }
    ASSERT_EQ(folder.size() + name.size(), 4095u);
    std::filesystem::create_directories(folder);
    WriteFile(folder + name);
    ASSERT_TRUE(std::filesystem::is_regular_file(folder + name));
    services().SetInstallerPath(folder.c_str());

    // The joined path has 4095 + 5 = 4100 characters; cut to 4095 it would name the existing file.
    // No answer is queued, and the dialog then counts as cancelled.
    EXPECT_EQ(Disc("DISC1", "check.txt\\more")->Execute().code, kResultCancel);
    EXPECT_EQ(bridge.CountCalls("RequestDisc"), 1u);
    EXPECT_EQ(Disc("DISC1", "check.txt")->Execute().code, 0);
    // The folder already ends in a separator, so no second one is added.
    EXPECT_EQ(S(state().sourcePath), Installer(folder));
    EXPECT_EQ(bridge.CountCalls("RequestDisc"), 1u);
}

TEST_F(OperationsDisc, TheDialogsAnswerIsTheDisc)
{
    state().SetCurrentDisc("old.txt", "OLD", "Old");
    // No volume is mounted and the installer folder is empty, so the dialog is reached. The answer
    // has no closing backslash; the source path is expected with one.
    bridge.QueueDiscAnswer("\\media\\inserted");
    auto disc = Disc("DISC2", "check.txt", "Disc 2");
    EXPECT_EQ(disc->Execute().code, 0);
    EXPECT_EQ(S(state().sourcePath), "\\media\\inserted\\");
    ExpectDisc("check.txt", "DISC2", "Disc 2");
    EXPECT_FALSE(InstallerEngine::IsStopRequested());
    const std::vector<Testing::BridgeCall> calls = bridge.Calls();
    // Without this assertion the loop below would pass unnoticed if no request had been recorded.
    ASSERT_EQ(bridge.CountCalls("RequestDisc"), 1u);
    for (const Testing::BridgeCall& call : calls) {
        if (call.name != "RequestDisc") continue;
        EXPECT_EQ(call.texts, (std::vector<std::string>{"DISC2", "check.txt", "Disc 2"}));
    }
}

TEST_F(OperationsDisc, ACancelledDialogStopsTheInstallation)
{
    state().SetCurrentDisc("old.txt", "OLD", "Old");
    // Nonempty values are set first so that "left alone" can be told from "cleared" after the
    // cancel.
    state().sourcePath = "kept\\";
    auto disc = Disc("DISC2", "check.txt", "Disc 2");
    const InstallerResult result = disc->Execute();
    EXPECT_EQ(result.code, kResultCancel);
    EXPECT_EQ(S(result.message), "Installation canceled.");
    EXPECT_TRUE(InstallerEngine::IsStopRequested());
    EXPECT_EQ(S(state().sourcePath), "kept\\");
    ExpectDisc("old.txt", "OLD", "Old");
    EXPECT_EQ(bridge.CountCalls("RequestDisc"), 1u);
}

// One disc element yields two operations, the request first and the matching close behind it.
TEST_F(OperationsDisc, TheElementParsesIntoItsPairOfClasses)
{
    OperationRegistry::Reset();
    RegisterScriptOperations();
    OperationList list;
    FileListParser parser(list);
    const std::string script =
        "<then><disc name=\"{DiscOne}\" with_title=\"DISC1\" with_file=\"check.txt\"></disc></then>";
    const InstallerResult result = parser.LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
    // The registry is global, so it is emptied before the first assertion that could leave the
    // test early. The operations already in the list do not need it.
    OperationRegistry::Reset();
    EXPECT_EQ(result.code, 0) << S(result.message);
    ASSERT_EQ(list.operations.size(), 2u);
    auto* disc = dynamic_cast<RequestCD*>(list.operations[0]);
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(S(disc->name), "Disc 1");
    EXPECT_EQ(S(disc->title), "DISC1");
    EXPECT_EQ(S(disc->checkFile), "check.txt");
    EXPECT_NE(dynamic_cast<CloseCD*>(list.operations[1]), nullptr);
}

}  // namespace
}  // namespace Corvalde::Installer
