// The core library's start-up: registers the core's modules before main.
//
// 1. One static object, constructed before every object of default
//    priority and so destroyed after them. Its members are the steps, in
//    order; at exit they are destroyed in reverse, and the dependencies (not
//    the order) decide when each module shuts down.
// 2. The archive library (steps 1 and 2) and the streaming layer (steps 5
//    and 6) register their modules from their own initialisers through the
//    same registry, so the core links and runs without them.
// 3. The object is always linked: the core target makes every program that
//    links it reference the anchor below.
#include <new>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/TLS.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Using.h"

extern "C" {
extern const int CorvaldeCoreStartupAnchor;
[[gnu::used]] const int CorvaldeCoreStartupAnchor = 1;
}

namespace Corvalde {
namespace {

// Runs a start-up action at its place among the steps.
struct Step {
    explicit Step(void (*action)()) { action(); }
};

constexpr const char* kFile = "Corvalde::File";
constexpr const char* kMemory = "Corvalde::Memory";
constexpr const char* kThread = "Corvalde::Thread";
constexpr const char* kThreadLocalStorage = "Corvalde::ThreadLocalStorage";
constexpr const char* kGlobalUse = "Corvalde::Using::GlobalUse";

struct CoreStartup {
    // Step 3: the random seed of the system start-up.

    // Step 4: two plain uses of the file module.
    Using::GlobalUse fileUse{kFile};
    Using::GlobalUse fileUseAgain{kFile};

    // Step 7: the file module; its shutdown tears the file stack down.
    Using::GlobalUse fileModule{kFile, File::ModuleShutdown};
    Step fileDependencies{[] {
        Using::AddDependency(kFile, kMemory);
        Using::AddDependency(kFile, kThreadLocalStorage);
    }};

    // Step 8: the log.

    // Step 9: memory, whose shutdown has nothing to do; operator new stops
    // on exhaustion as the core allocator does.
    Using::GlobalUse memoryModule{kMemory, Using::NoShutdown};
    Step outOfMemoryHandler{[] { std::set_new_handler(Memory::OutOfMemoryHandler); }};

    // Step 10: the system start-up.

    // Step 11: threads; the shutdown frees the main thread's record.
    Using::GlobalUse threadModule{kThread, Thread::ShutdownThreadSystem};
    Step threadStart{[] {
        Using::AddDependency(kThread, kMemory);
        Using::AddDependency(kThreadLocalStorage, kThread);
        Thread::StartThreadSystem();
    }};

    // Step 12: thread-local storage; the shutdown destroys the main
    // thread's values.
    Using::GlobalUse threadLocalStorageModule{kThreadLocalStorage, Thread::TLS::RunDestructors};
    Step threadLocalStorageDependencies{[] { Using::AddDependency(kThreadLocalStorage, kMemory); }};

    // Step 13: the use that other units' uses of the registry hang on.
    Using::GlobalUse globalUse{kGlobalUse};
    Step globalUseDependencies{[] {
        Using::AddDependency(kGlobalUse, kFile);
        Using::AddDependency(kGlobalUse, kMemory);
    }};
};

__attribute__((init_priority(110))) CoreStartup g_coreStartup;

}  // namespace
}  // namespace Corvalde
