// coretool assert [--message TEXT]: a failed assertion through the default
// handler, which stops the process.
#include <string>

#include "Corvalde/Sys/Debug.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

int AssertGroup(const Arguments& args)
{
    Options options(args, 0, {"--message"});
    if (!options.ok() || !options.positional().empty()) return Usage("assert [--message TEXT]");
    const bool holds = args.size() > 1000000;  // false: the assertion fails
    if (options.Has("--message")) {
        const std::string message = options.Get("--message");
        CORVALDE_ASSERT_MSG(holds, message.c_str());
    } else {
        CORVALDE_ASSERT(holds);
    }
    return kFailed;  // only reached when the handler returned
}

TOOL_GROUP("assert", "fail an assertion: assert [--message TEXT]", AssertGroup);

}  // namespace
}  // namespace Toolframe
