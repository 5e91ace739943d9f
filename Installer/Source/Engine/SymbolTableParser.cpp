/*
 * Turns the parse events of one symbol file into table entries. The start of the named element
 * opens the inherited block, character data is collected in it, and the element's end has the
 * collected lines read into the table. Any other element name gives an error result.
 */
#include "Engine/SymbolTableParser.h"

#include <cstring>

#include "Engine/MessageFormat.h"
#include "Engine/SymbolTable.h"

namespace Corvalde::Installer {

SymbolTableParser::SymbolTableParser(SymbolTable& table, const char* elementName, bool clearFirst)
    : table_(table), elementName_(elementName != nullptr ? elementName : ""), clearFirst_(clearFirst)
{
}

SymbolTableParser::~SymbolTableParser() = default;

InstallerResult SymbolTableParser::StartDocument()
{
    // Clearing waits for the document to start, so merely constructing a parser leaves the table
    // as it was.
    if (clearFirst_) table_.Clear();
    SetTable(&table_);
    return InstallerResult{};
}

InstallerResult SymbolTableParser::StartElement(const char* name, const char**)
{
    if (std::strcmp(name, elementName_) != 0)
        return InstallerResult{kResultError,
                               FormatUIString("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name)};
    BeginBlock();
    return InstallerResult{};
}

InstallerResult SymbolTableParser::CharacterData(const char* text, int length)
{
    // Expat may deliver text in pieces that split a line, so it is only collected here and read in
    // EndElement.
    AddText(text, length);
    return InstallerResult{};
}

InstallerResult SymbolTableParser::EndElement(const char* name)
{
    if (std::strcmp(name, elementName_) != 0)
        return InstallerResult{kResultError,
                               FormatUIString("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name)};
    return EndBlock();
}

InstallerResult SymbolTableParser::EndDocument() { return InstallerResult{}; }

}  // namespace Corvalde::Installer
