// Texts the planner builds from the symbol tables.
//
// Lines and messages go through the engine's one checked formatter:
// FormatUIString for a program format, FormatLocalizedMessage for one whose
// {Names} the localisation expands. FormatExpandedText expands through any
// table first; the expansion is outside text, so a value whose conversions
// do not fit the arguments is shown as it stands, nothing substituted.
#pragma once

#include <array>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/MessageFormat.h"
#include "Engine/SymbolTable.h"

namespace Corvalde::Installer {

template <class... Args>
STL::String FormatExpandedText(const SymbolTable& table, const char* format, const Args&... args)
{
    const STL::String expanded = table.Expand(format);
    const std::array<MessageFormat::Argument, sizeof...(Args)> list{MessageFormat::MakeArgument(args)...};
    return MessageFormat::FormatUI(expanded.c_str(), list.data(), list.size(), false);
}

namespace PatchList {

// The HTML install log's title: the product name with the target version
// for a tools patch, with the source and target versions otherwise.
STL::String GetLogTitle();

}  // namespace PatchList

}  // namespace Corvalde::Installer
