/*
 * Loads symbol tables from small XML documents held in memory and checks the result codes,
 * messages and live values that come back. Load builds a new parser for each document, so whatever
 * carries over from one load to the next lives in the table. The last test uses no parser: it
 * works on the global product data, which it clears before and after use.
 */
#include <string>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/ProductNames.h"
#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"

namespace Corvalde::Installer {
namespace {

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

InstallerResult Load(SymbolTable& table, const char* element, bool clear, const std::string& doc)
{
    SymbolTableParser parser(table, element, clear);
    return parser.LoadXMLFromMemory(doc.data(), static_cast<uint32_t>(doc.size()));
}

// Reads the live map directly, without expansion. The marker for a missing key tells it apart from
// a key defined with an empty value, such as "only" in the first test.
std::string Value(const SymbolTable& table, const char* key)
{
    const auto found = table.GetLiveMap().find(key);
    return found == table.GetLiveMap().end() ? "<absent>" : S(found->second);
}

TEST(EngineSymbolFile, ReadsLinesDecodesEntitiesAndSkipsOutsideText)
{
    SymbolTable table;
    // A value starts after the run of blanks behind the key and goes on to the end of the line, so
    // k2 loses the three blanks before its value but keeps the two after it.
    const InstallerResult result =
        Load(table, "localization", true,
             "<localization lang=\"x\">\nk1 value 1\n\n# comment\nk2   &amp;&lt; two  \nonly\n</localization>");
    EXPECT_EQ(result.code, 0) << S(result.message);
    EXPECT_EQ(table.GetLiveMap().size(), 3u);
    EXPECT_EQ(Value(table, "k1"), "value 1");
    EXPECT_EQ(Value(table, "k2"), "&< two  ");
    EXPECT_EQ(Value(table, "only"), "");
    // Defined, so a Reset keeps them.
    table.Reset();
    EXPECT_EQ(Value(table, "k1"), "value 1");
}

TEST(EngineSymbolFile, DuplicatesWarnAndKeepTheFirstValue)
{
    SymbolTable table;
    const InstallerResult result = Load(table, "localization", true, "<localization>\nk1 first\nk1 second\n</localization>");
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(S(result.message),
              "A symbol table contains multiple entries with the key \"k1\". (SymbolTable::ReadTable)");
    EXPECT_EQ(Value(table, "k1"), "first");
    // A second file without clearing only adds keys.
    EXPECT_EQ(Load(table, "localization", false, "<localization>\nk1 other\nk3 new\n</localization>").code, 2);
    EXPECT_EQ(Value(table, "k1"), "first");
    EXPECT_EQ(Value(table, "k3"), "new");
}

TEST(EngineSymbolFile, OtherElementsAreErrorsButTheParseGoesOn)
{
    SymbolTable table;
    table.Define("old", "1");
    // Clearing does not depend on finding the expected element: "old" is gone although the block
    // that was found is refused and adds nothing.
    const InstallerResult result = Load(table, "product_data", true, "<localization>\nk v\n</localization>");
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Unknown element \"localization\"! (SymbolTableParser::EndElement)");
    EXPECT_TRUE(table.GetLiveMap().empty());

    // A nested element of the same name reads what was collected at the
    // inner end tag, which closes the block: the text after it is not read.
    SymbolTable nested;
    // The load ends in an error, yet a and b stay: entries already read are not undone.
    EXPECT_EQ(Load(nested, "e", true, "<e>\na 1\n<e>\nb 2\n</e>\nc 3\n<x/></e>").code, 3);
    EXPECT_EQ(Value(nested, "a"), "1");
    EXPECT_EQ(Value(nested, "b"), "2");
    EXPECT_EQ(Value(nested, "c"), "<absent>");
}

TEST(EngineSymbolFile, InstallerTitleAndApplicationName)
{
    InstallerProductData& data = Global::InstallerProductData();
    data.Clear();
    EXPECT_EQ(S(GetInstallerTitle()), "Corvalde Updater");
    data.Define("DisplayProductName", "Product");
    EXPECT_EQ(S(GetInstallerTitle()), "Product");
    // OverrideTitle wins while DisplayProductName is still defined.
    data.Define("OverrideTitle", "Override");
    EXPECT_EQ(S(GetInstallerTitle()), "Override");
    data.Clear();
    EXPECT_STREQ(GetProductApplicationName(), "Vantor II.app");
}

}  // namespace
}  // namespace Corvalde::Installer
