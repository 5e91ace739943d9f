// coretool format [--size N] FORMAT ARGS...
//
// Each argument is converted as the conversion of FORMAT that consumes it
// needs (a number for d, i, u, x, c, ..., a real number for f, e, g, a, a
// text for s), then VFormat formats the whole format at once. A variadic
// call needs its argument types at compile time, so the call is built by
// dispatching over three argument classes (integer, real, pointer), for at
// most kMaxArguments arguments. A %n is given a target of the tool's own
// (VFormat refuses it).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Corvalde/Sys/Format.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

constexpr std::size_t kMaxArguments = 6;

enum class Kind { Integer, Unsigned, Int32, Unsigned32, Real, Text, Pointer, WriteTarget };

struct Argument {
    enum Class { kInteger, kReal, kPointer } cls;
    long long integer;
    double real;
    const void* pointer;
};

// The kinds of the arguments that format consumes, in order. False for a
// conversion the tool cannot pass (positional arguments, long double).
bool ConsumedKinds(const char* format, std::vector<Kind>& kinds, std::string& error)
{
    // Classify the format as VFormat will use it.
    std::vector<char> rewritten(std::strlen(format) + 1);
    format = Corvalde::String::ReplaceAll(format, rewritten.data(), rewritten.size(), "%I64", "%ll");
    for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        while (*p != '\0' && std::strchr("-+ #0'I", *p) != nullptr) ++p;
        if (*p == '*') {
            kinds.push_back(Kind::Int32);
            ++p;
        }
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '$') {
            error = "positional arguments are not supported";
            return false;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                kinds.push_back(Kind::Int32);
                ++p;
            }
            while (*p >= '0' && *p <= '9') ++p;
        }
        bool wide = false;
        bool longDouble = false;
        while (*p != '\0' && std::strchr("hlLqjzZt", *p) != nullptr) {
            if (*p == 'l' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 'Z' || *p == 't') wide = true;
            if (*p == 'L') longDouble = wide = true;
            ++p;
        }
        const char c = *p;
        if (c == '\0') break;
        ++p;
        if (std::strchr("di", c)) {
            kinds.push_back(wide ? Kind::Integer : Kind::Int32);
        } else if (std::strchr("uoxX", c)) {
            kinds.push_back(wide ? Kind::Unsigned : Kind::Unsigned32);
        } else if (c == 'c') {
            kinds.push_back(Kind::Int32);
        } else if (std::strchr("eEfFgGaA", c)) {
            if (longDouble) {
                error = "long double conversions are not supported";
                return false;
            }
            kinds.push_back(Kind::Real);
        } else if (c == 's') {
            kinds.push_back(Kind::Text);
        } else if (c == 'p') {
            kinds.push_back(Kind::Pointer);
        } else if (c == 'n') {
            kinds.push_back(Kind::WriteTarget);
        }
    }
    return true;
}

bool Convert(Kind kind, const std::string& text, Argument& out, int* writeTarget)
{
    int64_t s = 0;
    uint64_t u = 0;
    switch (kind) {
    case Kind::Integer:
    case Kind::Int32:
        if (!ParseInt(text, s)) {
            if (kind != Kind::Int32 || text.size() != 1) return false;
            s = static_cast<unsigned char>(text[0]);  // %c of a one-character text
        }
        out = {Argument::kInteger, kind == Kind::Int32 ? static_cast<int>(s) : static_cast<long long>(s), 0, nullptr};
        return true;
    case Kind::Unsigned:
    case Kind::Unsigned32:
        if (ParseUnsigned(text, u)) {
        } else if (ParseInt(text, s)) {
            u = static_cast<uint64_t>(s);
        } else {
            return false;
        }
        if (kind == Kind::Unsigned32) u = static_cast<unsigned>(u);
        out = {Argument::kInteger, static_cast<long long>(u), 0, nullptr};
        return true;
    case Kind::Real: {
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0') return false;
        out = {Argument::kReal, 0, d, nullptr};
        return true;
    }
    case Kind::Text:
        out = {Argument::kPointer, 0, 0, text.c_str()};
        return true;
    case Kind::Pointer:
        if (!ParseUnsigned(text, u)) return false;
        out = {Argument::kPointer, 0, 0, reinterpret_cast<const void*>(static_cast<uintptr_t>(u))};
        return true;
    case Kind::WriteTarget:
        out = {Argument::kPointer, 0, 0, writeTarget};
        return true;
    }
    return false;
}

// Unchecked on purpose: the format is data here.
int CallFormat(char* destination, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = Corvalde::String::VFormat(destination, size, format, args);
    va_end(args);
    return result;
}

template <class... Passed>
int Dispatch(char* destination, std::size_t size, const char* format, const std::vector<Argument>& args,
             Passed... passed)
{
    constexpr std::size_t i = sizeof...(Passed);
    if (i == args.size()) return CallFormat(destination, size, format, passed...);
    if constexpr (i < kMaxArguments) {
        const Argument& a = args[i];
        switch (a.cls) {
        case Argument::kInteger:
            return Dispatch(destination, size, format, args, passed..., a.integer);
        case Argument::kReal:
            return Dispatch(destination, size, format, args, passed..., a.real);
        case Argument::kPointer:
            return Dispatch(destination, size, format, args, passed..., a.pointer);
        }
    }
    return -1;
}

int FormatGroup(const Arguments& args)
{
    Options options(args, 0, {"--size"});
    if (!options.ok()) return Usage("%s", options.error().c_str());
    const Arguments& positional = options.positional();
    if (positional.empty()) return Usage("format [--size N] FORMAT ARGS...");
    uint64_t size = 0;
    if (!options.GetUnsigned("--size", size, 1 << 20)) return kUsage;

    const std::string& format = positional[0];
    std::vector<Kind> kinds;
    std::string error;
    if (!ConsumedKinds(format.c_str(), kinds, error)) return Usage("format: %s", error.c_str());
    // A %n takes no argument from the command line: the tool passes its own target.
    std::size_t wanted = 0;
    for (Kind k : kinds) wanted += k != Kind::WriteTarget;
    if (wanted != positional.size() - 1)
        return Usage("format: the format takes %zu arguments, %zu given", wanted, positional.size() - 1);
    if (kinds.size() > kMaxArguments) return Usage("format: at most %zu arguments", kMaxArguments);

    int writeTarget = 0;
    std::vector<Argument> values(kinds.size());
    for (std::size_t i = 0, next = 1; i < kinds.size(); ++i) {
        static const std::string none;
        const std::string& text = kinds[i] == Kind::WriteTarget ? none : positional[next++];
        if (!Convert(kinds[i], text, values[i], &writeTarget))
            return BadInput("format: argument %zu does not fit its conversion: %s", next - 1, text.c_str());
    }

    std::vector<char> text(size + 1, '\0');
    const int result = Dispatch(text.data(), size, format.c_str(), values);
    std::printf("result=%d\ntext=%s\n", result, size != 0 ? text.data() : "");
    return result < 0 ? kFailed : kOk;
}

TOOL_GROUP("format", "printf-style formatting through the core formatter", FormatGroup);

}  // namespace
}  // namespace Toolframe
