/*
 * Checks the two operations that create an add/remove programs entry and update its version.
 * Attributes are expanded from the symbol table when an operation is made, Validate records a line
 * for the uninstaller, and Postflight passes the values to the platform hooks. A recording hook
 * object stands in for the platform, so the tests can compare the exact arguments and choose the
 * answer. Installer state, text tables and the hook pointer are global, which is why the fixture
 * resets them.
 */
#include "Operations/CreateAddRemoveProgramsEntry.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/PlatformHooks.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::Make;
using Testing::S;

// Records what the operations hand to the platform and answers a set result.
class RecordingHooks : public StandInPlatformHooks {
public:
    InstallerResult PlatformCreateAddRemoveProgramsEntry(const char* product, const char* iconPath,
                                                         const char* uninstallerPath, const char* targetFolder,
                                                         const char* displayedVersion) override
    {
        // The arguments are copied into strings, so the record stays valid after the caller's
        // buffers are gone. Building a string from a null pointer is undefined, so the operation
        // has to pass empty text for a missing value.
        calls.push_back({"create", product, iconPath, uninstallerPath, targetFolder, displayedVersion});
        return answer;
    }
    InstallerResult PlatformUpdateAddRemoveProgramsVersion(const char* product, const char* version) override
    {
        calls.push_back({"update", product, version});
        return answer;
    }

    // One row per call in calling order: a word for the hook, then its arguments in their declared
    // order.
    std::vector<std::vector<std::string>> calls;
    // Left at its default it means success; a test changes it to see whether the operation passes
    // the answer on.
    InstallerResult answer;
};

class OperationsAddRemovePrograms : public testing::Test {
protected:
    void SetUp() override
    {
        GetInstallerState().Reset();
        Global::Symbols().Clear();
        Global::PageLocalization().Clear();
        Global::InstallerLocalization().Clear();
        Global::InstallerLocalization().Set("ContactTechSupport", "Call support.");
    }
    void TearDown() override
    {
        // The hooks object is a local of the test body and is already destroyed here, so the
        // global pointer to it has to be dropped before anything else uses it.
        SetPlatformHooks(nullptr);
        GetInstallerState().Reset();
        Global::Symbols().Clear();
        Global::PageLocalization().Clear();
        Global::InstallerLocalization().Clear();
    }
};

TEST_F(OperationsAddRemovePrograms, AttributesAreExpanded)
{
    Global::Symbols().Set("P", "Game");
    InstallerResult parsed;
    // Make returns the operation and writes the result of reading its attributes to parsed,
    // replacing the earlier one. The symbol P turns "{P} 2" into "Game 2", and the backslash in
    // the uninstaller path is kept.
    auto entry = Make<CreateAddRemoveProgramsEntry>(
        {"product", "{P} 2", "icon_path", "{P}.png", "uninstaller_path", "{P}\\Uninstall"}, &parsed);
    EXPECT_EQ(parsed.code, 0);
    EXPECT_EQ(S(entry->product), "Game 2");
    EXPECT_EQ(S(entry->iconPath), "Game.png");
    EXPECT_EQ(S(entry->uninstallerPath), "Game\\Uninstall");
    // Each class accepts its own attributes only: version is refused here, and icon_path is
    // refused by the update class below.
    Make<CreateAddRemoveProgramsEntry>({"version", "1"}, &parsed);
    EXPECT_EQ(parsed.code, 3);

    auto update = Make<UpdateAddRemoveProgramsVersion>({"product", "{P}", "version", "{P} 1.2"}, &parsed);
    EXPECT_EQ(parsed.code, 0);
    EXPECT_EQ(S(update->product), "Game");
    EXPECT_EQ(S(update->version), "Game 1.2");
    Make<UpdateAddRemoveProgramsVersion>({"icon_path", "x"}, &parsed);
    EXPECT_EQ(parsed.code, 3);
}

TEST_F(OperationsAddRemovePrograms, ValidationStopsAtTheFirstMissingFieldAndAddsOneLineEach)
{
    struct Case {
        // An initializer_list does not own its elements. They live as long as the kCases table, so
        // a copy of a row must not outlast it.
        std::initializer_list<const char*> attributes;
        const char* message;
    };
    // Fields are checked in the order product, icon, uninstaller. The second row lacks both paths,
    // yet only the icon is reported.
    const Case kCases[] = {
        {{"icon_path", "i", "uninstaller_path", "u"},
         "Product name left unspecified. Call support. (CreateAddRemoveProgramsEntry::Validate)"},
        {{"product", "Game"}, "Path to icon file left unspecified. Call support. (CreateAddRemoveProgramsEntry::Validate)"},
        {{"product", "Game", "icon_path", "i"},
         "Path to uninstaller left unspecified. Call support. (CreateAddRemoveProgramsEntry::Validate)"},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.message);
        const InstallerResult validated = Make<CreateAddRemoveProgramsEntry>(item.attributes)->Validate();
        EXPECT_EQ(validated.code, 3);
        EXPECT_EQ(S(validated.message), item.message);
    }
    // A failed validation must leave no line behind for the uninstaller.
    EXPECT_TRUE(GetInstallerState().uninstallEntries.empty());

    // Validating the same product twice gives two equal lines, so duplicates are not merged.
    for (int i = 0; i < 2; ++i) {
        const InstallerResult validated = Make<CreateAddRemoveProgramsEntry>(
                                              {"product", "Game <2> & Co", "icon_path", "i", "uninstaller_path", "u"})
                                              ->Validate();
        EXPECT_EQ(validated.code, 0);
        EXPECT_EQ(S(validated.message), "");
    }
    const StringList& lines = GetInstallerState().uninstallEntries;
    ASSERT_EQ(lines.size(), 2u);
    // The product name goes into an XML attribute, so <, > and & have to be escaped.
    EXPECT_EQ(S(lines[0]), "<uninstall_add_remove_programs product=\"Game &lt;2&gt; &amp; Co\" />");
    EXPECT_EQ(lines[1], lines[0]);

    EXPECT_EQ(S(Make<UpdateAddRemoveProgramsVersion>({})->Validate().message), "");
    // lines refers to the live list, so a line added by the update's Validate would raise the
    // count to 3.
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(OperationsAddRemovePrograms, PhaseSlots)
{
    // No hooks are set in this test, so the Postflight calls below go to the default ones.
    auto entry = Make<CreateAddRemoveProgramsEntry>({"product", "P", "icon_path", "i", "uninstaller_path", "u"});
    auto update = Make<UpdateAddRemoveProgramsVersion>({});
    EXPECT_EQ(entry->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(entry->byteCount, 1024u);
    EXPECT_EQ(entry->weight, 32768.0f);
    EXPECT_EQ(update->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(update->byteCount, 0u);
    EXPECT_EQ(update->weight, 0.0f);
    // The casts give both pointers the common base type, which the braced list needs to deduce its
    // element type.
    for (FileOperation* operation : {static_cast<FileOperation*>(entry.get()), static_cast<FileOperation*>(update.get())}) {
        // A braced list is evaluated from left to right, so the phases have all run, in this
        // order, before the first result is checked.
        for (const InstallerResult& phase : {operation->ConflictCheck(), operation->Preflight(), operation->Preload(),
                                             operation->Execute(), operation->Postflight()}) {
            EXPECT_EQ(phase.code, 0);
            EXPECT_EQ(S(phase.message), "");
        }
        EXPECT_EQ(operation->GetJobSyncFlags(), 2u);
    }
}

TEST_F(OperationsAddRemovePrograms, PostflightHandsThePathsToThePlatform)
{
    RecordingHooks hooks;
    SetPlatformHooks(&hooks);
    InstallerState& state = GetInstallerState();
    // One folder ends in a separator and the other does not. Both joined paths must come out with
    // exactly one, as in /games/t\icon.png and /games/u\Uninstall.
    state.targetPath = "/games/t\\";
    state.uninstallFolder = "/games/u";
    auto entry = Make<CreateAddRemoveProgramsEntry>(
        {"product", "Game", "icon_path", "icon.png", "uninstaller_path", "Uninstall"});
    EXPECT_EQ(entry->Postflight().code, 0);
    // The page texts name the displayed version only when they hold it.
    Global::PageLocalization().Set("DisplayedInstallerVersion", "1.2 <beta>");
    // Now the folder brings its own separator, and the joined path must be the same as before.
    state.uninstallFolder = "/games/u\\";
    hooks.answer = InstallerResult{kResultWarning, "no entry"};
    // The same operation is used again, so Postflight has to read the page text and folders at the
    // time of the call. The hook's warning comes back with its code and text unchanged.
    const InstallerResult refused = entry->Postflight();
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(S(refused.message), "no entry");

    auto update = Make<UpdateAddRemoveProgramsVersion>({"product", "Game", "version", "1.3"});
    EXPECT_EQ(S(update->Postflight().message), "no entry");

    const std::vector<std::vector<std::string>> expected = {
        {"create", "Game", "/games/t\\icon.png", "/games/u\\Uninstall", "/games/t\\", ""},
        {"create", "Game", "/games/t\\icon.png", "/games/u\\Uninstall", "/games/t\\", "1.2 <beta>"},
        {"update", "Game", "1.3"},
    };
    // Compares the whole record, so an extra, missing or reordered call fails too. The version
    // arrives unescaped, unlike the product in the uninstaller line.
    EXPECT_EQ(hooks.calls, expected);
}

}  // namespace
}  // namespace Corvalde::Installer
