// Component descriptions (CorvaldeComponent.xml): each <component> element
// gives one component from the text of the innermost <product>, <name> and
// <version> elements inside it; other elements and attributes are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Version/ComponentLocator.h"

namespace Corvalde::Version {

// A description is a few hundred bytes; anything beyond this is not one.
constexpr std::size_t kMaximumComponentXMLSize = 4u << 20;

// Appends one Component per <component>, in document order, with path as
// its located path. False for text that is not well-formed XML (an empty
// text among them) or is larger than kMaximumComponentXMLSize, even when
// components were appended before the error. External entities are never
// read.
bool ParseComponentXML(std::vector<Component>& out, const std::string& path, std::string_view text);

}  // namespace Corvalde::Version
