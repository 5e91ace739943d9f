// The six process-wide symbol tables.
//
// They are built before main in a fixed order (InstallerLocalization,
// PageLocalization, PageVisuals, InstallerProductData, InstallerProductDefs,
// then Symbols) and destroyed at exit in reverse. Each accessor builds all
// six on first use, so a static initialiser elsewhere may use them too.
#pragma once

#include "Engine/InstallerLocalization.h"
#include "Engine/InstallerProductData.h"
#include "Engine/InstallerProductDefs.h"
#include "Engine/PageLocalization.h"
#include "Engine/PageVisuals.h"
#include "Engine/Symbols.h"

namespace Corvalde::Installer::Global {

Installer::InstallerLocalization& InstallerLocalization();
Installer::PageLocalization& PageLocalization();
Installer::PageVisuals& PageVisuals();
Installer::InstallerProductData& InstallerProductData();
Installer::InstallerProductDefs& InstallerProductDefs();
Installer::Symbols& Symbols();

}  // namespace Corvalde::Installer::Global
