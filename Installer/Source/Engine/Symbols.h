// Run-time symbols of the install script; a missing name stays as written.
#pragma once

#include "Engine/SymbolTable.h"

namespace Corvalde::Installer {

class Symbols : public SymbolTable {};

}  // namespace Corvalde::Installer
