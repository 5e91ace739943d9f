// The script elements of the test support: attribute errors at parse time
// and the phase each element acts in. Whole runs with them are checked end
// to end by the EngineRun checks.
#include <gtest/gtest.h>

#include <string>

#include "Engine/FileListParser.h"
#include "Engine/FileOperation.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Support/TempFolder.h"
#include "Support/TestElements.h"

namespace Corvalde::Installer {
namespace {

using Testing::TempFolder;

// Gives each test freshly registered elements and a reset installer state. Both are reached
// through global functions, so TearDown resets them again to keep one test from affecting the
// next.
class EngineTestElements : public ::testing::Test {
protected:
    void SetUp() override
    {
        OperationRegistry::Reset();
        // Has to come after the registry's Reset, since the elements must be registered again
        // after one.
        Testing::RegisterTestElements();
        GetInstallerState().Reset();
    }
    void TearDown() override
    {
        // The operations are dropped while their classes are still registered.
        list.Clear();
        GetInstallerState().Reset();
        OperationRegistry::Reset();
    }

    // Wraps the body in a script, writes it to the temporary folder and parses it from there, as a
    // real file list would be. The list is emptied first, so operations[0] is the first element of
    // the newest body.
    InstallerResult Load(const std::string& body)
    {
        list.Clear();
        const std::string path = folder.Write("InstallerFileList.xml", "<then>\n" + body + "\n</then>\n");
        return LoadFileListFromFile(path.c_str(), list);
    }

    TempFolder folder;
    // Refilled by each Load, so keep no reference to an operation across two calls.
    OperationList list;
};

TEST_F(EngineTestElements, AttributeErrorsAtParseTime)
{
    // One bad attribute per row, with a good script at the end. The count 4294967296 is 2 to the
    // power of 32, one more than an unsigned 32-bit number holds; it must be refused, not wrapped
    // to 0.
    const struct {
        const char* body;
        int32_t code;
        const char* message;
    } kCases[] = {
        {"<test_file path=\"a\" colour=\"red\"/>", 3, "Unrecognized attribute \"colour\". (AttributeParser::Parse)"},
        {"<test_pass count=\"2\"/>", 3, "Unrecognized attribute \"count\". (AttributeParser::Parse)"},
        {"<test_result phase=\"later\" code=\"3\"/>", 3, "Bad value \"later\" of attribute phase. (TestElements)"},
        {"<test_stop/>", 3, "Bad value \"\" of attribute phase. (TestElements)"},
        {"<test_jobs count=\"-1\"/>", 3, "Bad value \"-1\" of attribute count. (TestElements)"},
        {"<test_jobs count=\"4294967296\"/>", 3, "Bad value \"4294967296\" of attribute count. (TestElements)"},
        {"<test_delete path=\"a\" type=\"link\"/>", 3, "Bad value \"link\" of attribute type. (TestElements)"},
        {"<test_file path=\"a\" optional=\"maybe\"/>", 3, "Bad value \"maybe\" of attribute optional. (TestElements)"},
        {"<test_file path=\"a\" weight=\"-2\"/>", 3, "Bad value \"-2\" of attribute weight. (TestElements)"},
        {"<test_file path=\"a\" text=\"x\" optional=\"yes\" weight=\"0.5\" conflict=\"replace\"/>", 0, ""},
    };
    for (const auto& test : kCases) {
        const InstallerResult result = Load(test.body);
        EXPECT_EQ(result.code, test.code) << test.body;
        // Looks for the expected text anywhere in the message. An empty text is found in every
        // string, so the last row in effect checks only the code.
        EXPECT_NE(result.message.find(test.message), STL::String::npos) << test.body << ": " << result.message;
    }
}

// Each phase of every element, in the order the runner calls them.
std::string PhaseCodes(FileOperation& operation)
{
    InstallerResult (FileOperation::*const kPhases[])() = {
        &FileOperation::Validate,  &FileOperation::CalculateDiskSpaceAndInstallDuration,
        &FileOperation::ConflictCheck, &FileOperation::Preflight,
        &FileOperation::Preload,   &FileOperation::Execute,
        &FileOperation::Postflight};
    std::string codes;
    // Adds one digit per phase, which works for codes 0 to 9 only. The loop goes on after a code
    // other than 0, so a result that also showed up in a later phase would be seen.
    for (auto phase : kPhases) codes += static_cast<char>('0' + (operation.*phase)().code);
    return codes;
}

TEST_F(EngineTestElements, ResultsAndStopsInTheirNamedPhaseOnly)
{
    // The 2 moves one place to the right with each row, in the order of kPhases: conflictcheck is
    // third, hence "0020000". Changing that order means changing these strings.
    const struct {
        const char* phase;
        const char* codes;
    } kCases[] = {{"validate", "2000000"},  {"diskspace", "0200000"}, {"conflictcheck", "0020000"},
                  {"preflight", "0002000"}, {"preload", "0000200"},   {"execute", "0000020"},
                  {"postflight", "0000002"}};
    for (const auto& test : kCases) {
        ASSERT_EQ(Load(std::string("<test_result phase=\"") + test.phase + "\" code=\"2\" text=\"w\"/>").code, 0);
        ASSERT_EQ(list.operations.size(), 1u);
        EXPECT_EQ(PhaseCodes(*list.operations[0]), test.codes) << test.phase;
    }
}

TEST_F(EngineTestElements, PassesCountInEveryPhaseAndNonfatalOnlyInExecute)
{
    ASSERT_EQ(Load("<test_pass/>\n<test_nonfatal>\n</test_nonfatal>").code, 0);
    // The nonfatal block adds two operations, one for its start tag and one for its end tag, next
    // to the one from test_pass.
    ASSERT_EQ(list.operations.size(), 3u);
    InstallerState& state = GetInstallerState();
    EXPECT_EQ(PhaseCodes(*list.operations[0]), "0000000");
    // Seven phases ran, each adding 1 to a count that SetUp had reset.
    EXPECT_EQ(state.passNumber, 7);
    // Other phases of the start operation leave the flag alone; its Execute turns the flag on, and
    // the Execute of the end operation turns it off.
    list.operations[1]->Validate();
    list.operations[1]->Postflight();
    EXPECT_FALSE(state.IsNonfatal());
    list.operations[1]->Execute();
    EXPECT_TRUE(state.IsNonfatal());
    list.operations[2]->Execute();
    EXPECT_FALSE(state.IsNonfatal());
}

TEST_F(EngineTestElements, FilesExpandSymbolsAndReportTheirSizeAndWeight)
{
    Global::Symbols().Define("TestRoot", "\\data");
    // The symbol table leaves an unknown key in the text, so the size is still "{TestSize}", which
    // is no number, and the load fails.
    ASSERT_EQ(Load("<test_file path=\"\"/>\n<test_file path=\"{TestRoot}\\a\" size=\"{TestSize}\" weight=\"3\"/>\n"
                   "<test_file path=\"{TestRoot}\\b\" text=\"four\"/>")
                  .code,
              3);  // {TestSize} is not defined
    Global::Symbols().Define("TestSize", "70000");
    // The same script loads once the symbol exists, so it must be defined before the file is
    // parsed.
    ASSERT_EQ(Load("<test_file path=\"\"/>\n<test_file path=\"{TestRoot}\\a\" size=\"{TestSize}\" weight=\"3\"/>\n"
                   "<test_file path=\"{TestRoot}\\b\" text=\"four\"/>")
                  .code,
              0);
    ASSERT_EQ(list.operations.size(), 3u);
    // An empty path gets through the parser and is refused only in this phase.
    EXPECT_EQ(list.operations[0]->Validate().code, 3);
    EXPECT_EQ(list.operations[1]->Validate().code, 0);
    list.operations[1]->CalculateDiskSpaceAndInstallDuration();
    list.operations[2]->CalculateDiskSpaceAndInstallDuration();
    // The byte count comes from the size attribute where there is one, otherwise from the text:
    // "four" has 4 characters. Without a weight attribute the weight is 1.
    EXPECT_EQ(list.operations[1]->byteCount, 70000u);
    EXPECT_EQ(list.operations[1]->weight, 3.0f);
    EXPECT_EQ(list.operations[2]->byteCount, 4u);
    EXPECT_EQ(list.operations[2]->weight, 1.0f);
}

}  // namespace
}  // namespace Corvalde::Installer
