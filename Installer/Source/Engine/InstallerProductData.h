// Product values read at start-up. A missing name expands to empty text,
// except "DisplayProductName", which always has a value.
#pragma once

#include "Engine/SymbolTable.h"

namespace Corvalde::Installer {

class InstallerProductData : public SymbolTable {
public:
    STL::String MissingValue(std::string_view name) const override;
};

}  // namespace Corvalde::Installer
