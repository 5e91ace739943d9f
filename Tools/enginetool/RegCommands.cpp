// enginetool reg: drives the settings store from the shell.
//
//   reg [--fail-write N] ACTION ARGS [-- ACTION ARGS ...]
//
// Actions (each takes --machine for the machine-wide root):
//   set-string KEY NAME TEXT   get-string KEY NAME   (prints the raw text)
//   set-number KEY NAME N      get-number KEY NAME
//   set-data KEY NAME HEX      get-data KEY NAME     (HEX as 00:41:00)
//   delete KEY NAME            delete-key KEY
//   get-alias KEY NAME         (prints the path an alias record resolves to)
// The actions run in one process in order, up to the first that fails, and
// every run ends with QRegFlush, as the application's shutdown does.
// --fail-write N fails the N-th write of that flush through the
// fault-injecting file layer.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Corvalde/Sys/FileStack.h"
#include "QRegCompat/QRegCompat.h"
#include "Support/FaultLayer.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

struct Action {
    std::string name;
    Arguments args;  // after the action name
    uint32_t flags;
};

struct ActionShape {
    const char* name;
    std::size_t argumentCount;
};
constexpr ActionShape kActions[] = {
    {"set-string", 3}, {"get-string", 2}, {"set-number", 3}, {"get-number", 2},
    {"set-data", 3},   {"get-data", 2},   {"delete", 2},     {"delete-key", 1},
    {"get-alias", 2},
};

bool ParseHex(const std::string& text, std::string& out)
{
    int high = -1;
    for (char c : text) {
        if (c == ':') continue;
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) return false;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    return high < 0;
}

int Run(const Action& a)
{
    const char* key = a.args[0].c_str();
    const char* name = a.args.size() > 1 ? a.args[1].c_str() : "";
    if (a.name == "set-string") return QRegSaveString(key, name, a.flags, a.args[2].c_str()) ? kOk : kFailed;
    if (a.name == "set-number") {
        int64_t n = 0;
        ParseInt(a.args[2], n);
        return QRegSaveValue(key, name, a.flags, static_cast<int32_t>(n)) ? kOk : kFailed;
    }
    if (a.name == "set-data") {
        std::string bytes;
        ParseHex(a.args[2], bytes);
        return QRegSaveData(key, name, a.flags, bytes.data(), static_cast<uint32_t>(bytes.size())) ? kOk : kFailed;
    }
    if (a.name == "get-string") {
        uint32_t size = 0;
        // Strings have no size query; grow until the text ends before the buffer does.
        std::vector<char> buffer(256);
        for (;;) {
            if (!QRegLoadString(key, name, a.flags, buffer.data(), static_cast<uint32_t>(buffer.size()))) return kFailed;
            size = static_cast<uint32_t>(std::strlen(buffer.data()));
            if (size + 1 < buffer.size() || buffer.size() >= (1u << 30)) break;
            buffer.resize(buffer.size() * 4);
        }
        std::fwrite(buffer.data(), 1, size, stdout);
        return kOk;
    }
    if (a.name == "get-number") {
        int32_t n = 0;
        if (!QRegLoadValue(key, name, a.flags, &n)) return kFailed;
        std::printf("%" PRId32 "\n", n);
        return kOk;
    }
    if (a.name == "get-data") {
        uint32_t size = 0;
        if (!QRegLoadData(key, name, a.flags, nullptr, 0, &size)) return kFailed;
        std::vector<uint8_t> bytes(size);
        uint32_t count = 0;
        if (size != 0 && !QRegLoadData(key, name, a.flags, bytes.data(), size, &count)) return kFailed;
        for (uint32_t i = 0; i < count; ++i) std::printf(i == 0 ? "%02X" : ":%02X", bytes[i]);
        std::printf("\n");
        return kOk;
    }
    if (a.name == "get-alias") {
        std::vector<char> path(PATH_MAX);
        if (!QRegLoadAliasPath(key, name, a.flags, path.data(), static_cast<uint32_t>(path.size()))) return kFailed;
        std::printf("%s\n", path.data());
        return kOk;
    }
    if (a.name == "delete") return QRegDeleteValue(key, name, a.flags) ? kOk : kFailed;
    return QRegDeleteKey(key, a.flags) ? kOk : kFailed;
}

void LogToStandardError(const char* line)
{
    std::fprintf(stderr, "%s: %s\n", ToolName(), line);
}

int RegCommand(const Arguments& args)
{
    std::vector<Action> actions;
    uint64_t failWrite = 0;
    for (std::size_t begin = 0; begin <= args.size();) {
        std::size_t end = begin;
        while (end < args.size() && args[end] != "--") ++end;
        const Arguments segment(args.begin() + static_cast<std::ptrdiff_t>(begin),
                                args.begin() + static_cast<std::ptrdiff_t>(end));
        Options o(segment, 0, {"--fail-write"}, {"--machine"});
        if (!o.ok()) return Usage("%s", o.error().c_str());
        if (o.Has("--fail-write") && (!o.GetUnsigned("--fail-write", failWrite, 0) || failWrite == 0))
            return Usage("--fail-write takes a write number from 1");
        if (o.positional().empty()) return Usage("reg [--fail-write N] ACTION ARGS [-- ACTION ARGS ...]");
        Action action{o.positional()[0], Arguments(o.positional().begin() + 1, o.positional().end()),
                      o.Has("--machine") ? kQRegLocalMachine : kQRegCurrentUser};
        const ActionShape* shape = nullptr;
        for (const ActionShape& s : kActions)
            if (action.name == s.name) shape = &s;
        if (shape == nullptr) return Usage("unknown reg action %s", action.name.c_str());
        if (action.args.size() != shape->argumentCount)
            return Usage("%s takes %zu arguments", shape->name, shape->argumentCount);
        int64_t number = 0;
        std::string bytes;
        if (action.name == "set-number" && (!ParseInt(action.args[2], number) || number < INT32_MIN || number > INT32_MAX))
            return Usage("set-number takes a 32-bit number");
        if (action.name == "set-data" && !ParseHex(action.args[2], bytes))
            return Usage("set-data takes hex bytes such as 00:41:00");
        actions.push_back(std::move(action));
        begin = end + 1;
    }

    QRegSetLogSink(LogToStandardError);
    int result = kOk;
    for (const Action& action : actions) {
        result = Run(action);
        if (result != kOk) break;
    }
    std::fflush(stdout);
    if (failWrite != 0) {
        Corvalde::Test::FaultLayer::Install();
        Corvalde::Test::FaultLayer::FailNth(Corvalde::File::kOpWrite, static_cast<uint32_t>(failWrite));
    }
    QRegFlush();
    return result;
}

TOOL_GROUP("reg", "settings store: reg [--fail-write N] ACTION ARGS [-- ACTION ARGS ...]", RegCommand);

}  // namespace
}  // namespace Toolframe
