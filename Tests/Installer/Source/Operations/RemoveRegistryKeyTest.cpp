/*
 * Checks the operation that deletes one registry value: how its attributes are read, the order of
 * its validation, and the deletion itself, which takes place in Postflight while the earlier
 * phases do nothing. The deletion tests run against a real store kept in a temporary folder.
 * Values are saved and flushed to files first, so the operation meets them as leftovers of an
 * earlier run. A delete the store refuses is reported as a warning, or not at all if the element
 * is optional.
 */
#include "Operations/RemoveRegistryKey.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "OperationsTestSupport.h"
#include "QRegCompat/QRegCompat.h"

namespace Corvalde::Installer {
namespace {

using Testing::Make;
using Testing::S;

class OperationsRemoveRegistryKey : public testing::Test {
protected:
    void SetUp() override
    {
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
        Global::InstallerLocalization().Set("ContactTechSupport", "Call support.");
        // The table key itself contains the two %s. The text receives the registry key first and
        // the value name second.
        Global::InstallerLocalization().Set("ErrorRemovingRegistryKey%s%s", "Couldn't remove %s\\%s.");
    }
    void TearDown() override
    {
        // Flushes while the environment still points into the temporary folder, so nothing held in
        // memory is carried into a later test or written elsewhere.
        QRegFlush();
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
    }

    // Built before SetUp and destroyed after TearDown, so the preference variables point into this
    // folder for the whole test.
    Testing::PreferenceFolders folder_;
};

TEST_F(OperationsRemoveRegistryKey, AttributesAreExpandedAndFlagsAreNumbers)
{
    Global::Symbols().Set("K", "Game");
    Global::Symbols().Set("F", "4");
    struct Case {
        std::initializer_list<const char*> attributes;
        const char* key;
        const char* value;
        uint32_t flags;
        bool optional;
    };
    // Flags are read as a clamped signed number and then stored unsigned: 4294967296 gives
    // 2147483647, not the 0 that wrapping would give. Symbols are expanded first, so {F} counts as
    // 4. Optional is a number as well, so "yes" means false.
    const Case kCases[] = {
        {{}, "", "", 0, false},
        {{"key", "{K}\\Old", "value", "{K}"}, "Game\\Old", "Game", 0, false},
        {{"flags", "1"}, "", "", 1, false},
        {{"flags", "{F}"}, "", "", 4, false},
        // The keywords of registry_key are no numbers here.
        {{"flags", "user"}, "", "", 0, false},
        {{"flags", "4294967296"}, "", "", 2147483647u, false},
        {{"optional", "1"}, "", "", 0, true},
        {{"optional", "0"}, "", "", 0, false},
        {{"optional", "yes"}, "", "", 0, false},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(item.attributes.begin(), item.attributes.end())));
        InstallerResult parsed;
        std::unique_ptr<RemoveRegistryKey> remove = Make<RemoveRegistryKey>(item.attributes, &parsed);
        ASSERT_NE(remove, nullptr);
        EXPECT_EQ(parsed.code, 0);
        EXPECT_EQ(S(remove->key), item.key);
        EXPECT_EQ(S(remove->value), item.value);
        EXPECT_EQ(remove->flags, item.flags);
        EXPECT_EQ(remove->optional, item.optional);
    }
    InstallerResult parsed;
    Make<RemoveRegistryKey>({"where", "user"}, &parsed);
    EXPECT_EQ(parsed.code, 3);
}

TEST_F(OperationsRemoveRegistryKey, ValidationChecksFlagsKeyAndValueInOrder)
{
    struct Case {
        std::initializer_list<const char*> attributes;
        int32_t code;
        const char* message;
    };
    // The first missing item is reported. "user" reads as 0, so the flags count as unspecified
    // although key and value are there. With only the flags given, both names are missing and the
    // key is the one reported.
    const Case kCases[] = {
        {{"key", "K", "value", "V", "flags", "user"}, 3,
         "Registry key flags left unspecified. Call support. (RemoveRegistryKey::Validate)"},
        {{"flags", "1"}, 3, "Registry key name left unspecified. Call support. (RemoveRegistryKey::Validate)"},
        {{"flags", "1", "key", "K"}, 3,
         "Registry value name left unspecified. Call support. (RemoveRegistryKey::Validate)"},
        {{"flags", "1", "key", "K", "value", "V"}, 0, ""},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.message);
        const InstallerResult validated = Make<RemoveRegistryKey>(item.attributes)->Validate();
        EXPECT_EQ(validated.code, item.code);
        EXPECT_EQ(S(validated.message), item.message);
    }
}

TEST_F(OperationsRemoveRegistryKey, PhaseSlots)
{
    std::unique_ptr<RemoveRegistryKey> remove = Make<RemoveRegistryKey>({"flags", "1", "key", "K", "value", "V"});
    EXPECT_EQ(remove->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(remove->byteCount, 0u);
    EXPECT_EQ(remove->weight, 0.0f);
    // The braced list is evaluated from left to right, so the phases run in their usual order.
    // Execute must stay quiet because the deletion waits for Postflight.
    for (const InstallerResult& phase :
         {remove->ConflictCheck(), remove->Preflight(), remove->Preload(), remove->Execute()}) {
        EXPECT_EQ(phase.code, 0);
        EXPECT_EQ(S(phase.message), "");
    }
    EXPECT_EQ(remove->GetJobSyncFlags(), 2u);
}

TEST_F(OperationsRemoveRegistryKey, AValueOfAnEarlierRunLeavesItsFile)
{
    // Kept shares the key and user with Stale, to show that a delete removes one value and not its
    // neighbours. Number is the only machine-wide value.
    ASSERT_TRUE(QRegSaveString("Old", "Stale", kQRegCurrentUser, "x"));
    ASSERT_TRUE(QRegSaveString("Old", "Kept", kQRegCurrentUser, "y"));
    ASSERT_TRUE(QRegSaveValue("Old", "Number", kQRegLocalMachine, 5));
    QRegFlush();  // the earlier run ends; nothing of Old is in memory now

    // Flags 1 reaches the value saved for the current user, and 4 the one saved for the local
    // machine. The element type is spelled out because nested braces alone give the loop no type
    // to deduce.
    for (std::initializer_list<const char*> attributes :
         {std::initializer_list<const char*>{"flags", "1", "key", "Old", "value", "Stale"},
          std::initializer_list<const char*>{"flags", "4", "key", "Old", "value", "Number"}}) {
        const InstallerResult removed = Make<RemoveRegistryKey>(attributes)->Postflight();
        EXPECT_EQ(removed.code, 0);
        EXPECT_EQ(S(removed.message), "");
    }
    // Ends this run as well, so the loads below show what reached the files and not what was still
    // in memory.
    QRegFlush();

    char text[64];
    EXPECT_FALSE(QRegLoadString("Old", "Stale", kQRegCurrentUser, text, sizeof text));
    ASSERT_TRUE(QRegLoadString("Old", "Kept", kQRegCurrentUser, text, sizeof text));
    EXPECT_EQ(std::string(text), "y");
    int32_t number = 0;
    EXPECT_FALSE(QRegLoadValue("Old", "Number", kQRegLocalMachine, &number));
    // The machine file held nothing else, so it is gone.
    EXPECT_FALSE(std::filesystem::exists(folder_.File("shared/Corvalde/com.corvalde.Old.prefs")));
}

TEST_F(OperationsRemoveRegistryKey, ARefusedDeleteIsAWarningUnlessOptional)
{
    // Nothing stored there: deleting it is no failure.
    EXPECT_EQ(Make<RemoveRegistryKey>({"flags", "1", "key", "Old", "value", "Gone"})->Postflight().code, 0);
    // The store refuses a first key component naming a file elsewhere.
    const InstallerResult refused = Make<RemoveRegistryKey>({"flags", "1", "key", "a/b", "value", "V"})->Postflight();
    // The slash in "a/b" makes the store refuse the delete. The result is a warning, code 2,
    // naming key and value.
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(S(refused.message), "Couldn't remove a/b\\V.");
    // The same refused delete, but optional: it gives code 0 and no text, so the refusal goes
    // unreported.
    const InstallerResult optional = Make<RemoveRegistryKey>({"flags", "1", "key", "a/b", "value", "V", "optional", "1"})->Postflight();
    EXPECT_EQ(optional.code, 0);
    EXPECT_EQ(S(optional.message), "");
}

}  // namespace
}  // namespace Corvalde::Installer
