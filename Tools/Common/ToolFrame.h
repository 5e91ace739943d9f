// Shared frame of the developer tool.
//
// Each command group lives in its own source file and registers itself with
// TOOL_GROUP; global options (given before the group) register with
// TOOL_GLOBAL_OPTION. Results are printed as key=value lines. Exit codes:
// 0 success, 1 the library call reported failure, 2 usage error or input that
// cannot be read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace Toolframe {

// The name the tool prints in its usage and error lines.
const char* ToolName();

enum ExitCode : int { kOk = 0, kFailed = 1, kUsage = 2 };

using Arguments = std::vector<std::string>;
using GroupHandler = int (*)(const Arguments& args);
// value is null for an option that takes none; false means a usage error.
using GlobalHandler = bool (*)(const char* value);

struct GroupRegistrar {
    GroupRegistrar(const char* name, const char* help, GroupHandler handler);
};
struct GlobalOptionRegistrar {
    GlobalOptionRegistrar(const char* name, bool takesValue, const char* help, GlobalHandler handler);
};

#define TOOL_CONCAT2(a, b) a##b
#define TOOL_CONCAT(a, b) TOOL_CONCAT2(a, b)
#define TOOL_GROUP(name, help, handler) \
    static ::Toolframe::GroupRegistrar TOOL_CONCAT(toolGroup, __LINE__)(name, help, handler)
#define TOOL_GLOBAL_OPTION(name, takesValue, help, handler)                                 \
    static ::Toolframe::GlobalOptionRegistrar TOOL_CONCAT(toolOption, __LINE__)(name, takesValue, \
                                                                                        help, handler)

// Prints "usage: ..." on standard error and returns kUsage.
int Usage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints a message on standard error and returns kUsage (input that cannot be read).
int BadInput(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Options of one command: names listed in valueOptions take the next
// argument as their value, names in flagOptions take none. They may stand
// anywhere among the arguments; everything else is positional, so that
// values such as "-5" stay positional.
class Options {
public:
    Options(const Arguments& args, std::size_t first, std::initializer_list<const char*> valueOptions,
            std::initializer_list<const char*> flagOptions = {});

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    std::string Get(const std::string& name, const std::string& fallback = "") const;
    // False (and a message on standard error) when the value is not a number.
    bool GetInt(const std::string& name, int64_t& out, int64_t fallback) const;
    bool GetUnsigned(const std::string& name, uint64_t& out, uint64_t fallback) const;

    const Arguments& positional() const { return positional_; }

private:
    std::map<std::string, std::string> values_;
    Arguments positional_;
    std::string error_;
};

bool ParseInt(const std::string& text, int64_t& out);
bool ParseUnsigned(const std::string& text, uint64_t& out);  // decimal or 0x hex

// Bytes as lower-case hexadecimal text, as sha1sum and md5sum print digests.
std::string LowerHex(const uint8_t* bytes, std::size_t n);

// Reads a whole file with the C library (not through the file stack).
bool ReadWholeFile(const std::string& path, std::string& out);

// Writes all of data to fd, going on after interrupted or short writes.
bool WriteAll(int fd, const uint8_t* data, std::size_t count);
// Writes the whole output under a temporary name beside path (mode 0666
// under the umask) and renames it into place, so that path appears complete
// or not at all.
bool WriteFileWhole(const std::string& path, const uint8_t* data, std::size_t count);

// path made absolute against the working directory, without trailing
// separators; path itself when the working directory cannot be had.
std::string AbsolutePath(const std::string& path);

}  // namespace Toolframe
