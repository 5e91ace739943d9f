// Base of the localisation tables: a missing name shows to the user as
// "<Name>", so a missing translation is visible but never an error.
#pragma once

#include "Engine/SymbolTable.h"

namespace Corvalde::Installer {

class LocalizationTable : public SymbolTable {
public:
    STL::String MissingValue(std::string_view name) const override;
};

}  // namespace Corvalde::Installer
