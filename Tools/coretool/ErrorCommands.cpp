// coretool error chain N
#include <cstdio>
#include <string>

#include "Corvalde/Sys/Error.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Error = Corvalde::Error;

// Prints each line of a history as its own history= line.
void PrintHistory(const char* history)
{
    std::string text = history != nullptr ? history : "";
    std::size_t start = 0;
    // A final line without '\n' is still printed, and a trailing '\n' adds no empty entry: "a\nb"
    // and "a\nb\n" both give history=a and history=b.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::printf("history=%s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

int Chain(const Arguments& args)
{
    uint64_t count = 0;
    if (args.size() < 2 || !ParseUnsigned(args[1], count) || count > 100000) return Usage("error chain N");
    // Starts from an empty chain, so records= counts only what this run pushes; with N = 0 it
    // prints records=0 and head-stable=1.
    Error::SetChain(nullptr);
    const Error::Record* head = nullptr;
    bool headStable = true;
    for (uint64_t i = 1; i <= count; ++i) {
        const std::string text = "t" + std::to_string(i);
        Error::Push(static_cast<uint32_t>(i), text.c_str(), Error::kModuleFileLayer);
        // The head seen after the first push is the reference. Each later push must leave
        // GetChain() at that same address, or the command reports head-stable=0 and fails.
        if (head == nullptr) head = Error::GetChain();
        if (Error::GetChain() != head) headStable = false;
    }
    std::size_t records = 0;
    // Walks from the head through previous. The head's history is printed separately, after the
    // count.
    for (const Error::Record* r = Error::GetChain(); r != nullptr; r = r->previous, ++records)
        std::printf("record depth=%d code=%u text=%s\n", r->depth, r->code, r->text);
    std::printf("records=%zu\n", records);
    if (const Error::Record* h = Error::GetChain()) PrintHistory(h->history);
    std::printf("head-stable=%d\n", headStable ? 1 : 0);
    Error::SetChain(nullptr);
    return headStable ? kOk : kFailed;
}

int ErrorGroup(const Arguments& args)
{
    if (!args.empty() && args[0] == "chain") return Chain(args);
    return Usage("error chain N");
}

TOOL_GROUP("error", "the thread's error chain: chain N", ErrorGroup);

}  // namespace
}  // namespace Toolframe
