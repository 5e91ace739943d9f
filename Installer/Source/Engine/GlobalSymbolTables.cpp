/*
 * Keeps the process-wide tables as members of one function-local static, so the first accessor
 * called builds the whole set and member order alone decides construction and destruction order.
 */
#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer::Global {

namespace {

// Members are built in declaration order and destroyed in reverse.
struct Tables {
    // Inside Global the accessors hide the classes of the same names, so the types need the
    // Installer qualifier.
    Installer::InstallerLocalization installerLocalization;
    Installer::PageLocalization pageLocalization;
    Installer::PageVisuals pageVisuals;
    Installer::InstallerProductData installerProductData;
    Installer::InstallerProductDefs installerProductDefs;
    Installer::Symbols symbols;
};

Tables& GetTables()
{
    static Tables tables;
    return tables;
}

// Starts the build during static initialisation even if no accessor has been called by then.
[[maybe_unused]] const Tables& gBuiltBeforeMain = GetTables();

}  // namespace

Installer::InstallerLocalization& InstallerLocalization()
{
    return GetTables().installerLocalization;
}
Installer::PageLocalization& PageLocalization()
{
    return GetTables().pageLocalization;
}
Installer::PageVisuals& PageVisuals()
{
    return GetTables().pageVisuals;
}
Installer::InstallerProductData& InstallerProductData()
{
    return GetTables().installerProductData;
}
Installer::InstallerProductDefs& InstallerProductDefs()
{
    return GetTables().installerProductDefs;
}
Installer::Symbols& Symbols()
{
    return GetTables().symbols;
}

}  // namespace Corvalde::Installer::Global
