// Required files and folders: attributes, the default failure texts, the
// test on disk below the target folder and the test in open archives.
#include "Operations/MustExist.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "OperationsTestSupport.h"
#include "Quarry/QFile.h"
#include "TempFolder.h"
#include "TestArchive.h"

namespace Corvalde::Installer {
namespace {

using Testing::Make;
using Testing::S;
using Testing::TempFolder;

// Fixture for the required-item tests: it adds the two texts from which Validate builds a default
// failure, so the expected messages below depend on their exact wording.
class OperationsMustExist : public Testing::OperationsTest {
protected:
    void SetUp() override
    {
        // The shared set-up runs first, so the two texts are added to whatever tables it leaves.
        OperationsTest::SetUp();
        Global::InstallerLocalization().Set("RequiredFile%sMissing", "Required file %s is missing.");
        Global::InstallerLocalization().Set("RequiredFolder%sMissing", "Required folder %s is missing.");
    }
};

TEST_F(OperationsMustExist, Attributes)
{
    // One script element and what parsing it should leave behind: failureCode and failureText are
    // kept for the later check on disk, while code and message are the outcome of the parse
    // itself.
    struct Case {
        std::vector<const char*> pairs;
        const char* path;
        int32_t type;
        int32_t failureCode;
        const char* failureText;
        int32_t code;
        const char* message;
    };
    // The type is 0 until set, then 1 for a file and 2 for a folder; warning stores failure code 2
    // and error stores 3. {Name} is expanded in the path and in both failure texts, while a %s
    // passes through untouched. The last row shows that parsing goes on after a refused attribute,
    // since the path behind it is still set.
    const Case kCases[] = {
        {{}, "", 0, 0, "", 0, ""},
        {{"path", "Data\\{Name}.txt", "type", "file"}, "Data\\x.txt", 1, 0, "", 0, ""},
        {{"type", "folder"}, "", 2, 0, "", 0, ""},
        {{"warning", "mind {Name}"}, "", 0, 2, "mind x", 0, ""},
        {{"error", "need %s {Name}"}, "", 0, 3, "need %s x", 0, ""},
        // warning and error write the same fields: the later decides.
        {{"error", "e", "warning", "w"}, "", 0, 2, "w", 0, ""},
        {{"warning", "w", "error", "e"}, "", 0, 3, "e", 0, ""},
        // Type keywords are raw and exact; a refused one changes nothing.
        {{"type", "file", "type", "File"},
         "",
         1,
         0,
         "",
         3,
         "Unrecognized item type \"File\". Call support. (MustExist::SetItemType)"},
        {{"type", "{Kind}"},
         "",
         0,
         0,
         "",
         3,
         "Unrecognized item type \"{Kind}\". Call support. (MustExist::SetItemType)"},
        {{"Type", "file"}, "", 0, 0, "", 3, "Unrecognized attribute \"Type\". (AttributeParser::Parse)"},
        {{"message", "m", "path", "p"},
         "p",
         0,
         0,
         "",
         3,
         "Unrecognized attribute \"message\". (AttributeParser::Parse)"},
    };
    Global::Symbols().Set("Name", "x");
    // Kind holds a valid type keyword, so the row with {Kind} would pass if the type were
    // expanded; its refusal proves that the raw text is compared.
    Global::Symbols().Set("Kind", "file");
    for (const Case& item : kCases) {
        SCOPED_TRACE(&item - kCases);
        // Starts with a cancel code and an old message, so the rows that expect 0 and an empty
        // text also prove that a successful parse overwrites the result.
        InstallerResult result{kResultCancel, "stale"};
        std::unique_ptr<MustExist> made = Make<MustExist>(result, item.pairs);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(S(made->path), item.path);
        EXPECT_EQ(made->type, item.type);
        EXPECT_EQ(made->failureCode, item.failureCode);
        EXPECT_EQ(S(made->failureText), item.failureText);
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message), item.message);
    }
}

// Validate needs both a path and a type, and only then supplies a failure of code 3 with a text
// made from the path. A warning or error from the script is left as it is.
TEST_F(OperationsMustExist, ValidateChecksAndFillsInTheDefaultFailure)
{
    struct Case {
        std::vector<const char*> pairs;
        int32_t code;
        const char* message;
        int32_t failureCode;
        const char* failureText;
    };
    // In the third row the path's own %s must come out literally, so it may not be taken as a
    // format again after it has been inserted. The backslash turns into a slash in the default
    // text.
    const Case kCases[] = {
        {{"type", "file"}, 3, "Path not specified. Call support. (MustExist::Validate)", 0, ""},
        {{"path", "x"}, 3, "Type not specified. Call support. (MustExist::Validate)", 0, ""},
        {{"path", "Data\\%s.txt", "type", "file"}, 0, "", 3, "Required file Data/%s.txt is missing."},
        {{"path", "Data\\Maps", "type", "folder"}, 0, "", 3, "Required folder Data/Maps is missing."},
        {{"path", "x", "type", "file", "warning", "w"}, 0, "", 2, "w"},
        {{"path", "x", "type", "folder", "error", "e"}, 0, "", 3, "e"},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(&item - kCases);
        InstallerResult parsed;
        std::unique_ptr<MustExist> made = Make<MustExist>(parsed, item.pairs);
        // The parse must be clean, so that a code 3 below can come only from Validate.
        ASSERT_EQ(parsed.code, 0);
        const InstallerResult result = made->Validate();
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message), item.message);
        EXPECT_EQ(made->failureCode, item.failureCode);
        EXPECT_EQ(S(made->failureText), item.failureText);
    }
}

TEST_F(OperationsMustExist, OnDiskBelowTheTargetFolder)
{
    TempFolder folder;
    folder.Write("present.txt", "x");
    ASSERT_EQ(::mkdir(folder.File("Maps").c_str(), 0700), 0);
    folder.Write("Maps/first.map", "m");
    // The target path ends in a backslash, the installer's separator, although the part before it
    // is a native path.
    GetInstallerState().targetPath = (folder.Path() + "\\").c_str();
    struct Case {
        const char* path;
        const char* type;
        bool present;
    };
    const Case kCases[] = {
        {"present.txt", "file", true},
        {"PRESENT.TXT", "file", true},  // names match without regard to case
        {"Maps\\first.map", "file", true},
        {"missing.txt", "file", false},
        {"Maps", "file", false},  // a folder is no file
        {"Maps", "folder", true},
        {"maps", "folder", true},
        {"present.txt", "folder", false},
        {"Other", "folder", false},
    };
    for (const Case& item : kCases) {
        // Each item runs without a failure attribute, then with a warning and with an error; the
        // empty string stands for the first.
        for (const char* given : {"", "warning", "error"}) {
            SCOPED_TRACE(testing::Message() << item.path << " " << item.type << " " << given);
            InstallerResult parsed;
            std::vector<const char*> pairs = {"path", item.path, "type", item.type};
            if (given[0] != '\0') pairs.insert(pairs.end(), {given, "from the script"});
            std::unique_ptr<MustExist> made = Make<MustExist>(parsed, pairs);
            // Validate has to run before ConflictCheck: without it an element with no warning or
            // error would still have failure code 0 and no text to report.
            ASSERT_EQ(made->Validate().code, 0);
            const InstallerResult result = made->ConflictCheck();
            if (item.present) {
                EXPECT_EQ(result.code, 0);
                EXPECT_EQ(S(result.message), "");
                continue;
            }
            // Only a warning gives 2; an error and the default both give 3.
            EXPECT_EQ(result.code, given[0] == 'w' ? 2 : 3);
            if (given[0] != '\0') {
                EXPECT_EQ(S(result.message), "from the script");
            } else {
                // The default text names the item as the script does, relative to the target and
                // in the script's case: missing.txt gives "Required file missing.txt is missing."
                std::string native = item.path;
                for (char& c : native)
                    if (c == '\\') c = '/';
                const std::string kind = std::string(item.type) == "file" ? "file " : "folder ";
                EXPECT_EQ(S(result.message), "Required " + kind + native + " is missing.");
            }
        }
    }
}

TEST_F(OperationsMustExist, InTheOpenArchivesOnlyFilesCanBeRequired)
{
    TempFolder folder;
    const std::string path = folder.File("common.qpk");
    ASSERT_TRUE(Testing::BuildTestArchive(path, {{"Data\\x.txt", "hello"}}));
    Quarry::Archive* archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 6000, 0, &archive));
    InstallerState& state = GetInstallerState();
    // From here on ConflictCheck looks in the archive instead of the target folder.
    state.PushCommonArchive(archive);
    // The disk is not asked while an archive is visible.
    folder.Write("y.txt", "on disk");
    state.targetPath = (folder.Path() + "\\").c_str();

    struct Case {
        const char* path;
        const char* type;
        int32_t code;
        const char* message;
    };
    // The folder row gets 3 although its element asks for a warning: an unsupported type is an
    // error in the script, not a missing item, so the element's own failure is not used.
    const Case kCases[] = {
        {"Data\\x.txt", "file", 0, ""},
        {"data\\X.TXT", "file", 0, ""},
        {"y.txt", "file", 2, "w"},
        {"Data",
         "folder",
         3,
         "Only 'file' type is supported with an archive. Call support. (MustExist::ConflictCheck)"},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.path);
        InstallerResult parsed;
        std::unique_ptr<MustExist> made = Make<MustExist>(parsed, {"path", item.path, "type", item.type, "warning", "w"});
        // Validate accepts the folder type here; only ConflictCheck finds out that an archive is
        // open.
        ASSERT_EQ(made->Validate().code, 0);
        const InstallerResult result = made->ConflictCheck();
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message), item.message);
    }
    // The installer state is global, so the archive is taken off again before the test ends.
    EXPECT_EQ(state.PopCommonArchives().code, 0);
}

TEST_F(OperationsMustExist, PhaseSlots)
{
    // Only validation and the conflict check do anything; Execute succeeds.
    InstallerResult parsed;
    std::unique_ptr<MustExist> made = Make<MustExist>(parsed, {"path", "absent", "type", "file", "error", "gone"});
    // A target that does not exist makes the check fail, which shows that the phases below succeed
    // even for an item that is missing.
    GetInstallerState().targetPath = "/nonexistent-folder-for-tests\\";
    EXPECT_EQ(made->Validate().code, 0);
    EXPECT_EQ(made->CalculateDiskSpaceAndInstallDuration().code, 0);
    // The element adds nothing to the disk space or to the progress: both values stay zero after
    // the calculation.
    EXPECT_EQ(made->weight, 0.0f);
    EXPECT_EQ(made->byteCount, 0u);
    const InstallerResult checked = made->ConflictCheck();
    EXPECT_EQ(checked.code, 3);
    EXPECT_EQ(S(checked.message), "gone");
    // The phases are called through pointers to the base class's members, which still dispatch to
    // the overrides of the real object.
    for (InstallerResult (FileOperation::*phase)() :
         {&FileOperation::Preflight, &FileOperation::Preload, &FileOperation::Execute, &FileOperation::Postflight}) {
        const InstallerResult result = (made.get()->*phase)();
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(S(result.message), "");
    }
}

}  // namespace
}  // namespace Corvalde::Installer
