// Property lists (XML or binary) through libplist, as far as the core needs
// them: a root dictionary of string values.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace Corvalde::Platform {

using StringDictionary = std::map<std::string, std::string>;

// False unless data holds a property list whose root is a dictionary;
// entries whose value is not a string are left out.
bool ParseStringDictionary(const void* data, std::size_t size, StringDictionary& out);
// The dictionary as an XML property list.
bool WriteXmlStringDictionary(const StringDictionary& dictionary, std::string& xml);
// The string value of key in the root dictionary of the property-list file
// at path; false when the file, the dictionary or the string is missing.
bool ReadStringValue(const std::string& path, const char* key, std::string& out);

}  // namespace Corvalde::Platform
