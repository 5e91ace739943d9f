/*
 * Supplies the fallback text for product names without a value; names match case-sensitively.
 */
#include "Engine/InstallerProductData.h"

namespace Corvalde::Installer {

STL::String InstallerProductData::MissingValue(std::string_view name) const
{
    if (name == "DisplayProductName") return STL::String("Corvalde Updater");
    return STL::String();
}

}  // namespace Corvalde::Installer
