// Product definitions set by the application and the patch planner; a missing name stays as written.
#pragma once

#include "Engine/SymbolTable.h"

namespace Corvalde::Installer {

class InstallerProductDefs : public SymbolTable {};

}  // namespace Corvalde::Installer
