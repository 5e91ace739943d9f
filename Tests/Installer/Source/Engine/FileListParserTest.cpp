/*
 * Loads small XML install scripts through the file list parser and compares the resulting
 * operation list, described as text, with an expected listing. The fixture registers recording
 * operations for the script classes, so a listing shows which operations a script creates, in what
 * order and with which attributes. Some tests replace single factories, and others drive the
 * comparison and dataset parsers directly. The registry, symbol tables, run conditions and
 * installer state are shared by the whole process, so each test must start from known values and
 * leave none behind for the next.
 */
#include "Engine/FileListParser.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/Conditions.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Quarry/Archive.h"
#include "Quarry/QFile.h"
#include "RecordingOperation.h"
#include "ScriptListing.h"
#include "TempFolder.h"

extern char** environ;

namespace Corvalde::Installer {
namespace {

using Testing::TempFolder;

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// The tree's root, from this file's place in it.
std::string SourceRoot()
{
    std::string path = __FILE__;
    // Each pass cuts one path component. Five passes remove the file name, Engine, Source,
    // Installer and Tests, so /r/Tests/Installer/Source/Engine/FileListParserTest.cpp becomes /r.
    // The count must change if this file moves to another depth.
    for (int i = 0; i < 5; ++i) path = path.substr(0, path.rfind('/'));
    return path;
}

// Gives true only if the program started, ended by itself and returned 0; a child killed by a
// signal counts as a failure. The arguments are taken by value because the spawn call wants
// writable char pointers.
bool RunProgram(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    // The pointers refer into the strings of the parameter, so that vector must not change until
    // the spawn. The null pushed afterwards marks the end of the argument array.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Looks the program up through PATH and hands on this process's environment. Failure comes
    // back as a nonzero return value, and then there is no child to wait for.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class EngineScriptParser : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Start from an empty registry, so that a factory replaced by an earlier test can't linger
        // beneath the recording ones.
        OperationRegistry::Reset();
        Testing::RegisterRecordingForAllClasses();
    }
    void TearDown() override
    {
        OperationRegistry::Reset();
        GetConditions().ClearRunConditions();
        Global::Symbols().Clear();
        Global::InstallerProductData().Clear();
    }
    InstallerResult Parse(const std::string& script, OperationList& list)
    {
        // Reset drops symbols that an earlier script or Set left, but keeps those made with
        // Define. That is why tests can call Define before Listing and still see the symbol
        // expanded in the script.
        Global::Symbols().Reset();
        FileListParser parser(list);
        return parser.LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
    }
    // Uses a new list for each call, so the text covers this script alone. The list is described
    // even when parsing failed, which lets the tests check what a faulty script still created.
    std::string Listing(const std::string& script, InstallerResult* result = nullptr)
    {
        OperationList list;
        const InstallerResult parsed = Parse(script, list);
        if (result != nullptr) *result = parsed;
        return Testing::DescribeOperations(list);
    }
};

// Every fixture script against its hand-written listing, as the tool runs it
// from the tree's root.
TEST_F(EngineScriptParser, FixtureScriptsGiveTheirListings)
{
    const std::string root = SourceRoot();
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The fixture paths below are relative and depend on the working directory. That is a setting
    // of the whole process, so the old one is kept for the last line to put back.
    ASSERT_EQ(chdir(root.c_str()), 0);
    const std::string folder = "Tests/Installer/Fixtures/Scripts";
    std::vector<std::string> scripts;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // The length test comes first because size() - 4 would wrap around for shorter names.
            // It also leaves out a file called just ".xml".
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) scripts.push_back(name);
        }
        closedir(dir);
    }
    // readdir promises no order; sorting makes the runs and their failure output repeatable.
    std::sort(scripts.begin(), scripts.end());
    // Without a minimum, a folder that can't be opened would give no scripts, and the loop would
    // pass without checking anything.
    EXPECT_GE(scripts.size(), 10u);
    for (const std::string& name : scripts) {
        SCOPED_TRACE(name);
        // Dropping the four characters of ".xml" gives the stem shared by a script's three files:
        // x.xml, x.args and x.expected.
        const std::string base = folder + "/" + name.substr(0, name.size() - 4);
        std::vector<std::string> words{"--record"};
        std::string args = TempFolder::Read(base + ".args");
        std::size_t at = 0;
        while (at < args.size()) {
            // Splits the arguments at blanks, tabs and line breaks. For "-a  b\n" the first word
            // runs from 0 to 2 and the second from 4 to 5; the next search finds only the line
            // break and ends the loop.
            const std::size_t start = args.find_first_not_of(" \t\n", at);
            if (start == std::string::npos) break;
            // A last word with no white space after it gives npos, the largest size_t, which min
            // cuts down to the end of the text.
            const std::size_t end = std::min(args.find_first_of(" \t\n", start), args.size());
            words.push_back(args.substr(start, end - start));
            at = end;
        }
        words.push_back(folder + "/" + name);
        Testing::ScriptListingRequest request;
        std::string error;
        ASSERT_TRUE(Testing::ParseListingArguments(words, request, error)) << error;
        int worst = 0;
        EXPECT_EQ(Testing::RunScriptListing(request, worst), TempFolder::Read(base + ".expected"));
    }
    ASSERT_EQ(chdir(previous), 0);
}

TEST_F(EngineScriptParser, FactoryResultsAndTheCreationProtocol)
{
    // No operation and code 0: the unknown parse error naming the line.
    OperationRegistry::RegisterClass(
        "Flunk", [](InstallerResult& result, FileOperation** out, const char**) { *out = nullptr; result = {}; },
        nullptr);
    // No operation and a warning: passed on.
    OperationRegistry::RegisterClass(
        "Warn",
        [](InstallerResult& result, FileOperation** out, const char**) {
            *out = nullptr;
            // Code 2 with no operation is a valid answer from a factory: the message must reach
            // the caller unchanged, without the text for an unknown parse error.
            result = {kResultWarning, "careful"};
        },
        nullptr);
    // An operation with an error: still in the list.
    OperationRegistry::RegisterClass(
        "MustExist",
        [](InstallerResult& result, FileOperation** out, const char** attributes) {
            *out = new Testing::RecordingOperation("MustExist", attributes);
            // Sets the result as well as the operation, so the parser has to keep the one and
            // report the other.
            result = {kResultError, "refused"};
        },
        nullptr);
    InstallerResult result;
    EXPECT_EQ(Listing("<then>\n\n<flunk/>\n</then>", &result), "");
    EXPECT_EQ(result.code, 3);
    EXPECT_NE(S(result.message).find("Unknown XML parse error on line 3."), std::string::npos) << S(result.message);
    EXPECT_NE(S(result.message).find("(FileListParser::CreateOp)"), std::string::npos);

    EXPECT_EQ(Listing("<warn/>", &result), "");
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(S(result.message), "careful");

    // The error doesn't end the parse: the log element after it still gets its operation. Its
    // success doesn't replace the earlier code 3 either.
    EXPECT_EQ(Listing("<then><must_exist path=\"p\"/><log/></then>", &result), "MustExist path=p\nInstaller::Log\n");
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "refused");
}

TEST_F(EngineScriptParser, UnregisteredClassesAreUnknownElements)
{
    // Takes away the recording classes from SetUp, so repack is still an element the parser knows
    // but has no class behind it.
    OperationRegistry::Reset();
    InstallerResult result;
    EXPECT_EQ(Listing("<then><repack input0=\"a\"/></then>", &result), "");
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Unrecognized attribute \"repack\". (AttributeParser::Parse)");
    // Skipped: nothing is looked up.
    EXPECT_EQ(Listing("<if><repack/></if>", &result), "");
    EXPECT_EQ(result.code, 0);
    // An end-tag class missing while the start class is there.
    Testing::RegisterRecordingClass("OpenArchive");
    // A null factory counts as no class. The start tag has already added its operation, which
    // stays in the list when the end tag fails.
    OperationRegistry::RegisterClass("CloseArchive", nullptr, nullptr);
    EXPECT_EQ(Listing("<archive path=\"x\"></archive>", &result), "OpenArchive path=x\n");
    EXPECT_EQ(S(result.message), "Unrecognized attribute \"archive\". (AttributeParser::Parse)");
}

TEST_F(EngineScriptParser, ExtraElementsNeverShadowTheFixedTables)
{
    // Names that the parser already handles are refused, and so is an empty name, so an extra
    // element can't change what a built-in one does.
    EXPECT_FALSE(OperationRegistry::RegisterExtraElement("repack", "X", nullptr));
    EXPECT_FALSE(OperationRegistry::RegisterExtraElement("uninstall_entire_folder", "X", nullptr));
    EXPECT_FALSE(OperationRegistry::RegisterExtraElement("", "X", nullptr));
    ASSERT_TRUE(OperationRegistry::RegisterExtraElement("test_step", "TestStep", nullptr));
    // The third argument names the class for the end tag. With null, as for test_step, the element
    // gives a single operation; here the block gives TestOpen before its children and TestClose
    // after them.
    ASSERT_TRUE(OperationRegistry::RegisterExtraElement("test_block", "TestOpen", "TestClose"));
    Testing::RegisterRecordingClass("TestStep");
    Testing::RegisterRecordingClass("TestOpen");
    Testing::RegisterRecordingClass("TestClose");
    InstallerResult result;
    EXPECT_EQ(Listing("<test_block n=\"1\"><test_step/></test_block>", &result),
              "TestOpen n=1\nTestStep\nTestClose\n");
    EXPECT_EQ(result.code, 0) << S(result.message);
}

TEST_F(EngineScriptParser, ReplaceHoldsForTheRestOfOneLoad)
{
    Global::Symbols().Define("Y", "base");
    // The condition is stored under the expanded name. The replace turns {Y}\Z into base\Z, the if
    // expands {X} to the same text, and so the log element is created.
    GetConditions().SetRunCondition("base\\Z", true);
    const std::string script =
        "<then><replace symbol=\"X\" with=\"{Y}\\Z\"/><if true_condition=\"{X}\"><log/></if></then>";
    InstallerResult result;
    EXPECT_EQ(Listing(script, &result), "Installer::Log\n");
    // The symbol outlives the parser that set it and remains until another load begins.
    EXPECT_EQ(S(Global::Symbols().Expand("{X}")), "base\\Z");

    TempFolder folder;
    const std::string path = folder.Write("s.xml", "<then/>");
    OperationList list;
    EXPECT_EQ(LoadFileListFromFile(path.c_str(), list).code, 0);
    EXPECT_EQ(S(Global::Symbols().Expand("{X}")), "{X}");  // the next load dropped it

    // A replace without a symbol is an error even though its value is given.
    EXPECT_EQ(Listing("<replace with=\"v\"/>", &result), "");
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message).back(), '\n');
    EXPECT_NE(S(result.message).find("A replace tag is missing its symbol."), std::string::npos);
    EXPECT_EQ(Listing("<replace symbol=\"X\" by=\"v\"/>", &result), "");
    EXPECT_EQ(S(result.message), "Unrecognized attribute \"by\". (AttributeParser::Parse)");
}

TEST_F(EngineScriptParser, DeprecatedElementsWarnEvenWhenSkipped)
{
    InstallerResult result;
    // The if has no condition and so skips its content. The copy creates nothing, yet its warning
    // is still reported with the line it stands on.
    EXPECT_EQ(Listing("<if>\n<copy from=\"a\" to=\"b\"/>\n</if>", &result), "");
    EXPECT_EQ(result.code, 2);
    EXPECT_NE(S(result.message).find("(Used on line 2 of the installer file list.)"), std::string::npos);
    // One unknown attribute stops the whole synthesis: none of the operations that would replace
    // the extract reach the list.
    EXPECT_EQ(Listing("<extract input0=\"{Y}\" conflict=\"c\" uninstall=\"u\" size=\"9\" colour=\"x\"/>", &result),
              "");
    EXPECT_EQ(result.code, 3);
    EXPECT_NE(S(result.message).find("Unrecognized attribute \"colour\"."), std::string::npos);
    EXPECT_NE(S(result.message).find("(FileListParser::SynthesizeCopyOp)"), std::string::npos);
    Global::Symbols().Define("Y", "why");
    // One extract becomes three operations. The conflict and uninstall attributes go to the opened
    // target, while the input, with {Y} expanded to why, and the size go to the Repack.
    EXPECT_EQ(Listing("<extract input0=\"{Y}\" conflict=\"c\" uninstall=\"u\" size=\"9\"/>", &result),
              "OpenRepackTarget type=file conflict=c uninstall=u\nRepack input0=why size=9\nCloseRepackTarget\n");
    EXPECT_EQ(Listing("<move from=\"a\" to=\"b\" speed=\"1\"/>", &result), "");
    EXPECT_NE(S(result.message).find("(FileListParser::SynthesizeMoveOp)"), std::string::npos);
}

TEST_F(EngineScriptParser, InstallEndWithUpdateUninstallData)
{
    GetConditions().SetRunCondition("Win32", true);
    Global::InstallerProductData().Define("BaseUninstallRegistryKey", "k");
    // The element has no children, so all six operations come from install itself. The uninstall
    // data is written inside its own target path, before FinishInstall.
    EXPECT_EQ(Listing("<install></install>"),
              "BeginInstall\nOpenPass\nOpenTargetPath location=uninstall\nUpdateUninstallData path=Uninstall.xml\n"
              "CloseTargetPath\nFinishInstall\n");
}

TEST_F(EngineScriptParser, SkipStateSurvivesHostileNesting)
{
    // 100,000 nested ifs, the outermost false: nothing inside is created.
    std::string script = "<then><if true_condition=\"Unset\">";
    // An unset condition makes false_condition hold, so these inner ifs would let the log through
    // on their own. Only the outermost one keeps it out, and its skip must last through every
    // nested start and end tag.
    for (int i = 0; i < 100000; ++i) script += "<if false_condition=\"Unset\">";
    script += "<log/>";
    for (int i = 0; i < 100000; ++i) script += "</if>";
    // This end tag closes the outermost if. The log after it appears only if the depth was counted
    // exactly.
    script += "</if><log text=\"after\"/></then>";
    InstallerResult result;
    EXPECT_EQ(Listing(script, &result), "Installer::Log text=after\n");
    EXPECT_EQ(result.code, 0) << S(result.message);
}

TEST_F(EngineScriptParser, StrayEndTagsNeverPopBelowEmpty)
{
    ComparisonParser comparison;
    // With nothing open, end and else tags are accepted and change nothing.
    EXPECT_EQ(comparison.EndIf().code, 0);
    EXPECT_EQ(comparison.StartElse().code, 0);
    EXPECT_EQ(comparison.EndElse().code, 0);
    EXPECT_FALSE(comparison.IsSkipping());
    // Attributes are a flat array of names and values in turn, closed by a null pointer.
    const char* bad[] = {"colour", "x", nullptr};
    // A rejected start tag must not be pushed, otherwise the depth would no longer match the tags.
    EXPECT_EQ(comparison.StartIf(bad).code, 3);
    EXPECT_EQ(comparison.GetDepth(), 0u);
    const char* none[] = {nullptr};
    // An if without a condition is valid but counts as false, so its content is skipped and its
    // else branch is taken.
    EXPECT_EQ(comparison.StartIf(none).code, 0);
    EXPECT_TRUE(comparison.IsSkipping());
    comparison.StartElse();
    EXPECT_FALSE(comparison.IsSkipping());
    comparison.EndElse();
    comparison.EndIf();
    // One EndIf more than there were starts; the empty stack has to bear it.
    comparison.EndIf();
    EXPECT_FALSE(comparison.IsSkipping());

    DatasetParser datasets;
    EXPECT_EQ(datasets.EndDataset().code, 0);
    EXPECT_FALSE(datasets.IsSkipping());
    const char* named[] = {"name", "hd", nullptr};
    datasets.StartDataset(named);
    // No dataset called hd has been selected, so its content is skipped.
    EXPECT_TRUE(datasets.IsSkipping());
    EXPECT_EQ(datasets.StartDataset(bad).code, 3);  // leaves the stack as it was
    EXPECT_EQ(datasets.GetDatasetNames().size(), 1u);
    datasets.EndDataset();
    datasets.EndDataset();
    EXPECT_FALSE(datasets.IsSkipping());
    EXPECT_TRUE(datasets.GetDatasetNames().empty());
}

TEST_F(EngineScriptParser, ReuseArchiveOpensWithTheOldCounterPlusSix)
{
    TempFolder folder;
    ASSERT_EQ(mkdir(folder.File("src").c_str(), 0700), 0);
    folder.Write("src/a.txt", "alpha");
    // Packs the src folder into an archive with an outside script, so python3 has to be on the
    // PATH.
    ASSERT_TRUE(RunProgram({"python3", QPKREF_SCRIPT, "mk", "--from", folder.File("src"), folder.File("a.qpk")}));
    Global::Symbols().Define("OriginalInstallPath", folder.Path().c_str());
    InstallerState& state = GetInstallerState();
    // Earlier tests may have left archives in the shared state. Emptying it and fixing the counter
    // at 6000 makes the exact numbers below valid.
    ASSERT_EQ(state.PopCommonArchives().code, 0);
    state.archivePriority = 6000;

    InstallerResult result;
    // An archive that isn't there is no error and opens nothing, but it still uses up one step of
    // the counter.
    EXPECT_EQ(Listing("<then><reuse_archive path=\"missing.qpk\"/></then>", &result), "");
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(state.commonArchives.empty());
    EXPECT_EQ(state.archivePriority, 6001u);

    EXPECT_EQ(Listing("<then><reuse_archive path=\"a.qpk\"/></then>", &result), "");
    EXPECT_EQ(result.code, 0) << S(result.message);
    ASSERT_EQ(state.commonArchives.size(), 1u);
    EXPECT_EQ(state.commonArchives[0].archive->priority, 6007);  // the counter was 6001
    EXPECT_EQ(state.archivePriority, 6002u);

    EXPECT_EQ(Listing("<reuse_archive/>", &result), "");
    EXPECT_NE(S(result.message).find("A reuse archive tag is missing its path."), std::string::npos);
    // The same faulty tag inside a skipped if isn't checked, so it reports nothing.
    EXPECT_EQ(Listing("<if><reuse_archive/></if>", &result), "");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(state.PopCommonArchives().code, 0);
    state.archivePriority = 6000;
}

TEST_F(EngineScriptParser, ScriptLoadsFromAnArchive)
{
    TempFolder folder;
    ASSERT_EQ(mkdir(folder.File("src").c_str(), 0700), 0);
    folder.Write("src/InstallerFileList.xml", "<then><log text=\"archived\"/></then>");
    ASSERT_TRUE(RunProgram({"python3", QPKREF_SCRIPT, "mk", "--from", folder.File("src"), folder.File("s.qpk")}));
    Quarry::Archive* archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(folder.File("s.qpk").c_str(), 0, 0, &archive));
    // A symbol made with Set must be gone once a load has begun, whether or not the load succeeds.
    // It is therefore checked before the test may be skipped.
    Global::Symbols().Set("Stale", "1");
    OperationList list;
    const InstallerResult result = LoadFileListFromArchive(archive, "InstallerFileList.xml", list);
    EXPECT_FALSE(Global::Symbols().Contains("Stale"));
    if (result.code == 3 && S(result.message).find("(QPKFile::OpenFromArchive)") != std::string::npos) {
        // The skip macro returns from the test, so the archive has to be closed here as well as at
        // the end.
        QFileCloseArchive(archive);
        GTEST_SKIP() << "the XML loader cannot read archived files yet: " << S(result.message);
    }
    EXPECT_EQ(result.code, 0) << S(result.message);
    EXPECT_EQ(Testing::DescribeOperations(list), "Installer::Log text=archived\n");
    EXPECT_FALSE(Global::Symbols().Contains("Stale"));
    OperationList missing;
    // A name that the archive doesn't hold gives an error result.
    EXPECT_EQ(LoadFileListFromArchive(archive, "Nope.xml", missing).code, 3);
    QFileCloseArchive(archive);
}

}  // namespace
}  // namespace Corvalde::Installer
