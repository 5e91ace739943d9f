// Reads a symbol file: one element of a given name whose character data
// is a list of key and value lines.
#pragma once

#include "Engine/SymbolTableBlockParser.h"
#include "Engine/XMLParser.h"

namespace Corvalde::Installer {

class SymbolTable;

class SymbolTableParser : public XMLParser, public SymbolTableBlockParser {
public:
    // elementName must outlive the parser. clearFirst empties the table
    // when a document starts.
    SymbolTableParser(SymbolTable& table, const char* elementName, bool clearFirst);
    ~SymbolTableParser() override;

    InstallerResult StartDocument() override;
    InstallerResult StartElement(const char* name, const char** attributes) override;
    InstallerResult CharacterData(const char* text, int length) override;
    InstallerResult EndElement(const char* name) override;
    InstallerResult EndDocument() override;

private:
    SymbolTable& table_;
    const char* elementName_;
    bool clearFirst_;
};

}  // namespace Corvalde::Installer
