// A program that uses nothing of the core but one string function and the
// registry's shutdown observer: the core's modules must still be registered
// before main and shut down at exit. Prints each module's uses, then each
// shutdown as it runs.
#include <cstdio>

#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/Using.h"

namespace {

void Trace(const Corvalde::Using::Module& module)
{
    std::fprintf(stderr, "shutdown %s\n", module.name);
}

}  // namespace

int main(int argc, char** argv)
{
    std::printf("length=%zu\n", Corvalde::String::Length(argc > 0 ? argv[0] : ""));
    Corvalde::Using::Registry& registry = Corvalde::Using::GetRegistry();
    for (uint16_t id = 0; id < registry.GetModuleCount(); ++id)
        std::printf("module=%s uses=%d\n", registry.GetModule(id)->name, registry.GetModule(id)->useCount);
    std::fflush(stdout);
    registry.SetShutdownObserver(Trace);
    return 0;
}
