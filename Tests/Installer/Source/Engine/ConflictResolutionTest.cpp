/*
 * Checks how a conflict resolution is read from text and how it then answers for one file about to
 * be replaced. Both tests walk a table of cases and compare result code and message; the parse
 * test also compares the mode and argument left in the output value. The second test fills the
 * process-wide localization and product tables first, since the messages are built from them, and
 * empties them again at the end.
 */
#include "Engine/ConflictResolution.h"

#include <string>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer {
namespace {

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

TEST(EngineConflictResolution, ParseKeywordsAndArguments)
{
    struct Case {
        const char* text;
        int32_t code;
        int32_t mode;
        const char* argument;
    };
    // The text is split at slashes: "warn/first/second" gives the keyword "warn" and the argument
    // "first", and the rest is dropped. Keywords match by case, so "Replace" fails. A failed parse
    // still leaves a usable value, kWarn plus whatever argument followed the slash.
    const Case cases[] = {
        {"replace", 0, ConflictResolution::kReplace, ""},
        {"warn", 0, ConflictResolution::kWarn, ""},
        {"overlay_folders", 0, ConflictResolution::kOverlayFolders, ""},
        {"already_installed/Product X is here", 0, ConflictResolution::kAlreadyInstalled, "Product X is here"},
        {"warn/first/second", 0, ConflictResolution::kWarn, "first"},
        {"Replace", 3, ConflictResolution::kWarn, ""},
        {"bogus/kept %s", 3, ConflictResolution::kWarn, "kept %s"},
        {"", 3, ConflictResolution::kWarn, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConflictResolution value;
        // 99 matches no expected mode, so a Parse that left the mode unwritten on failure would be
        // caught.
        value.mode = 99;
        const InstallerResult result = ConflictResolution::Parse(value, c.text);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(value.mode, c.mode);
        EXPECT_EQ(S(value.argument), c.argument);
        if (c.code == 3) {
            EXPECT_EQ(S(result.message), "Unrecognized conflict resolution \"" + std::string(c.text) +
                                             "\". <ContactTechSupport> (ConflictResolution::Parse)");
        }
    }
    EXPECT_EQ(ConflictResolution::Replace().mode, ConflictResolution::kReplace);
    EXPECT_TRUE(ConflictResolution::Replace().argument.empty());
}

TEST(EngineConflictResolution, ReplaceFileChecksTheModeBeforeReadOnly)
{
    Global::InstallerLocalization().Set("%sAlreadyInstalled", "%s is already installed");
    Global::InstallerProductData().Set("DisplayProductName", "Game");
    struct Case {
        int32_t mode;
        const char* argument;
        bool readOnly;
        int32_t code;
        const char* message;
    };
    // The path "\a\b.txt" appears in message keys with forward slashes, and a key without a
    // localization entry comes back in angle brackets. Read-only matters only once the mode allows
    // replacing: the first case is read-only yet reports the installed product.
    const Case cases[] = {
        {ConflictResolution::kAlreadyInstalled, "", true, 3, "Game is already installed"},
        {ConflictResolution::kAlreadyInstalled, "mine %s", false, 3, "mine %s"},  // never a format
        {ConflictResolution::kOverlayFolders, "", false, 3,
         "Folder-overlay isn't a valid file conflict resolution strategy. <ContactTechSupport> "
         "(ConflictResolution::ReplaceFile)"},
        {ConflictResolution::kReplace, "", true, 3, "<File/a/b.txtIsReadOnly>"},
        {ConflictResolution::kWarn, "", true, 3, "<File/a/b.txtIsReadOnly>"},
        {ConflictResolution::kReplace, "", false, 0, ""},
        {ConflictResolution::kWarn, "", false, 2, "<File/a/b.txtWillBeOverwritten>"},
        {ConflictResolution::kWarn, "careful", false, 2, "careful"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const InstallerResult result =
            ConflictResolution::ReplaceFile(ConflictResolution{c.mode, STL::String(c.argument)}, "\\a\\b.txt", c.readOnly);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(S(result.message), c.message);
    }
    // The tables are global, so entries left here would leak into later tests in the same process.
    Global::InstallerLocalization().Reset();
    Global::InstallerProductData().Reset();
}

}  // namespace
}  // namespace Corvalde::Installer
