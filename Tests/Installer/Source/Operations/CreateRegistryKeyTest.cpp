/*
 * Checks how the operation that stores one registry value turns its attributes into fields,
 * validates them and writes the value. Attributes are handed to Make as a flat list of names and
 * values. Validate then refuses incomplete keys and queues the matching uninstall line, and
 * Postflight does the storing. The expansion symbols, the localisation and the installer state are
 * process-wide tables, so the fixture empties them around every test. Stored values are read back
 * through the QReg functions to show that they arrived under the right destination.
 */
#include "Operations/CreateRegistryKey.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "OperationsTestSupport.h"
#include "QRegCompat/QRegCompat.h"

namespace Corvalde::Installer {
namespace {

using Testing::Make;
using Testing::S;

// Each test has its own preference and shared folders, an empty state and
// the localisation of the two messages it reads.
class OperationsCreateRegistryKey : public testing::Test {
protected:
    // The second localisation entry takes the key name first and the value name second, so key a/b
    // with value V reads "Couldn't write a/b\V." in the warnings expected further down.
    void SetUp() override
    {
        GetInstallerState().Reset();
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
        Global::InstallerLocalization().Set("ContactTechSupport", "Call support.");
        Global::InstallerLocalization().Set("CouldntCreateRegistryKey%s%s", "Couldn't write %s\\%s.");
    }
    void TearDown() override
    {
        // The store is flushed here because the body of TearDown runs before the fixture's members
        // are destroyed, so folder_ and the files in it still exist.
        QRegFlush();
        GetInstallerState().Reset();
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
    }

    static std::string LoadString(const char* key, const char* name, uint32_t flags)
    {
        char buffer[4096];
        if (!QRegLoadString(key, name, flags, buffer, sizeof buffer)) return "<none>";
        return buffer;
    }

    Testing::PreferenceFolders folder_;
};

// Each row builds a fresh operation and compares all seven results, so a row also shows that the
// fields its attributes do not name keep their defaults.
TEST_F(OperationsCreateRegistryKey, AttributesSetTheirFields)
{
    // These symbols make expansion visible: "{K}\Build" becomes "Game\Build" and a dword of "{N}"
    // becomes 12.
    Global::Symbols().Set("K", "Game");
    Global::Symbols().Set("N", "12");
    struct Case {
        // The list refers to an array that the braces of the table create and that lives as long
        // as the table. Assigning a new list to this member later would leave it pointing at a
        // dead array.
        std::initializer_list<const char*> attributes;
        int32_t code;
        const char* keyName;
        const char* valueName;
        uint32_t flags;
        const char* text;
        uint32_t number;
        int32_t kind;
    };
    // The numbers are read as signed decimals and then kept unsigned. "0x10" stops at the x and
    // gives 0, "4294967296" is held at 2147483647, and "-1" becomes 0xFFFFFFFF. A later value
    // attribute replaces the kind but does not clear what an earlier one stored: string then dword
    // leaves both "x" and 7. Rows without a value attribute expect kind 0, the same as kKindNone.
    const Case kCases[] = {
        {{}, 0, "", "", 0, "", 0, CreateRegistryKey::kKindNone},
        {{"key_name", "{K}\\Build", "value_name", "{K}"}, 0, "Game\\Build", "Game", 0, "", 0, 0},
        {{"where", "user"}, 0, "", "", kQRegCurrentUser, "", 0, 0},
        {{"where", "nexlink"}, 0, "", "", kQRegNexlink, "", 0, 0},
        {{"where", "machine"}, 0, "", "", kQRegLocalMachine, "", 0, 0},
        // A refused destination leaves the flags as they were.
        {{"where", "user", "where", "Machine"}, 3, "", "", kQRegCurrentUser, "", 0, 0},
        // The keyword is matched as written, never expanded.
        {{"where", "{K}"}, 3, "", "", 0, "", 0, 0},
        {{"string", "{K} 1"}, 0, "", "", 0, "Game 1", 0, CreateRegistryKey::kKindString},
        {{"dword", "{N}"}, 0, "", "", 0, "", 12, CreateRegistryKey::kKindNumber},
        {{"dword", "0x10"}, 0, "", "", 0, "", 0, CreateRegistryKey::kKindNumber},
        {{"dword", "4294967296"}, 0, "", "", 0, "", 2147483647u, CreateRegistryKey::kKindNumber},
        {{"dword", "-1"}, 0, "", "", 0, "", 0xFFFFFFFFu, CreateRegistryKey::kKindNumber},
        {{"target_path", "{K}\\data"}, 0, "", "", 0, "Game\\data", 0, CreateRegistryKey::kKindTargetPath},
        {{"target_alias", "data\\game.bin"}, 0, "", "", 0, "data\\game.bin", 0, CreateRegistryKey::kKindTargetAlias},
        // The last value attribute sets the kind.
        {{"string", "x", "dword", "7"}, 0, "", "", 0, "x", 7, CreateRegistryKey::kKindNumber},
        {{"dword", "7", "target_path", "p"}, 0, "", "", 0, "p", 7, CreateRegistryKey::kKindTargetPath},
        {{"Key_name", "x"}, 3, "", "", 0, "", 0, 0},
    };
    for (const Case& item : kCases) {
        // The attributes are copied into strings because GoogleTest prints character pointers
        // together with their addresses, which would clutter the trace.
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(item.attributes.begin(), item.attributes.end())));
        InstallerResult result;
        std::unique_ptr<CreateRegistryKey> key = Make<CreateRegistryKey>(result, item.attributes);
        // The operation is expected even when an attribute is refused with code 3, since the
        // checks below read its fields in those rows too.
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(key->keyName), item.keyName);
        EXPECT_EQ(S(key->valueName), item.valueName);
        EXPECT_EQ(key->flags, item.flags);
        EXPECT_EQ(S(key->text), item.text);
        EXPECT_EQ(key->number, item.number);
        EXPECT_EQ(key->kind, item.kind);
    }
    InstallerResult result;
    // The message quotes the refused keyword exactly as given, then the support text from the
    // localisation, then the method that refused it. The returned operation is dropped at once, as
    // the error travels in result.
    Make<CreateRegistryKey>(result, {"where", "Machine"});
    EXPECT_EQ(S(result.message),
              "Unknown registry key destination \"Machine\"! Call support. (CreateRegistryKey::SetRegistryDestination)");
}

// The first row lacks everything and gets the message about the flags, so the destination is
// checked before the other parts. The remaining rows each leave out one part: the kind, the key
// name or the value name.
TEST_F(OperationsCreateRegistryKey, ValidationChecksInOrderAndAddsTheUninstallLine)
{
    struct Case {
        std::initializer_list<const char*> attributes;
        const char* message;
    };
    const Case kCases[] = {
        {{}, "Registry key flags left unspecified. Call support. (CreateRegistryKey::Validate)"},
        {{"where", "user", "key_name", "K", "value_name", "V"},
         "Registry key type left unspecified. Call support. (CreateRegistryKey::Validate)"},
        {{"where", "user", "string", "x", "value_name", "V"},
         "Registry key name left unspecified. Call support. (CreateRegistryKey::Validate)"},
        {{"where", "user", "string", "x", "key_name", "K"},
         "Registry value name left unspecified. Call support. (CreateRegistryKey::Validate)"},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.message);
        InstallerResult result;
        std::unique_ptr<CreateRegistryKey> key = Make<CreateRegistryKey>(result, item.attributes);
        // Validate returns a result of its own, separate from the one the attributes were parsed
        // into.
        const InstallerResult validated = key->Validate();
        EXPECT_EQ(validated.code, 3);
        EXPECT_EQ(S(validated.message), item.message);
    }
    // The state is not reset between the rows, so this covers all four failures together: a key
    // that fails validation must not leave an uninstall line behind.
    EXPECT_TRUE(GetInstallerState().uninstallEntries.empty());

    InstallerResult result;
    // Both names hold characters that XML reserves, and the destination nexlink shows up as flags
    // 2 in the line.
    std::unique_ptr<CreateRegistryKey> key =
        Make<CreateRegistryKey>(result, {"where", "nexlink", "key_name", "Game & Co", "value_name", "<Path>", "string", "x"});
    const InstallerResult validated = key->Validate();
    EXPECT_EQ(validated.code, 0);
    EXPECT_EQ(S(validated.message), "");
    ASSERT_EQ(GetInstallerState().uninstallEntries.size(), 1u);
    EXPECT_EQ(S(GetInstallerState().uninstallEntries[0]),
              "<remove_registry_key key=\"Game &amp; Co\" value=\"&lt;Path&gt;\" flags=\"2\" />");

    // Escaping may make a name far longer than a message could hold; the
    // line is never cut.
    const std::string ampersands(1000, '&');
    std::string escaped;
    for (int i = 0; i < 1000; ++i) escaped += "&amp;";
    // The line is built by a static function, so no operation or state is needed. Each "&" grows
    // to the five characters "&amp;", which makes 5000 characters out of the 1000 given.
    EXPECT_EQ(S(CreateRegistryKey::MakeUninstallLine(STL::String(ampersands.c_str()), "V", 4)),
              "<remove_registry_key key=\"" + escaped + "\" value=\"V\" flags=\"4\" />");
}

// Covers the phases around validation and storing. The size and the weight are fixed figures,
// expected here although the key was given no value to store.
TEST_F(OperationsCreateRegistryKey, PhaseSlots)
{
    InstallerResult result;
    std::unique_ptr<CreateRegistryKey> key = Make<CreateRegistryKey>(result, {"where", "user", "key_name", "K", "value_name", "V"});
    EXPECT_EQ(key->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(key->byteCount, 256u);
    EXPECT_EQ(key->weight, 1024.0f);
    // A braced list evaluates its calls from left to right, so the phases run in the order written
    // before the first result is compared.
    for (const InstallerResult& phase : {key->ConflictCheck(), key->Preflight(), key->Preload(), key->Execute()}) {
        EXPECT_EQ(phase.code, 0);
        EXPECT_EQ(S(phase.message), "");
    }
    EXPECT_EQ(key->GetJobSyncFlags(), 2u);
    // Execute stores nothing; that is the postflight's work.
    EXPECT_EQ(LoadString("K", "V", kQRegCurrentUser), "<none>");
}

// One operation of each kind is stored under one key name, with different value names and
// destinations, and then read back with the loader that fits the kind.
TEST_F(OperationsCreateRegistryKey, PostflightStoresEachKind)
{
    // The target path mixes both separators on purpose. Joined with "data\sub" it must come out as
    // "/t/data/sub" behind the test folder.
    GetInstallerState().targetPath = (folder_.Path() + "/t\\").c_str();
    std::filesystem::create_directories(folder_.File("t/data"));
    // The alias needs a file that exists. The folder data/sub is not created, and storing it as a
    // target_path must succeed all the same.
    folder_.Write("t/data/game.bin", "game");
    InstallerResult result;
    std::unique_ptr<CreateRegistryKey> name =
        Make<CreateRegistryKey>(result, {"where", "user", "key_name", "Game", "value_name", "Name", "string", "Vantor"});
    std::unique_ptr<CreateRegistryKey> number =
        Make<CreateRegistryKey>(result, {"where", "machine", "key_name", "Game", "value_name", "Big", "dword", "4294967296"});
    std::unique_ptr<CreateRegistryKey> path =
        Make<CreateRegistryKey>(result, {"where", "nexlink", "key_name", "Game", "value_name", "Dir", "target_path", "data\\sub"});
    // Named in another letter case than on disk, as scripts may.
    std::unique_ptr<CreateRegistryKey> alias =
        Make<CreateRegistryKey>(result, {"where", "user", "key_name", "Game", "value_name", "Alias", "target_alias", "Data\\GAME.bin"});
    for (CreateRegistryKey* key : {name.get(), number.get(), path.get(), alias.get()}) {
        SCOPED_TRACE(S(key->valueName));
        const InstallerResult stored = key->Postflight();
        EXPECT_EQ(stored.code, 0);
        EXPECT_EQ(S(stored.message), "");
    }
    // The paths are turned to "/" form and kept in the field.
    EXPECT_EQ(S(path->text), folder_.Path() + "/t/data/sub");
    // The alias was asked for as "Data\GAME.bin" and takes the spelling found on disk,
    // data/game.bin.
    EXPECT_EQ(S(alias->text), folder_.Path() + "/t/data/game.bin");

    // A later run reads them back from the files.
    QRegFlush();
    EXPECT_EQ(LoadString("Game", "Name", kQRegCurrentUser), "Vantor");
    int32_t big = 0;
    // Parsing already held 4294967296 at 2147483647, so the value fits the signed 32-bit integer
    // used for loading.
    EXPECT_TRUE(QRegLoadValue("Game", "Big", kQRegLocalMachine, &big));
    EXPECT_EQ(big, INT32_MAX);
    EXPECT_EQ(LoadString("Game", "Dir", kQRegNexlink), folder_.Path() + "/t/data/sub");
    char resolved[4096];
    ASSERT_TRUE(QRegLoadAliasPath("Game", "Alias", kQRegCurrentUser, resolved, sizeof resolved));
    EXPECT_EQ(std::string(resolved), folder_.Path() + "/t/data/game.bin");
    // Comparing the whole file shows the form of an entry, a line with destination, key and value
    // name followed by a line with the value. It also shows that the user and nexlink values did
    // not end up in the machine's file.
    EXPECT_EQ(Testing::TempFolder::Read(folder_.File("shared/Corvalde/com.corvalde.Game.prefs")),
              "#Local Machine\\Game\\Big\n2147483647\n");
}

// A store that fails is reported with code 2, unlike the code 3 of a refused attribute or a failed
// validation, and the text comes from the localised message set up by the fixture.
TEST_F(OperationsCreateRegistryKey, FailedStoresAreWarnings)
{
    // The target is the test folder itself, so an empty target_alias names an existing folder
    // while "missing" names nothing.
    GetInstallerState().targetPath = (folder_.Path() + "\\").c_str();
    struct Case {
        std::initializer_list<const char*> attributes;
        const char* message;
    };
    // The end of each message tells which step failed. With "missing" the alias cannot be made at
    // all, whereas with an empty path the alias is made and it is the saving under a/b that is
    // refused.
    const Case kCases[] = {
        // The store refuses a first key component naming a file elsewhere.
        {{"where", "user", "key_name", "a/b", "value_name", "V", "string", "x"},
         "Couldn't write a/b\\V. (CreateRegistryKey::Postflight)"},
        {{"where", "user", "key_name", "a/b", "value_name", "V", "dword", "1"},
         "Couldn't write a/b\\V. (CreateRegistryKey::Postflight)"},
        {{"where", "user", "key_name", "a/b", "value_name", "V", "target_path", "x"},
         "Couldn't write a/b\\V. (CreateRegistryKey::Postflight)"},
        // An alias of nothing would never resolve.
        {{"where", "user", "key_name", "K", "value_name", "V", "target_alias", "missing"},
         "Couldn't write K\\V. (CreateRegistryKey::Postflight/aliasWithPath)"},
        {{"where", "user", "key_name", "a/b", "value_name", "V", "target_alias", ""},
         "Couldn't write a/b\\V. (CreateRegistryKey::Postflight/QRegSaveData)"},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.message);
        InstallerResult result;
        std::unique_ptr<CreateRegistryKey> key = Make<CreateRegistryKey>(result, item.attributes);
        const InstallerResult stored = key->Postflight();
        EXPECT_EQ(stored.code, 2);
        EXPECT_EQ(S(stored.message), item.message);
    }
    // Something that exists at a relative path still has no record.
    GetInstallerState().targetPath = "";
    InstallerResult result;
    std::unique_ptr<CreateRegistryKey> key =
        Make<CreateRegistryKey>(result, {"where", "user", "key_name", "K", "value_name", "V", "target_alias", "."});
    EXPECT_EQ(S(key->Postflight().message), "Couldn't write K\\V. (CreateRegistryKey::Postflight/aliasWithPath)");
}

}  // namespace
}  // namespace Corvalde::Installer
