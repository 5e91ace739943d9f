// coretool string fnv1a | utf16to8
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "Corvalde/Sys/Format.h"
#include "Corvalde/Sys/String.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

// One hash per line of standard input.
int Fnv1a(const Arguments& args)
{
    if (args.size() != 1) return Usage("string fnv1a < LINES");
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        // A last line without a line end is still hashed, and a final line end adds no empty line:
        // "a\nb" and "a\nb\n" both give two hashes. Empty lines in between get a hash of their
        // own.
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        std::printf("%08X\n", Corvalde::String::HashFNV1a(line.c_str()));
        start = end + 1;
    }
    return kOk;
}

// IN holds little-endian UTF-16 units; OUT receives the bytes written.
int Utf16To8(const Arguments& args)
{
    Options options(args, 1, {"--size", "--length"});
    if (!options.ok()) return Usage("%s", options.error().c_str());
    if (options.positional().size() != 2) return Usage("string utf16to8 [--size N] [--length L] IN OUT");
    const std::string& inPath = options.positional()[0];
    const std::string& outPath = options.positional()[1];

    std::string bytes;
    if (!ReadWholeFile(inPath, bytes)) return BadInput("cannot read %s", inPath.c_str());
    if (bytes.size() % 2 != 0) return BadInput("%s: odd number of bytes, not UTF-16 units", inPath.c_str());
    std::vector<uint16_t> units(bytes.size() / 2 + 1, 0);  // a NUL unit after the input guards length -1
    // The bytes AC 20 become 0x20AC. Without the unsigned casts, a signed char AC would be
    // negative and its sign bits would overwrite the high byte.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        units[i / 2] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8));
    // Leaves out the NUL unit added above.
    const std::size_t count = bytes.size() / 2;

    int64_t length = -1;
    uint64_t size = 0;
    // One unit needs at most three UTF-8 bytes, since a surrogate pair spends two units on four.
    // Four units thus default to 13 bytes, with one for a terminator.
    if (!options.GetInt("--length", length, -1) || !options.GetUnsigned("--size", size, count * 3 + 1))
        return kUsage;
    // Compared as signed, because -1 turned unsigned would exceed every count.
    if (length > static_cast<int64_t>(count)) return Usage("--length %lld exceeds the %zu units of %s",
                                                           static_cast<long long>(length), count, inPath.c_str());

    // The spare byte gives --size 0 a real buffer too; the conversion is told only size.
    std::vector<char> out(size + 1);
    std::size_t written = 0;
    std::size_t read = 0;
    const int result = Corvalde::String::ConvertUTF16ToUTF8(out.data(), size, units.data(), length, &written, &read);

    std::ofstream file(outPath, std::ios::binary | std::ios::trunc);
    // Written whatever the result was, so the bytes of an incomplete conversion can be looked at
    // as well.
    file.write(out.data(), static_cast<std::streamsize>(written));
    if (!file.flush()) return BadInput("cannot write %s", outPath.c_str());
    std::printf("result=%d written=%zu read=%zu\n", result, written, read);
    // Only a positive result makes the command fail.
    return result > 0 ? kFailed : kOk;
}

int StringGroup(const Arguments& args)
{
    const std::string command = args.empty() ? "" : args[0];
    if (command == "fnv1a") return Fnv1a(args);
    if (command == "utf16to8") return Utf16To8(args);
    return Usage("string fnv1a | utf16to8 [--size N] [--length L] IN OUT");
}

TOOL_GROUP("string", "core string functions: fnv1a, utf16to8", StringGroup);

}  // namespace
}  // namespace Toolframe
