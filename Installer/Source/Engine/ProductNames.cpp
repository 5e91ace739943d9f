/*
 * Gives the installer title, looked up and expanded from the product data at each call, and the
 * fixed application bundle name.
 */
#include "Engine/ProductNames.h"

#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer {

STL::String GetInstallerTitle()
{
    InstallerProductData& data = Global::InstallerProductData();
    return data.Expand(data.Contains("OverrideTitle") ? "{OverrideTitle}" : "{DisplayProductName}");
}

const char* GetProductApplicationName() { return "Vantor II.app"; }

}  // namespace Corvalde::Installer
