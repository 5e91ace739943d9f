// What every operation class of the install script shares: the three kinds
// of factory the parser calls, and the reading of numbers from attributes.
//
// A class that takes attributes declares its table as a static member
//     static const AttributeEntry<AttributeHandler<Class>> kAttributes[];
// ended by a null name (or a std::array of them, for a table that loops
// generate). A derived class that declares no table of its own
// parses with its base's, so one family shares one table and one parse.
// A class that takes none names the message its factory gives when a start
// tag carries an attribute anyway, in kUnrecognizedAttributeMessage.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerResult.h"
#include "Engine/MessageFormat.h"

namespace Corvalde::Installer {

template <class Object>
using AttributeHandler = InstallerResult (Object::*)(const char* value);

// A decimal number as a 32-bit atoi reads it: leading white space, an
// optional sign, then digits up to the first other character; 0 when there
// are none. Out-of-range values saturate at the 32-bit limits, so "0x10" is
// 0 and "4294967296" is 2147483647.
int32_t ReadDecimal(const char* text);
// True when the number is not 0.
bool ReadFlag(const char* text);

// A folder as the path scopes store it: a non-empty folder that does not end
// in a separator gets "\\" appended; an empty one stays empty.
std::string FolderWithSeparator(const char* folder);

namespace OperationFrameworkDetail {

template <class Handler>
struct HandlerClass;
template <class Object>
struct HandlerClass<InstallerResult (Object::*)(const char*)> {
    using Type = Object;
};

// The class whose table T parses with: the class of the handlers of the
// kAttributes that name lookup finds from T (its own, or a base's).
template <class T>
using TableOwner = typename HandlerClass<decltype(T::kAttributes[0].handler)>::Type;

}  // namespace OperationFrameworkDetail

// The attribute table of a class, built on first use and shared by every
// class that parses with it.
template <class Owner>
const AttributeParser<Owner>& AttributeTableOf()
{
    static const AttributeParser<Owner> table(&Owner::kAttributes[0]);
    return table;
}

// Start tag of a class with attributes. The object is stored in *out before
// any attribute is looked at, so it reaches the list even when an attribute
// is refused; every pair is handled, and the worst result (the later of
// equals) comes back.
template <class T>
void CreateWithAttributes(InstallerResult& result, FileOperation** out, const char** attributes)
{
    using Owner = OperationFrameworkDetail::TableOwner<T>;
    static_assert(std::is_base_of_v<Owner, T>, "the table's handlers must be members of the class or a base");
    const AttributeParser<Owner>& table = AttributeTableOf<Owner>();
    T* operation = new T;
    *out = operation;
    result = table.Parse(*operation, attributes);
}

// Start tag of a class without attributes: any attribute refuses the element
// and no object is made.
template <class T>
void CreateWithoutAttributes(InstallerResult& result, FileOperation** out, const char** attributes)
{
    if (attributes != nullptr && attributes[0] != nullptr) {
        result = InstallerResult{kResultError, FormatLocalizedMessage(T::kUnrecognizedAttributeMessage)};
        return;
    }
    *out = new T;
    result = InstallerResult{};
}

// End tag: closing elements take no attributes and cannot fail.
template <class T>
void CreateClosing(InstallerResult& result, FileOperation** out)
{
    *out = new T;
    result = InstallerResult{};
}

}  // namespace Corvalde::Installer
