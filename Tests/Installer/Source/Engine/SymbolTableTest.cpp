/*
 * Checks how a symbol table expands keys in braces, which entries outlive a Reset, how lines of
 * text become entries and how an entry is written as a line that reads back. Entries arrive
 * through Define, Set or Read and are seen again through Expand, Contains or the live map. The
 * kinds of table differ in what they put in place of a missing key, so the same texts run through
 * several of them. The global tables are shared with other tests, and the tests here define
 * nothing in them.
 */
#include "Engine/SymbolTable.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Using.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/LineReader.h"
#include "Engine/LocalizationTable.h"

namespace Corvalde::Installer {
namespace {

std::string S(const STL::String& text)
{
    return std::string(text.data(), text.size());
}

TEST(EngineSymbolTable, ExpandFollowsEachClassMissingValue)
{
    SymbolTable plain;
    LocalizationTable localization;
    InstallerProductData product;
    for (SymbolTable* table : {&plain, static_cast<SymbolTable*>(&localization), static_cast<SymbolTable*>(&product)}) {
        table->Define("A", "1");
        table->Define("B", "{A}");
        // An entry under the empty key is legal, and it is what the "{}" case finds.
        table->Define("", "empty");
    }
    // Expansion is a single pass: B gives "{A}", which is not expanded again. A key runs from an
    // opening brace to the first closing one, so "{a{b}c}" asks for the key "a{b" and leaves "c}"
    // as plain text. A brace without its partner stays as it is.
    struct Case {
        const char* text;
        const char* plain;
        const char* localization;
        // Product data puts nothing in place of a missing key, except that DisplayProductName
        // falls back to a fixed title.
        const char* product;
    } const cases[] = {
        {"{A}{B}", "1{A}", "1{A}", "1{A}"},
        {"x{A}y{A}z", "x1y1z", "x1y1z", "x1y1z"},
        {"{a{b}c}", "{a{b}c}", "<a{b>c}", "c}"},
        {"{Nope}", "{Nope}", "<Nope>", ""},
        {"{DisplayProductName}", "{DisplayProductName}", "<DisplayProductName>", "Corvalde Updater"},
        {"{}", "empty", "empty", "empty"},
        {"}{A", "}{A", "}{A", "}{A"},
        {"{A", "{A", "{A", "{A"},
        {"no braces", "no braces", "no braces", "no braces"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(S(plain.Expand(c.text)), c.plain) << c.text;
        EXPECT_EQ(S(localization.Expand(c.text)), c.localization) << c.text;
        EXPECT_EQ(S(product.Expand(c.text)), c.product) << c.text;
    }
    // Nothing is defined under the empty key here, so "{}" counts as missing and the angle
    // brackets enclose an empty name.
    LocalizationTable empty;
    EXPECT_EQ(S(empty.Expand("{}")), "<>");
}

TEST(EngineSymbolTable, ExpandStopsScanningAtANul)
{
    SymbolTable table;
    table.Define("A", "1");
    // The length is given because the text would otherwise end at the NUL. Only the first "{A}"
    // expands and the rest is copied as it stands: 1 + 1 + 3 = 5 characters.
    const STL::String text("{A}\0{A}", 7);
    EXPECT_EQ(table.Expand(text), STL::String("1\0{A}", 5));
}

TEST(EngineSymbolTable, SetLastsUntilResetAndDefineSurvivesIt)
{
    SymbolTable table;
    table.Define("Kept", "defined");
    table.Set("Kept", "changed");
    table.Set("Gone", "set");
    EXPECT_EQ(S(table.Expand("{Kept}{Gone}")), "changedset");
    // Kept goes back to its defined value, while Gone has none to go back to and disappears.
    table.Reset();
    EXPECT_TRUE(table.Contains("Kept"));
    EXPECT_FALSE(table.Contains("Gone"));
    EXPECT_EQ(S(table.Expand("{Kept}")), "defined");
    EXPECT_FALSE(table.Contains("kept"));  // case-sensitive
    // Clear drops the defined values too, so the Reset after it has nothing to restore.
    table.Clear();
    table.Reset();
    EXPECT_FALSE(table.Contains("Kept"));
}

TEST(EngineSymbolTable, EveryTableHoldsOneUseOfItsModule)
{
    // Called before the count is read, so that any table this call creates is already part of it.
    Global::Symbols();  // the globals hold theirs too
    const int16_t before = Using::FindModule("SymbolTable")->useCount;
    {
        auto table = std::make_unique<SymbolTable>();
        EXPECT_EQ(Using::FindModule("SymbolTable")->useCount, before + 1);
    }
    EXPECT_EQ(Using::FindModule("SymbolTable")->useCount, before);
}

TEST(EngineSymbolTable, GlobalTablesHaveTheirClassesMissingValues)
{
    EXPECT_EQ(S(Global::InstallerLocalization().Expand("{X}")), "<X>");
    EXPECT_EQ(S(Global::PageLocalization().Expand("{X}")), "<X>");
    EXPECT_EQ(S(Global::PageVisuals().Expand("{X}")), "<X>");
    // Holds only while DisplayProductName is undefined in the shared product data; a test that
    // defines it there must clear it again.
    EXPECT_EQ(S(Global::InstallerProductData().Expand("{X}{DisplayProductName}")), "Corvalde Updater");
    EXPECT_EQ(S(Global::InstallerProductDefs().Expand("{X}")), "{X}");
    EXPECT_EQ(S(Global::Symbols().Expand("{X}")), "{X}");
}

// Hands the lines straight to ReadTable without the XML parser, so the code and message checked
// are the table's own.
InstallerResult Read(SymbolTable& table, const std::string& text)
{
    LineReader reader;
    reader.Attach(text.data(), static_cast<uint32_t>(text.size()));
    return table.ReadTable(reader);
}

TEST(EngineSymbolTable, ReadTableDefinesKeysAndKeepsTheFirstOfTwo)
{
    SymbolTable table;
    // CR LF, LF and a lone CR each end a line, and the last line needs no ending. Blanks before a
    // key are skipped, and a # starts a comment even with no blank after it.
    const InstallerResult result = Read(table,
                                        "A 1\r\n"
                                        "# comment line\n"
                                        "#B ignored\n"
                                        "   \t\n"
                                        "\n"
                                        "OnlyKey\r"
                                        "Words   two words  \n"
                                        "\tIndented value\n"
                                        "A 2\n"
                                        "Last {Unexpanded}");
    EXPECT_EQ(result.code, kResultWarning);
    EXPECT_EQ(S(result.message),
              "A symbol table contains multiple entries with the key \"A\". (SymbolTable::ReadTable)");
    EXPECT_EQ(S(table.Expand("{A}")), "1");
    EXPECT_FALSE(table.Contains("#"));
    EXPECT_FALSE(table.Contains("#B"));
    EXPECT_TRUE(table.Contains("OnlyKey"));
    // The square brackets are plain text that makes an empty value, or blanks at the end of one,
    // visible.
    EXPECT_EQ(S(table.Expand("[{OnlyKey}]")), "[]");
    EXPECT_EQ(S(table.Expand("[{Words}]")), "[two words  ]");
    EXPECT_EQ(S(table.Expand("{Indented}")), "value");
    EXPECT_EQ(S(table.Expand("{Last}")), "{Unexpanded}");
    // Defined, so a reset keeps what was read.
    table.Reset();
    EXPECT_TRUE(table.Contains("Words"));
}

TEST(EngineSymbolTable, ReadTableCountsALiveSetValueAsADuplicate)
{
    SymbolTable table;
    // K was never defined, only set, yet the line read for it is a duplicate and the set value
    // stays.
    table.Set("K", "set");
    EXPECT_EQ(Read(table, "K read\nL fine\n").code, kResultWarning);
    EXPECT_EQ(S(table.Expand("{K}{L}")), "setfine");
    SymbolTable clean;
    const InstallerResult ok = Read(clean, "K v\n");
    EXPECT_EQ(ok.code, kResultSuccess);
    EXPECT_TRUE(ok.message.empty());
}

TEST(EngineSymbolTable, TableLinePadsTheKeyAndEscapesBothParts)
{
    // The key is padded to 49 characters and one blank follows: 3 + 46 = 49. Longer keys are not
    // cut.
    EXPECT_EQ(S(SymbolTable::FormatTableLine("Key", "a<b")), "Key" + std::string(46, ' ') + " a&lt;b");
    const std::string key49(49, 'k');
    EXPECT_EQ(S(SymbolTable::FormatTableLine(key49.c_str(), "v")), key49 + " v");
    const std::string key60(60, 'k');
    EXPECT_EQ(S(SymbolTable::FormatTableLine(key60.c_str(), "v")), key60 + " v");
    // Padding counts the escaped key: K takes 1 character, the ampersand 5 and the quote 6, and 12
    // + 37 = 49.
    EXPECT_EQ(S(SymbolTable::FormatTableLine("K&\"", "")), "K&amp;&quot;" + std::string(37, ' ') + " ");
}

TEST(EngineSymbolTable, ALongValueReadsBackWhole)
{
    std::string value;
    // Numbered words make a lost or repeated stretch show up in the comparison. Letters, digits
    // and blanks need no escaping, so the line can be read back without the XML parser. The loop
    // may overshoot, and the resize cuts the value to exactly 10000.
    for (int i = 0; value.size() < 10000; ++i) value += "word" + std::to_string(i) + ' ';
    value.resize(10000);
    const STL::String line = SymbolTable::FormatTableLine("Uninstall", value.c_str());
    ASSERT_GT(line.size(), 10000u);
    SymbolTable table;
    EXPECT_EQ(Read(table, S(line) + "\r\n").code, kResultSuccess);
    EXPECT_EQ(S(table.GetLiveMap().at(STL::String("Uninstall"))), value);
}

}  // namespace
}  // namespace Corvalde::Installer
