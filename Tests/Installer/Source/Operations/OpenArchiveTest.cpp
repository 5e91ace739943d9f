/*
 * Exercises the pair of operations that open an archive and close it again, from script attributes
 * through validation to the preload and execute phases. Opening pushes one entry on the stack of
 * its channel in the global installer state and closing pops the newest entry, so the two must
 * balance. A failed open therefore pushes an entry too, with a null archive. Preload may run
 * before Execute on the same object, and what it learns about the signature carries over. The
 * fixtures reset the global state, texts and symbols around each test, and those that open
 * archives compare the library's count of open ones to find leaks.
 */
#include "Operations/OpenArchive.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Engine/ApplicationServices.h"
#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Engine/QPKFile.h"
#include "Engine/StreamingServices.h"
#include "Engine/StringUtilities.h"
#include "Operations/RegisterScriptOperations.h"
#include "OperationsTestSupport.h"
#include "Quarry/Archive.h"
#include "TempFolder.h"
#include "TestArchive.h"
#include "TestElements.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;
using Testing::TempFolder;

// Copies the key bytes into a plain vector, so that they can be compared with the expected lists
// and printed when they differ.
std::vector<uint8_t> Bytes(const OpenArchive::KeyBytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Clears the table first, so that the messages are built from these five texts alone and no text
// of an earlier test shows through. The expected messages below repeat the wording exactly.
void SetMessageTexts()
{
    Global::InstallerLocalization().Clear();
    Testing::SetInstallerTexts({{"ContactTechSupport", "Call support."},
                                {"File%sNotFound", "File %s not found."},
                                {"File%sIsCorrupt", "File %s is corrupt."},
                                {"TryDownloadingAgain", "Try downloading again."},
                                {"Error%dOpening%s", "Error %d opening %s."}});
}

// A streaming layer that reports requests waiting in one priority class.
class PendingStreaming : public StandInStreamingServices {
public:
    // Answers from the two fields at the time of the call, so a test can change the class between
    // two preloads without installing another layer.
    uint32_t GetStreamingQueueLength(int32_t priorityClass) override
    {
        return priorityClass == pendingClass ? pending : 0;
    }
    // The end tag keeps its file when requests wait in class 6 and lets it go when they wait only
    // in class 5.
    int32_t pendingClass = 6;
    uint32_t pending = 1;
};

// Covers parsing and validation only, so it needs symbols and texts but no files and no installer
// state.
class OperationsArchiveAttributes : public testing::Test {
protected:
    void SetUp() override
    {
        SetMessageTexts();
        Global::Symbols().Reset();
        Global::Symbols().Set("Name", "game");
    }
    void TearDown() override
    {
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
    }
};

TEST_F(OperationsArchiveAttributes, EveryAttributeSetsItsField)
{
    // One element's attributes, the outcome of the parse, and the fields afterwards. The fields
    // are checked for refused elements too, since attributes read before or after the refused one
    // still count.
    struct Case {
        std::vector<const char*> attributes;
        int32_t code;
        const char* message;
        const char* path;
        const char* view;
        int32_t origin;
        int32_t channel;
        bool optional;
        bool check;
    };
    // Numbers are read as decimal: "0x10" stops at the x and gives 0, and 4294967296 is held at
    // INT32_MAX instead of wrapping round to channel 0. The optional flag is set by a number other
    // than zero, so "yes" leaves it off. An empty signature still turns the check on, and input
    // sets the same field as channel.
    const Case kCases[] = {
        {{}, 0, "", "", "", 0, 0, false, false},
        {{"path", "{Name}\\a.qpk", "view", "{Name}\\sub"}, 0, "", "game\\a.qpk", "game\\sub", 0, 0, false, false},
        {{"origin", "disc"}, 0, "", "", "", 0, 0, false, false},
        {{"origin", "source"}, 0, "", "", "", 0, 0, false, false},
        {{"origin", "target"}, 0, "", "", "", 1, 0, false, false},
        {{"origin", "installer"}, 0, "", "", "", 2, 0, false, false},
        {{"origin", "bundle"}, 0, "", "", "", 3, 0, false, false},
        {{"origin", "root"}, 0, "", "", "", 4, 0, false, false},
        // Matched exactly and not expanded; a refused origin keeps the
        // earlier one.
        {{"origin", "target", "origin", "Disc"}, 3,
         "Unrecognized origin \"Disc\". Call support. (OpenArchive::SetOrigin)", "", "", 1, 0, false, false},
        {{"origin", "{Name}"}, 3, "Unrecognized origin \"{Name}\". Call support. (OpenArchive::SetOrigin)", "", "",
         0, 0, false, false},
        {{"channel", "3"}, 0, "", "", "", 0, 3, false, false},
        {{"input", "5"}, 0, "", "", "", 0, 5, false, false},
        {{"channel", "-1"}, 0, "", "", "", 0, -1, false, false},
        {{"channel", "0x10"}, 0, "", "", "", 0, 0, false, false},
        {{"channel", "4294967296"}, 0, "", "", "", 0, INT32_MAX, false, false},
        {{"optional", "1"}, 0, "", "", "", 0, 0, true, false},
        {{"optional", "2"}, 0, "", "", "", 0, 0, true, false},
        {{"optional", "yes"}, 0, "", "", "", 0, 0, false, false},
        {{"signature", ""}, 0, "", "", "", 0, 0, false, true},
        {{"Path", "a.qpk"}, 3, "Unrecognized attribute \"Path\". (AttributeParser::Parse)", "", "", 0, 0, false,
         false},
        {{"bogus", "1", "channel", "2"}, 3, "Unrecognized attribute \"bogus\". (AttributeParser::Parse)", "", "", 0,
         2, false, false},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.attributes.empty() ? "none" : item.attributes[0]);
        InstallerResult result;
        std::unique_ptr<OpenArchive> made = Testing::Make<OpenArchive>(result, item.attributes);
        // An object is made even when an attribute is refused, which is why its fields can be read
        // in the rows with code 3.
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message), item.message);
        EXPECT_EQ(S(made->path), item.path);
        EXPECT_EQ(S(made->view), item.view);
        EXPECT_EQ(made->origin, item.origin);
        EXPECT_EQ(made->channel, item.channel);
        EXPECT_EQ(made->optional, item.optional);
        EXPECT_EQ(made->checkSignature, item.check);
    }
}

// The value holds three fields divided by slashes: modulus and exponent as pairs of hex digits,
// then a free text. A key is kept only when both numbers decode.
TEST_F(OperationsArchiveAttributes, SignatureKeysAreDecodedOrRefused)
{
    struct Case {
        const char* value;
        int32_t code;
        const char* message;
        std::vector<uint8_t> modulus;
        std::vector<uint8_t> exponent;
        const char* text;
    };
    // The message counts the fields from 1, so 1 is the modulus and 2 the exponent.
    const char* kBad1 = "Invalid signature key field 1. Call support. (OpenArchive::SetSignature)";
    const char* kBad2 = "Invalid signature key field 2. Call support. (OpenArchive::SetSignature)";
    // Each character must be a hex digit and their number even. Signs, a 0x prefix and a trailing
    // space are tried because the usual number parsers would let them through. When only the
    // exponent is bad, the modulus that had already decoded is dropped as well, so no half key
    // remains. With fewer than three fields nothing is decoded, so even "0g" passes there.
    const Case kCases[] = {
        {"abCD/0100/extra", 0, "", {0xAB, 0xCD}, {0x01, 0x00}, "extra"},
        // Without a third field the library's own key is used.
        {"abcd/03", 0, "", {}, {}, ""},
        {"0g/03", 0, "", {}, {}, ""},
        // One part empty is passed on for the library to refuse.
        {"/03/x", 0, "", {}, {0x03}, "x"},
        {"{Name}/03/{Name}", 3, kBad1, {}, {}, ""},
        {"0g/03/x", 3, kBad1, {}, {}, ""},
        {"abc/03/x", 3, kBad1, {}, {}, ""},
        {"-1/03/x", 3, kBad1, {}, {}, ""},
        {"+1/03/x", 3, kBad1, {}, {}, ""},
        {"0x/03/x", 3, kBad1, {}, {}, ""},
        {"ab/3/x", 3, kBad2, {}, {}, ""},
        {"ab/0 /x", 3, kBad2, {}, {}, ""},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.value);
        InstallerResult result;
        std::unique_ptr<OpenArchive> made = Testing::Make<OpenArchive>(result, {"signature", item.value});
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message), item.message);
        // Holds for the refused keys as well: a malformed key must not leave the check switched
        // off.
        EXPECT_TRUE(made->checkSignature);
        EXPECT_EQ(Bytes(made->keyModulus), item.modulus);
        EXPECT_EQ(Bytes(made->keyExponent), item.exponent);
        EXPECT_EQ(S(made->signatureText), item.text);
    }

    // A full-size modulus: 512 digits give 256 bytes, each from its own pair.
    std::string modulus;
    std::vector<uint8_t> expected;
    // Since 37 is odd, i * 37 + 11 modulo 256 takes each byte value exactly once, so a swapped,
    // skipped or repeated pair shows up. The first byte is 11, written "0b"; i = 7 gives 270,
    // which wraps to 14, written "0e".
    for (int i = 0; i < 256; ++i) {
        static const char kDigits[] = "0123456789abcdef";
        const uint8_t byte = static_cast<uint8_t>(i * 37 + 11);
        // The high half comes first, as the decoder expects it.
        modulus += kDigits[byte >> 4];
        modulus += kDigits[byte & 15];
        expected.push_back(byte);
    }
    const std::string value = modulus + "/010001/extra";
    InstallerResult result;
    std::unique_ptr<OpenArchive> made = Testing::Make<OpenArchive>(result, {"signature", value.c_str()});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(Bytes(made->keyModulus), expected);
    // The exponent keeps its leading zero digit and the zero byte in the middle: 010001 is three
    // bytes, not a number with its zeros stripped.
    EXPECT_EQ(Bytes(made->keyExponent), (std::vector<uint8_t>{0x01, 0x00, 0x01}));
    // One digit short: refused, nothing kept.
    const std::string odd = modulus.substr(1) + "/010001/extra";
    // The result of the good parse is used again, so its success has to be overwritten by the
    // refusal.
    made = Testing::Make<OpenArchive>(result, {"signature", odd.c_str()});
    EXPECT_EQ(S(result.message), kBad1);
    EXPECT_TRUE(made->keyModulus.empty());
    EXPECT_TRUE(made->keyExponent.empty());
}

// Parsing accepts whatever number it is given; the range is checked only here, before the channel
// is used to pick one of the stacks.
TEST_F(OperationsArchiveAttributes, ValidationNeedsAPathAndAChannelBelowEight)
{
    struct Case {
        std::vector<const char*> attributes;
        const char* message;
    };
    // Channel 7 is the highest that passes. The last row reaches Validate as 2147483647 and is
    // refused, where a wrapped value of 0 would have opened the archive on the wrong channel.
    const Case kCases[] = {
        {{"path", "a.qpk"}, ""},
        {{"path", "a.qpk", "channel", "7"}, ""},
        {{"channel", "1"}, "Path left unspecified. Call support. (OpenArchive::Validate)"},
        {{"path", "a.qpk", "channel", "8"}, "Invalid channel 8. Call support. (OpenArchive::Validate)"},
        {{"path", "a.qpk", "channel", "-1"}, "Invalid channel -1. Call support. (OpenArchive::Validate)"},
        {{"path", "a.qpk", "input", "4294967296"},
         "Invalid channel 2147483647. Call support. (OpenArchive::Validate)"},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.message);
        InstallerResult result;
        std::unique_ptr<OpenArchive> made = Testing::Make<OpenArchive>(result, item.attributes);
        // Even the rows that fail must parse cleanly, so that the 3 below belongs to Validate.
        ASSERT_EQ(result.code, 0);
        const InstallerResult validated = made->Validate();
        // An empty expected message stands for success.
        EXPECT_EQ(validated.code, item.message[0] == '\0' ? 0 : 3);
        EXPECT_EQ(S(validated.message), item.message);
    }
}

// The phases other than preload and execute must leave both the stacks and the priority counter
// alone, or the tags would no longer pair up.
TEST(OperationsArchivePhases, OnlyPreloadAndExecuteTouchTheStacks)
{
    // There is no fixture here, so the test clears the global state itself before it compares the
    // stacks with their initial condition.
    GetInstallerState().Reset();
    InstallerResult parsed;
    std::unique_ptr<OpenArchive> open = Testing::Make<OpenArchive>(parsed, {"origin", "target", "path", "a.qpk", "channel", "1"});
    CloseArchive close;
    // Both tags are driven through the base class, the way the operation list holds them.
    FileOperation* const operations[] = {open.get(), &close};
    for (FileOperation* operation : operations) {
        using Slot = InstallerResult (FileOperation::*)();
        for (Slot slot : {&FileOperation::CalculateDiskSpaceAndInstallDuration, &FileOperation::ConflictCheck,
                          &FileOperation::Preflight, &FileOperation::Postflight}) {
            const InstallerResult result = (operation->*slot)();
            EXPECT_EQ(result.code, 0);
            EXPECT_EQ(S(result.message), "");
        }
        EXPECT_EQ(operation->byteCount, 0u);
        EXPECT_EQ(operation->weight, 0.0f);
    }
    // The end tag validates even with nothing open.
    EXPECT_EQ(close.Validate().code, 0);
    EXPECT_EQ(open->Validate().code, 0);
    for (const ArchiveStack& stack : GetInstallerState().archiveStacks) EXPECT_TRUE(stack.empty());
    // The counter is checked beside the stacks, because a number taken without a push would not
    // show in them.
    EXPECT_EQ(GetInstallerState().archivePriority, InstallerState::kInitialArchivePriority);
}

// Archives opened from a temporary folder that stands for the target.
class OperationsArchiveOpen : public testing::Test {
protected:
    void SetUp() override
    {
        SetMessageTexts();
        Global::Symbols().Reset();
        GetInstallerState().Reset();
        ClearOptions();
        GetHtmlInstallLog().Clear();
        // The sizes tell the archives apart later: x.txt has 5 bytes in a.qpk and 10 in b.qpk, and
        // y.txt in the sub folder has 7.
        ASSERT_TRUE(Testing::BuildTestArchive(folder.File("a.qpk"), {{"x.txt", "hello"}}));
        ASSERT_TRUE(
            Testing::BuildTestArchive(folder.File("b.qpk"), {{"x.txt", "other text"}, {"sub\\y.txt", "in view"}}));
        // This file exists but is no archive, so opening it fails in the library rather than in
        // the search for the file.
        folder.Write("junk.qpk", std::string(600, 'j'));
        target = ToInstallerPath(STL::String(folder.Path().c_str())) + "\\";
        GetInstallerState().targetPath = target;
        // The counts in the tests are taken relative to this one, so archives that were open
        // before do not disturb them.
        archivesBefore = Quarry::OpenArchiveCount();
    }
    void TearDown() override
    {
        // The reset has to come before the count: it clears the entries a test left on the stacks,
        // and what is still open after that was leaked by an operation.
        GetInstallerState().Reset();
        EXPECT_EQ(Quarry::OpenArchiveCount(), archivesBefore);
        ClearOptions();
        GetHtmlInstallLog().Clear();
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
    }

    // Makes an element that must parse and validate, so that the tests below see only failures of
    // the phase they run. The caller owns the object, which can go through Preload and Execute in
    // turn.
    std::unique_ptr<OpenArchive> Make(const std::vector<const char*>& pairs)
    {
        InstallerResult result;
        std::unique_ptr<OpenArchive> made = Testing::Make<OpenArchive>(result, pairs);
        EXPECT_EQ(result.code, 0) << S(result.message);
        EXPECT_EQ(made->Validate().code, 0);
        return made;
    }
    // Returns the live stack, not a copy, so the same call shows the state after each tag. The
    // channel is not checked and must be 0 to 7.
    static const ArchiveStack& Stack(int32_t channel)
    {
        return GetInstallerState().archiveStacks[static_cast<std::size_t>(channel)];
    }
    // Counts the entries of all channels together, including those with a null archive, so zero
    // means that each open was matched by a close.
    static std::size_t Entries()
    {
        std::size_t count = 0;
        for (const ArchiveStack& stack : GetInstallerState().archiveStacks) count += stack.size();
        return count;
    }
    // The member's size as the archive gives it; -1 when it is not there.
    static int64_t SizeOf(const char* name, Quarry::Archive* archive)
    {
        QPKFile file;
        uint32_t size = 0;
        // Either failure gives -1, which keeps a missing member distinct from an empty one of size
        // 0.
        if (IsFailure(file.Open(name, archive)) || IsFailure(file.GetSize(size))) return -1;
        return size;
    }
    // The full path with native separators, the form in which messages and the log name a file.
    std::string Native(const char* name) const { return folder.File(name); }

    TempFolder folder;
    STL::String target;
    std::size_t archivesBefore = 0;
};

TEST_F(OperationsArchiveOpen, AnOpenedArchiveIsPushedAndTheEndTagClosesIt)
{
    std::unique_ptr<OpenArchive> open = Make({"origin", "target", "path", "a.qpk", "channel", "2"});
    const InstallerResult result = open->Execute();
    EXPECT_EQ(result.code, 0) << S(result.message);
    ASSERT_EQ(Stack(2).size(), 1u);
    // Opening takes one new priority number, the first one above the initial value.
    EXPECT_EQ(Stack(2)[0].priority, InstallerState::kInitialArchivePriority + 1);
    ASSERT_NE(Stack(2)[0].archive, nullptr);
    EXPECT_EQ(SizeOf("x.txt", Stack(2)[0].archive), 5);
    EXPECT_EQ(Quarry::OpenArchiveCount(), archivesBefore + 1);

    // The end tag is given no channel: it finds the entry by itself, here on channel 2.
    CloseArchive close;
    EXPECT_EQ(close.Validate().code, 0);
    EXPECT_EQ(close.Execute().code, 0);
    EXPECT_EQ(Entries(), 0u);
    EXPECT_EQ(Quarry::OpenArchiveCount(), archivesBefore);
    // A second close finds nothing to pop.
    const InstallerResult unbalanced = close.Execute();
    EXPECT_EQ(unbalanced.code, 3);
    EXPECT_EQ(S(unbalanced.message), "Archive stack is unbalanced. (InstallerState::PopArchive)");
}

// Each failing element is nested in a good one on another channel. If a failure pushed nothing,
// its end tag would pop the outer archive and the rest of the outer block would lose its files.
TEST_F(OperationsArchiveOpen, EveryFailedOpenPushesAnEntryOfItsOwn)
{
    // The block around the failures.
    std::unique_ptr<OpenArchive> outer = Make({"origin", "target", "path", "a.qpk", "channel", "0"});
    ASSERT_EQ(outer->Execute().code, 0);
    Quarry::Archive* const outerArchive = Stack(0)[0].archive;

    struct Case {
        std::vector<const char*> attributes;
        int32_t code;
        std::string message;
    };
    // The library opens a view of any folder; only a name it cannot hold
    // makes the view fail.
    const std::string longView(1100, 'v');
    // An optional archive that is missing counts as success but still pushes its empty entry. For
    // the last two rows only the start of the message is compared, since the number after it comes
    // from the library.
    const Case kCases[] = {
        {{"origin", "target", "path", "missing.qpk", "channel", "1", "optional", "1"}, 0, ""},
        {{"origin", "target", "path", "missing.qpk", "channel", "1"},
         3,
         "File " + Native("missing.qpk") + " not found. Call support. (OpenArchive::Execute)"},
        {{"origin", "target", "path", "junk.qpk", "channel", "1"}, 3, "Error "},
        {{"origin", "target", "path", "b.qpk", "channel", "1", "view", longView.c_str()}, 3, "Error "},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.attributes[3]);
        // The counter as the outer block left it; the new entry must lie above this value to be
        // the first one popped.
        const uint32_t before = GetInstallerState().archivePriority;
        std::unique_ptr<OpenArchive> open = Make(item.attributes);
        const InstallerResult result = open->Execute();
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message).substr(0, item.message.size()), item.message);
        // One empty entry, numbered above the archive below it, so the end
        // tag takes it and not the outer archive.
        ASSERT_EQ(Stack(1).size(), 1u);
        EXPECT_EQ(Stack(1)[0].archive, nullptr);
        EXPECT_GT(Stack(1)[0].priority, before);
        // Only the outer archive is still open. In the view row the archive itself had opened
        // before its view failed, so it must have been closed again.
        EXPECT_EQ(Quarry::OpenArchiveCount(), archivesBefore + 1);
        CloseArchive close;
        EXPECT_EQ(close.Execute().code, 0);
        ASSERT_EQ(Stack(0).size(), 1u);
        EXPECT_EQ(Stack(0)[0].archive, outerArchive);
        EXPECT_TRUE(Stack(1).empty());
    }
    // After four failures and four end tags the outer archive can still be read.
    EXPECT_EQ(SizeOf("x.txt", outerArchive), 5);
}

TEST_F(OperationsArchiveOpen, OpenFailuresNameTheFileAndTheError)
{
    std::unique_ptr<OpenArchive> junk = Make({"origin", "target", "path", "junk.qpk"});
    const InstallerResult result = junk->Execute();
    EXPECT_EQ(result.code, 3);
    const std::string message = S(result.message);
    // A search backwards from position 0 can match only there, so this tests how the message
    // begins.
    EXPECT_EQ(message.rfind("Error ", 0), 0u) << message;
    EXPECT_NE(message.find(" opening " + Native("junk.qpk") + ". Call support. (OpenArchive::Execute)"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("Error 2 "), std::string::npos) << message;

    const std::string longView(1100, 'v');
    std::unique_ptr<OpenArchive> view = Make({"origin", "target", "path", "b.qpk", "view", longView.c_str()});
    const std::string viewMessage = S(view->Execute().message);
    // The suffix after the slash tells a failed view from a failed open; the file named is the
    // archive, not the folder of the view.
    EXPECT_NE(viewMessage.find(" opening " + Native("b.qpk") +
                               ". Call support. (OpenArchive::Execute/QFileOpenArchiveView)"),
              std::string::npos)
        << viewMessage;
}

TEST_F(OperationsArchiveOpen, AViewServesItsFolderInPlaceOfTheArchive)
{
    std::unique_ptr<OpenArchive> open = Make({"origin", "target", "path", "b.qpk", "channel", "4", "view", "sub"});
    ASSERT_EQ(open->Execute().code, 0);
    ASSERT_EQ(Stack(4).size(), 1u);
    // The archive took one number and the view the next.
    EXPECT_EQ(Stack(4)[0].priority, InstallerState::kInitialArchivePriority + 2);
    Quarry::Archive* const viewArchive = Stack(4)[0].archive;
    EXPECT_EQ(SizeOf("y.txt", viewArchive), 7);
    EXPECT_EQ(SizeOf("x.txt", viewArchive), -1);
    // The view holds its parent open until it is closed itself.
    EXPECT_EQ(Quarry::OpenArchiveCount(), archivesBefore + 2);
    CloseArchive close;
    // The one pop must release the view and its parent; the count in TearDown would show either of
    // them left open.
    EXPECT_EQ(close.Execute().code, 0);
}

TEST_F(OperationsArchiveOpen, EachOriginHasItsFolder)
{
    // A folder apart from the target, so c.qpk can be found only if the origin picks the right
    // place.
    TempFolder other;
    ASSERT_TRUE(Testing::BuildTestArchive(other.File("c.qpk"), {{"x.txt", "from c"}}));
    // One level at a time, since mkdir does not create missing parents.
    ASSERT_EQ(::mkdir(other.File("B.app").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(other.File("B.app/Contents").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(other.File("B.app/Contents/Resources").c_str(), 0700), 0);
    ASSERT_TRUE(Testing::BuildTestArchive(other.File("B.app/Contents/Resources/c.qpk"), {{"x.txt", "bundled"}}));

    const Testing::ScopedEnvironment bundle{"CORVALDE_BUNDLE_PATH"};
    ::setenv("CORVALDE_BUNDLE_PATH", other.File("B.app").c_str(), 1);
    // The installer, source and bundle origins all lead into this folder, the bundle one through
    // its Contents/Resources.
    GetStandInApplicationServices().SetInstallerPath(other.Path().c_str());
    GetInstallerState().sourcePath = ToInstallerPath(STL::String(other.Path().c_str())) + "\\";
    // The table below keeps only the pointer, so this string must live as long as the table. The
    // root origin takes a complete path and adds no folder to it.
    const std::string absolute = other.File("c.qpk");

    struct Case {
        const char* origin;
        const char* path;
        int64_t size;
    };
    // The size shows which file was opened: 5 is a.qpk in the target, 6 is c.qpk in the other
    // folder and 7 is the copy inside the bundle.
    const Case kCases[] = {
        {"source", "c.qpk", 6},   {"disc", "c.qpk", 6},     {"target", "a.qpk", 5},
        {"installer", "c.qpk", 6}, {"bundle", "c.qpk", 7}, {"root", absolute.c_str(), 6},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.origin);
        std::unique_ptr<OpenArchive> open = Make({"origin", item.origin, "path", item.path});
        const InstallerResult result = open->Execute();
        EXPECT_EQ(result.code, 0) << S(result.message);
        ASSERT_EQ(Stack(0).size(), 1u);
        EXPECT_EQ(SizeOf("x.txt", Stack(0)[0].archive), item.size);
        // Closing in each round keeps the stack at one entry, which the next round asserts.
        CloseArchive close;
        EXPECT_EQ(close.Execute().code, 0);
    }

    // A bundle deeper than 1024 bytes is taken whole: the archive library
    // refuses names that long, and the refusal names the whole path.
    std::string deep = other.Path();
    // Each pass adds 201 characters. The single names stay at 200 because file systems commonly
    // allow no more than 255 bytes for one. A start of 40 characters takes six passes and ends at
    // 1246.
    while (deep.size() < 1100) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    const std::string deepBundle = deep + "/Deep.app";
    // The empty part comes first and makes the bundle folder itself.
    for (const char* part : {"", "/Contents", "/Contents/Resources"})
        ASSERT_EQ(::mkdir((deepBundle + part).c_str(), 0700), 0);
    ASSERT_TRUE(Testing::BuildTestArchive(deepBundle + "/Contents/Resources/c.qpk", {{"x.txt", "deep"}}));
    ::setenv("CORVALDE_BUNDLE_PATH", deepBundle.c_str(), 1);
    std::unique_ptr<OpenArchive> deepOpen = Make({"origin", "bundle", "path", "c.qpk"});
    const InstallerResult deepResult = deepOpen->Execute();
    EXPECT_EQ(deepResult.code, 3);
    // Finding the complete path in the message proves that it was not cut at a fixed length on the
    // way to the library.
    EXPECT_NE(S(deepResult.message).find(" opening " + deepBundle + "/Contents/Resources/c.qpk. Call support."),
              std::string::npos)
        << S(deepResult.message);
    // The failed open left its empty entry, which has to go before the next part counts the stack.
    CloseArchive deepClose;
    EXPECT_EQ(deepClose.Execute().code, 0);
    EXPECT_TRUE(Stack(0).empty());

    // A bundle path that cannot be had is a missing file, named as given.
    ::setenv("CORVALDE_BUNDLE_PATH", ("/" + std::string(5000, 'b')).c_str(), 1);
    std::unique_ptr<OpenArchive> lost = Make({"origin", "bundle", "path", "c.qpk"});
    const InstallerResult result = lost->Execute();
    EXPECT_EQ(result.code, 3);
    // No full path could be built, so the message has only the name from the script to show.
    EXPECT_EQ(S(result.message), "File c.qpk not found. Call support. (OpenArchive::Execute)");
    EXPECT_EQ(Stack(0).size(), 1u);

    GetStandInApplicationServices().SetInstallerPath(nullptr);
}

// A failed check gives 3 and an empty entry; with the weak option it gives 2, the same text, and
// the archive in place.
TEST_F(OperationsArchiveOpen, AFailedSignatureCheckKeepsTheArchiveOutUnlessWeakChecksAreAsked)
{
    // The test archives carry no signature, and this key is too short to
    // be used: either way the check fails.
    const std::string corrupt = "File " + Native("a.qpk") + " is corrupt. Try downloading again.";
    std::unique_ptr<OpenArchive> open =
        Make({"origin", "target", "path", "a.qpk", "channel", "3", "signature", "c5/03/extra"});
    InstallerResult result = open->Execute();
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), corrupt);
    ASSERT_EQ(Stack(3).size(), 1u);
    EXPECT_EQ(Stack(3)[0].archive, nullptr);
    // The archive had to be opened to be checked, so the count shows that it was closed again
    // after the failure.
    EXPECT_EQ(Quarry::OpenArchiveCount(), archivesBefore);
    // A failed check leaves the flag set, and the same object is executed again further down,
    // where it has to check once more.
    EXPECT_TRUE(open->checkSignature);
    CloseArchive close;
    EXPECT_EQ(close.Execute().code, 0);

    // The built-in key fails on an unsigned archive as well.
    std::unique_ptr<OpenArchive> builtIn = Make({"origin", "target", "path", "a.qpk", "signature", ""});
    EXPECT_EQ(builtIn->Execute().code, 3);
    EXPECT_EQ(Stack(0)[0].archive, nullptr);
    EXPECT_EQ(close.Execute().code, 0);

    // The option is global and is cleared by the fixture's TearDown.
    SetOption(kOptionWeakSignatureCheck, "1");
    result = open->Execute();
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(S(result.message), corrupt);
    ASSERT_EQ(Stack(3).size(), 1u);
    ASSERT_NE(Stack(3)[0].archive, nullptr);
    EXPECT_EQ(SizeOf("x.txt", Stack(3)[0].archive), 5);
    // Since the script goes on in spite of the failed check, the log has to name the file.
    EXPECT_NE(S(GetHtmlInstallLog().GetEntryText()).find(Native("a.qpk")), std::string::npos);
    EXPECT_EQ(close.Execute().code, 0);
}

// The preload variants, which run only while the streaming layer is on.
class OperationsArchivePreload : public OperationsArchiveOpen {
protected:
    void SetUp() override
    {
        OperationsArchiveOpen::SetUp();
        // Keeps the earlier layer, so that TearDown can put it back.
        previous = SetStreamingServices(&streaming);
    }
    void TearDown() override
    {
        // The global pointer must be put back before this object goes, because it points at a
        // member of the fixture.
        SetStreamingServices(previous);
        OperationsArchiveOpen::TearDown();
    }

    PendingStreaming streaming;
    StreamingServices* previous = nullptr;
};

// A missing file in the target is no failure during Preload, only an empty entry; the error is
// left to Execute.
TEST_F(OperationsArchivePreload, AMissingTargetArchiveWaitsForExecute)
{
    std::unique_ptr<OpenArchive> open = Make({"origin", "target", "path", "missing.qpk", "channel", "1"});
    EXPECT_EQ(open->Preload().code, 0);
    // The missing file must be forgiven without setting this flag, or Execute would take the
    // archive for optional and pass over it silently.
    EXPECT_FALSE(open->optional);
    ASSERT_EQ(Stack(1).size(), 1u);
    EXPECT_EQ(Stack(1)[0].archive, nullptr);
    CloseArchive close;
    EXPECT_EQ(close.Preload().code, 0);
    EXPECT_FALSE(close.HoldsFile());
    EXPECT_EQ(Entries(), 0u);
    EXPECT_EQ(open->Execute().code, 3);
    EXPECT_EQ(close.Execute().code, 0);

    // Other origins are not forgiven.
    GetInstallerState().sourcePath = target;
    std::unique_ptr<OpenArchive> source = Make({"origin", "source", "path", "missing.qpk"});
    EXPECT_EQ(source->Preload().code, 3);
    EXPECT_EQ(close.Preload().code, 0);
    EXPECT_EQ(Entries(), 0u);
}

// The end tag's Preload pops the archive in any case, but while requests wait in class 6 it keeps
// the file itself.
TEST_F(OperationsArchivePreload, TheEndTagHoldsTheFileWhileRequestsWait)
{
    CloseArchive close;
    // Nothing open: nothing to pop, and no complaint.
    EXPECT_EQ(close.Preload().code, 0);

    std::unique_ptr<OpenArchive> open = Make({"origin", "target", "path", "a.qpk", "channel", "5"});
    ASSERT_EQ(open->Preload().code, 0);
    EXPECT_EQ(close.Preload().code, 0);
    EXPECT_EQ(Entries(), 0u);
    // What is held is not an open archive any more: the library's count is back to its start while
    // HoldsFile is true.
    EXPECT_EQ(Quarry::OpenArchiveCount(), archivesBefore);
    ASSERT_TRUE(close.HoldsFile());

    // Requests in another class only: popped, nothing held.
    streaming.pendingClass = 5;
    CloseArchive other;
    ASSERT_EQ(open->Preload().code, 0);
    EXPECT_EQ(other.Preload().code, 0);
    EXPECT_FALSE(other.HoldsFile());
    EXPECT_EQ(Entries(), 0u);

    // A second preload of the same tag keeps one file, the newer.
    streaming.pendingClass = 6;
    ASSERT_EQ(open->Preload().code, 0);
    EXPECT_EQ(close.Preload().code, 0);
    EXPECT_TRUE(close.HoldsFile());

    // An entry whose archive is no longer open is refused and stays.
    int notAnArchive = 0;
    // The priority is raised by hand, since PushArchive is given only the channel and the archive
    // and no opening tag has run here.
    ++GetInstallerState().archivePriority;
    GetInstallerState().PushArchive(6, reinterpret_cast<Quarry::Archive*>(&notAnArchive));
    const InstallerResult refused = other.Preload();
    EXPECT_EQ(refused.code, 3);
    EXPECT_EQ(S(refused.message), "QFileGetArchiveFileHandle failed. (CloseArchive::Preload)");
    EXPECT_EQ(Stack(6).size(), 1u);
    // The false entry has to be removed by hand before TearDown resets the state, as there is no
    // archive behind it to close.
    GetInstallerState().archiveStacks[6].clear();
    // The stack was changed directly and not through a pop, so the flag for the view is set by
    // hand too.
    GetInstallerState().archiveViewDirty = true;
}

// The flag for the check links the two phases: a check passed in Preload clears it, so Execute
// skips the check, while a failed one leaves it set.
TEST_F(OperationsArchivePreload, ACheckPassedOnceIsNotRepeatedButAFailedOneIs)
{
    // A key of the run's own, and a.qpk signed with it; unsigned.qpk keeps
    // the same archive without the signature.
    const std::string pem = folder.File("k.pem");
    const std::string pub = folder.File("pub.txt");
    // Needs the openssl command on the machine that runs the tests. The key is made anew in the
    // temporary folder for each run.
    ASSERT_EQ(std::system(("openssl genrsa -out '" + pem + "' 2048 2>/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("'" OPERATIONS_TEST_PYTHON3 "' '" OPERATIONS_TEST_SIGNER "' --pubhex '" + pem + "' > '" +
                           pub + "'")
                              .c_str()),
              0);
    // The copy must be taken before the next command, which signs a.qpk in place.
    ASSERT_EQ(std::system(("cp '" + folder.File("a.qpk") + "' '" + folder.File("unsigned.qpk") + "'").c_str()), 0);
    ASSERT_EQ(std::system(("'" OPERATIONS_TEST_PYTHON3 "' '" OPERATIONS_TEST_SIGNER "' --key '" + pem +
                           "' --text extra '" + folder.File("a.qpk") + "'")
                              .c_str()),
              0);
    // The signer writes the modulus and the exponent as two words of hex digits, ready to be
    // joined with slashes into the attribute.
    std::istringstream numbers(TempFolder::Read(pub));
    std::string modulus, exponent;
    numbers >> modulus >> exponent;
    ASSERT_FALSE(exponent.empty());

    CloseArchive close;
    // The key is right and only the text differs from the "extra" used for signing, so the failure
    // shows that the text is part of what is checked.
    const std::string wrong = modulus + "/" + exponent + "/other";
    std::unique_ptr<OpenArchive> failed =
        Make({"origin", "target", "path", "a.qpk", "channel", "0", "signature", wrong.c_str()});
    EXPECT_EQ(failed->Preload().code, 3);
    EXPECT_TRUE(failed->checkSignature);
    EXPECT_EQ(Stack(0)[0].archive, nullptr);
    EXPECT_EQ(close.Preload().code, 0);
    // Execute checks again and fails again, as the flag was still set after Preload.
    EXPECT_EQ(failed->Execute().code, 3);
    EXPECT_EQ(close.Execute().code, 0);

    const std::string right = modulus + "/" + exponent + "/extra";
    std::unique_ptr<OpenArchive> open =
        Make({"origin", "target", "path", "a.qpk", "channel", "0", "signature", right.c_str()});
    const InstallerResult preloaded = open->Preload();
    EXPECT_EQ(preloaded.code, 0) << S(preloaded.message);
    // This cleared flag is what makes Execute leave out the check below.
    EXPECT_FALSE(open->checkSignature);
    EXPECT_EQ(SizeOf("x.txt", Stack(0)[0].archive), 5);
    EXPECT_EQ(close.Preload().code, 0);
    // Execute would refuse the file without its signature if it checked
    // again.
    ASSERT_EQ(std::rename(folder.File("unsigned.qpk").c_str(), folder.File("a.qpk").c_str()), 0);
    EXPECT_EQ(open->Execute().code, 0);
    // Both files hold the same x.txt, so the size is 5 again.
    EXPECT_EQ(SizeOf("x.txt", Stack(0)[0].archive), 5);
    EXPECT_EQ(close.Execute().code, 0);
}

// The element through the script parser and the registry.
class OperationsArchiveScript : public testing::Test {
protected:
    void SetUp() override
    {
        SetMessageTexts();
        // The registry is global: it is emptied first so that only the script operations and the
        // test elements are known to the parser.
        OperationRegistry::Reset();
        RegisterScriptOperations();
        Testing::RegisterTestElements();
    }
    void TearDown() override
    {
        OperationRegistry::Reset();
        GetInstallerState().Reset();
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
    }
    // Parses a script into the caller's list, with the symbols reset each time so that one script
    // cannot affect the next. The operations are reached through the list afterwards, when the
    // parser is gone.
    InstallerResult Parse(const std::string& script, OperationList& list)
    {
        Global::Symbols().Reset();
        FileListParser parser(list);
        return parser.LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
    }
};

TEST_F(OperationsArchiveScript, TheElementMakesBothClassesAndAnUnknownOriginIsAParseError)
{
    OperationList list;
    InstallerResult result = Parse("<then><archive path=\"a.qpk\" channel=\"1\" optional=\"1\">"
                                   "<test_archive_view channel=\"1\"/></archive></then>",
                                   list);
    EXPECT_EQ(result.code, 0) << S(result.message);
    // One element gives two operations: the opening one at index 0 and the closing one at index 2,
    // with the nested element between them.
    ASSERT_EQ(list.operations.size(), 3u);
    auto* open = dynamic_cast<OpenArchive*>(list.operations[0]);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->channel, 1);
    EXPECT_TRUE(open->optional);
    EXPECT_NE(dynamic_cast<CloseArchive*>(list.operations[2]), nullptr);

    // A list of its own keeps the refused script apart from the operations checked above.
    OperationList refused;
    result = Parse("<then><archive origin=\"Disc\" path=\"a.qpk\"></archive></then>", refused);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Unrecognized origin \"Disc\". Call support. (OpenArchive::SetOrigin)");
}

// Runs a whole script in list order: three nested opens, the view elements, then three closes. The
// element in the middle is missing but optional, so it leaves a gap in the channel that the lookup
// has to step over.
TEST_F(OperationsArchiveScript, TheTestViewElementListsTheChannel)
{
    TempFolder folder;
    ASSERT_TRUE(Testing::BuildTestArchive(folder.File("a.qpk"), {{"x.txt", "hello"}}));
    ASSERT_TRUE(Testing::BuildTestArchive(folder.File("b.qpk"), {{"x.txt", "newer text"}, {"z.txt", "z"}}));
    InstallerState& state = GetInstallerState();
    state.targetPath = ToInstallerPath(STL::String(folder.Path().c_str())) + "\\";

    OperationList list;
    const InstallerResult parsed = Parse(
        "<then><archive origin=\"target\" path=\"a.qpk\" channel=\"2\">"
        "<archive origin=\"target\" path=\"missing.qpk\" channel=\"2\" optional=\"1\">"
        "<archive origin=\"target\" path=\"b.qpk\" channel=\"2\">"
        "<test_archive_view channel=\"2\" read=\"x.txt\"/><test_archive_view channel=\"2\" read=\"y.txt\"/>"
        "<test_archive_view channel=\"3\"/>"
        "</archive></archive></archive></then>",
        list);
    ASSERT_EQ(parsed.code, 0) << S(parsed.message);
    // The test elements print what they see, so their output is captured and compared as text.
    testing::internal::CaptureStdout();
    for (FileOperation* operation : list.operations) {
        const InstallerResult result = operation->Execute();
        EXPECT_EQ(result.code, 0) << S(result.message);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The line lists the entries from the outermost to the innermost, with <empty> for the missing
    // optional archive.
    const std::string view = "view 2: " + S(state.targetPath) + "a.qpk <empty> " + S(state.targetPath) + "b.qpk\n";
    // x.txt is in both archives, and the 10 is its size in b.qpk, the innermost; a.qpk would give
    // 5. An element with a read attribute prints the channel's line first and then the result.
    // Channel 3 has no entries, so nothing follows its colon.
    EXPECT_EQ(out, view + "read x.txt: 10\n" + view + "read y.txt: missing\nview 3:\n");

    // A channel outside the stacks is refused when parsed.
    OperationList refused;
    EXPECT_EQ(Parse("<then><test_archive_view channel=\"8\"/></then>", refused).code, 3);
}

}  // namespace
}  // namespace Corvalde::Installer
