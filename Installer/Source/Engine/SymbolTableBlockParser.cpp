#include "Engine/SymbolTableBlockParser.h"

#include "Engine/LineReader.h"
#include "Engine/SymbolTable.h"

namespace Corvalde::Installer {

SymbolTableBlockParser::SymbolTableBlockParser() { blockText_.reserve(4096); }

void SymbolTableBlockParser::AddText(const char* text, int length)
{
    if (!blockOpen_ || length <= 0) return;
    blockText_.insert(blockText_.end(), text, text + length);
}

InstallerResult SymbolTableBlockParser::EndBlock()
{
    InstallerResult result;
    if (blockTable_ != nullptr) {
        // The reader takes a 32-bit size: a larger block is read in pieces
        // cut after a line end, so no line is split.
        std::size_t start = 0;
        while (start < blockText_.size()) {
            std::size_t end = blockText_.size();
            if (end - start > 0x7FFFFFFFu) {
                end = start + 0x7FFFFFFFu;
                while (end > start && blockText_[end - 1] != '\n' && blockText_[end - 1] != '\r') --end;
                if (end == start) end = start + 0x7FFFFFFFu;
            }
            LineReader reader;
            reader.Attach(blockText_.data() + start, static_cast<uint32_t>(end - start));
            FoldResult(result, blockTable_->ReadTable(reader));
            reader.FreeBuffer();
            start = end;
        }
    }
    blockText_.clear();
    blockOpen_ = false;
    return result;
}

}  // namespace Corvalde::Installer
