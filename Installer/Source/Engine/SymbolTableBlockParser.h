// Collects the character data of one element and reads it, as key and
// value lines, into a symbol table when the element ends.
#pragma once

#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class SymbolTable;

class SymbolTableBlockParser {
public:
    SymbolTableBlockParser();

    void SetTable(SymbolTable* table) { blockTable_ = table; }
    void BeginBlock() { blockOpen_ = true; }
    // Ignored while no block is open.
    void AddText(const char* text, int length);
    // Reads the collected lines into the table, empties the text and closes
    // the block; the read's result.
    InstallerResult EndBlock();
    bool IsBlockOpen() const { return blockOpen_; }

private:
    SymbolTable* blockTable_ = nullptr;
    bool blockOpen_ = false;
    std::vector<char, Memory::AllocSTL<char>> blockText_;
};

}  // namespace Corvalde::Installer
