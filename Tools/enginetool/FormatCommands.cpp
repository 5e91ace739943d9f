// enginetool format [--ui] [--loc KEY=VALUE]... FORMAT [TYPE:VALUE]...
//
// Formats through the checked message formatter: FormatLocalizedMessage
// after defining the --loc entries in the installer localisation table, or
// FormatUIString with --ui. Argument types: i8 i16 i i64 (signed), u8 u16 u
// u64 (unsigned), d (double), s (text), c (character), p (pointer). A
// format that does not fit its arguments prints as literal text.
#include <cstdio>
#include <string>
#include <vector>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;
namespace MessageFormat = Corvalde::Installer::MessageFormat;

// Splits at the first colon, so s:a:b is the text a:b. On false, out is left as it was, because
// each check runs before the first write to it.
bool ParseArgument(const std::string& text, MessageFormat::Argument& out)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string type = text.substr(0, colon);
    const std::string value = text.substr(colon + 1);
    int64_t number = 0;
    uint64_t unsignedNumber = 0;
    struct IntegerType {
        const char* name;
        uint8_t size;
        bool isSigned;
    };
    // Sizes are in bytes and travel with the sign flag, so the formatter can tell apart integers
    // that all arrive in one 64-bit field.
    static const IntegerType kIntegers[] = {{"i8", 1, true},  {"i16", 2, true}, {"i", 4, true},
                                            {"i64", 8, true}, {"u8", 1, false}, {"u16", 2, false},
                                            {"u", 4, false},  {"u64", 8, false}};
    for (const IntegerType& integer : kIntegers) {
        if (type != integer.name) continue;
        // The sign picks the parser, since the upper half of the u64 range does not fit in
        // int64_t.
        if (integer.isSigned ? !ParseInt(value, number) : !ParseUnsigned(value, unsignedNumber)) return false;
        out = MessageFormat::Argument{};
        out.kind = MessageFormat::ArgumentClass::Integer;
        out.size = integer.size;
        out.isSigned = integer.isSigned;
        // One signed field holds both kinds. The largest u64, 18446744073709551615, is stored as
        // -1, and isSigned set to false marks how to read those bits.
        out.integer = integer.isSigned ? number : static_cast<int64_t>(unsignedNumber);
        return true;
    }
    if (type == "d") {
        char* end = nullptr;
        const double real = std::strtod(value.c_str(), &end);
        // The whole value must be a number: 1.5x stops at the x and is refused. Empty text needs
        // its own test, because strtod then leaves end at the terminator.
        if (value.empty() || *end != '\0') return false;
        out = MessageFormat::MakeArgument(real);
    } else if (type == "s") {
        out = MessageFormat::Argument{};
        out.kind = MessageFormat::ArgumentClass::Text;
        out.text = nullptr;  // pointed at the kept text by the caller
    } else if (type == "c" && value.size() == 1) {
        // A value that is empty or longer than one character fails this test and drops through to
        // the final refusal.
        out = MessageFormat::MakeArgument(value[0]);
    } else if (type == "p" && ParseUnsigned(value, unsignedNumber)) {
        out = MessageFormat::MakeArgument(reinterpret_cast<const void*>(static_cast<uintptr_t>(unsignedNumber)));
    } else {
        return false;
    }
    return true;
}

int FormatGroup(const Arguments& args)
{
    const char* usage = "format [--ui] [--loc KEY=VALUE]... FORMAT [TYPE:VALUE]...";
    bool ui = false;
    Arguments positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--ui") {
            ui = true;
        } else if (args[i] == "--loc") {
            if (i + 1 >= args.size()) return Usage("%s", usage);
            const std::string& entry = args[++i];
            const std::size_t equals = entry.find('=');
            if (equals == std::string::npos) return Usage("%s", usage);
            // Entries go into the shared table as they are read, so they are in place before
            // formatting even when --loc follows the format.
            Installer::Global::InstallerLocalization().Define(entry.substr(0, equals).c_str(),
                                                              entry.substr(equals + 1).c_str());
        } else {
            // Order matters here: the first of these is the format, even if it starts with dashes,
            // and the rest are its arguments.
            positional.push_back(args[i]);
        }
    }
    if (positional.empty()) return Usage("%s", usage);
    // Sized once, before any pointer is taken. Arguments keep c_str() pointers into these strings,
    // and growing the vector later could move them and leave those pointers dangling. Slot 0
    // belongs to the format and stays empty.
    std::vector<std::string> texts(positional.size());
    std::vector<MessageFormat::Argument> arguments;
    for (std::size_t i = 1; i < positional.size(); ++i) {
        MessageFormat::Argument argument{};
        if (!ParseArgument(positional[i], argument)) return Usage("%s (bad argument %s)", usage, positional[i].c_str());
        if (argument.kind == MessageFormat::ArgumentClass::Text) {
            // ParseArgument has already found a colon, so find cannot fail here. The copy lives
            // until the formatting below is done.
            texts[i] = positional[i].substr(positional[i].find(':') + 1);
            argument.text = texts[i].c_str();
        }
        arguments.push_back(argument);
    }
    const Corvalde::STL::String message =
        ui ? MessageFormat::FormatUI(positional[0].c_str(), arguments.data(), arguments.size(), false)
           : MessageFormat::FormatLocalized(positional[0].c_str(), arguments.data(), arguments.size(), false);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    return kOk;
}

TOOL_GROUP("format", "format a message through the checked message formatter", FormatGroup);

}  // namespace
}  // namespace Toolframe
