// coretool modules [--trace-shutdown]
#include <cstdio>

#include "Corvalde/Sys/Using.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Using = Corvalde::Using;

// Lists the registered modules on standard output, one line each, and can also trace their
// shutdown. ModulesGroup walks the registry by index and, when asked, leaves TraceShutdown behind
// as the observer, so those lines go to stderr and come after the list.
void TraceShutdown(const Using::Module& module)
{
    std::fprintf(stderr, "shutdown %s\n", module.name);
}

int ModulesGroup(const Arguments& args)
{
    // There is no subcommand word to skip here, so parsing starts at argument 0.
    Options options(args, 0, {}, {"--trace-shutdown"});
    if (!options.ok() || !options.positional().empty()) return Usage("modules [--trace-shutdown]");
    Using::Registry& registry = Using::GetRegistry();
    for (uint16_t id = 0; id < registry.GetModuleCount(); ++id) {
        const Using::Module* module = registry.GetModule(id);
        std::printf("module=%s id=%u uses=%d dependencies=%d\n", module->name, module->id, module->useCount,
                    module->dependencyCount);
    }
    // The shutdowns run as the process exits, after this returns.
    if (options.Has("--trace-shutdown")) registry.SetShutdownObserver(TraceShutdown);
    return kOk;
}

TOOL_GROUP("modules", "list the registered modules: modules [--trace-shutdown]", ModulesGroup);

}  // namespace
}  // namespace Toolframe
