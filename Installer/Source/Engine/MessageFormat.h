// The one message formatter of the installer, checked against the types of
// the arguments actually passed.
//
// 1. The caller's own format is checked first. A conversion that names no
//    argument, or one of another class, is a programming error: it asserts
//    and the format comes back as literal text, nothing substituted.
// 2. FormatLocalizedMessage then expands the format through the installer
//    localisation table and checks the expanded text the same way. A
//    localised value is accepted only when every conversion names a passed
//    argument of its class, sequential and positional forms are not mixed,
//    and it has no %n, no '*' and no width or precision above 4095.
//    Otherwise the caller's unexpanded format is used, so a broken or
//    hostile translation shows the key with its arguments and never reads a
//    wrong argument. Arguments may go unused, as in C.
// 3. Conversions are rendered one at a time, each with a single snprintf of
//    its own specifier and its own typed argument; no localised text ever
//    reaches the C library as a format with a va_list.
// 4. The result is at most 4095 bytes, cut at a UTF-8 character boundary.
// %n is refused everywhere, program formats included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer {

namespace MessageFormat {

// Output limit, NUL not counted.
inline constexpr std::size_t kMaxOutput = 4095;
// Largest width or precision that a format may ask for.
inline constexpr uint32_t kMaxField = 4095;

enum class ArgumentClass : uint8_t { Integer, Floating, Text, Character, Pointer };

struct Argument {
    ArgumentClass kind;
    uint8_t size;  // bytes, for integers
    bool isSigned;
    union {
        int64_t integer;
        double floating;
        const char* text;
        const void* pointer;
        char character;
    };
};

template <class T>
Argument MakeArgument(const T& value)
{
    using D = std::remove_cv_t<std::decay_t<T>>;
    Argument argument{};
    if constexpr (std::is_same_v<D, char>) {
        argument.kind = ArgumentClass::Character;
        argument.character = value;
    } else if constexpr (std::is_same_v<D, bool> || std::is_same_v<D, wchar_t> || std::is_same_v<D, char8_t> ||
                         std::is_same_v<D, char16_t> || std::is_same_v<D, char32_t>) {
        static_assert(!sizeof(T*), "no message conversion takes this character or bool type");
    } else if constexpr (std::is_integral_v<D>) {
        static_assert(sizeof(D) <= 8);
        argument.kind = ArgumentClass::Integer;
        argument.size = static_cast<uint8_t>(sizeof(D));
        argument.isSigned = std::is_signed_v<D>;
        argument.integer = static_cast<int64_t>(value);
    } else if constexpr (std::is_same_v<D, float> || std::is_same_v<D, double>) {
        argument.kind = ArgumentClass::Floating;
        argument.floating = static_cast<double>(value);
    } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
        argument.kind = ArgumentClass::Text;
        argument.text = value;
    } else if constexpr (std::is_same_v<D, STL::String> || std::is_same_v<D, std::string>) {
        argument.kind = ArgumentClass::Text;
        argument.text = value.c_str();
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
        argument.kind = ArgumentClass::Pointer;
        argument.pointer = static_cast<const void*>(value);
    } else {
        static_assert(!sizeof(T*), "no message conversion takes this argument type");
    }
    return argument;
}

// Checks format against the arguments: true when it may be rendered.
bool Check(const char* format, const Argument* arguments, std::size_t count);

// Renders a format that Check accepted.
STL::String Render(const char* format, const Argument* arguments, std::size_t count);

// The two message functions over an argument list built at run time (the
// developer tool). assertOnMismatch false turns a caller format that does
// not fit its arguments into literal text without the assertion; only
// callers whose format holds outside text want that.
STL::String FormatLocalized(const char* format, const Argument* arguments, std::size_t count,
                            bool assertOnMismatch = true);
STL::String FormatUI(const char* format, const Argument* arguments, std::size_t count,
                     bool assertOnMismatch = true);

}  // namespace MessageFormat

// Expands the keys in braces of format through the installer localisation
// table, then formats the arguments into the expanded text.
template <class... Args>
STL::String FormatLocalizedMessage(const char* format, const Args&... args)
{
    const std::array<MessageFormat::Argument, sizeof...(Args)> list{MessageFormat::MakeArgument(args)...};
    return MessageFormat::FormatLocalized(format, list.data(), list.size());
}

// Formats the arguments into format, without expansion.
template <class... Args>
STL::String FormatUIString(const char* format, const Args&... args)
{
    const std::array<MessageFormat::Argument, sizeof...(Args)> list{MessageFormat::MakeArgument(args)...};
    return MessageFormat::FormatUI(format, list.data(), list.size());
}

}  // namespace Corvalde::Installer
