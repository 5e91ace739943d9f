/*
 * Wraps a name that has no value in angle brackets; an empty name gives "<>".
 */
#include "Engine/LocalizationTable.h"

namespace Corvalde::Installer {

STL::String LocalizationTable::MissingValue(std::string_view name) const
{
    STL::String value;
    value.reserve(name.size() + 2);
    value += '<';
    value.append(name.data(), name.size());
    value += '>';
    return value;
}

}  // namespace Corvalde::Installer
