/*
 * Checks the module registry that starts and stops the core systems. The first test reads the
 * registry in this process: use counts, shutdown functions and dependency edges. Shutdown order
 * cannot be watched from inside a living process, so the second test runs a separate probe program
 * and parses the lines it prints.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Corvalde/Sys/TLS.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Using.h"

namespace Using = Corvalde::Using;

namespace {

const char* const kCoreModules[] = {"Corvalde::File", "Corvalde::Memory", "Corvalde::ThreadLocalStorage",
                                    "Corvalde::Thread", "Corvalde::Using::GlobalUse"};

// Dependencies are stored as module ids, so the name is first resolved to an id and then searched
// for in the linked list. Only direct edges count, and both modules must be registered, because
// the lookup result is used without a null check.
bool DependsOn(const Using::Module* module, const char* dependency)
{
    const uint16_t id = Using::FindModule(dependency)->id;
    for (const Using::DependencyNode* node = module->dependencies; node != nullptr; node = node->next)
        if (node->module == id) return true;
    return false;
}

}  // namespace

TEST(CoreStartup, CoreModulesAreRegisteredWithTheirDependencies)
{
    for (const char* name : kCoreModules) {
        const Using::Module* module = Using::FindModule(name);
        EXPECT_GT(module->useCount, 0) << name;
        EXPECT_NE(module->shutdown, nullptr) << name;
    }
    // These two are compared by address, so the registered function must be the real one and not
    // merely some non-null pointer.
    EXPECT_EQ(Using::FindModule("Corvalde::Thread")->shutdown, Corvalde::Thread::ShutdownThreadSystem);
    EXPECT_EQ(Using::FindModule("Corvalde::ThreadLocalStorage")->shutdown, Corvalde::Thread::TLS::RunDestructors);
    struct Edge {
        const char* dependent;
        const char* dependency;
    };
    // Each edge reads "dependent uses dependency", which means the dependent has to be shut down
    // first.
    const Edge edges[] = {
        {"Corvalde::File", "Corvalde::Memory"},
        {"Corvalde::File", "Corvalde::ThreadLocalStorage"},
        {"Corvalde::Thread", "Corvalde::Memory"},
        {"Corvalde::ThreadLocalStorage", "Corvalde::Thread"},
        {"Corvalde::ThreadLocalStorage", "Corvalde::Memory"},
        {"Corvalde::Using::GlobalUse", "Corvalde::File"},
        {"Corvalde::Using::GlobalUse", "Corvalde::Memory"},
    };
    for (const Edge& e : edges)
        EXPECT_TRUE(DependsOn(Using::FindModule(e.dependent), e.dependency)) << e.dependent << " on " << e.dependency;
    EXPECT_NE(Corvalde::Thread::GetCurrent(), nullptr) << "the thread system started";
}

TEST(CoreStartup, ProgramUsingOneStringFunctionRegistersAndShutsDownTheCore)
{
    // The redirection merges standard error into the pipe, so lines from either stream are
    // collected in one list.
    const std::string command = std::string(CORVALDE_STARTUP_PROBE) + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(text);
    }
    // Zero means the probe exited normally, so its output ran to the end, including what it
    // printed at shutdown.
    ASSERT_EQ(::pclose(pipe), 0);

    for (const char* name : kCoreModules) {
        bool registered = false;
        for (const std::string& l : lines)
            if (l.rfind(std::string("module=") + name + " uses=", 0) == 0 && l.find("uses=0") == std::string::npos)
                registered = true;
        EXPECT_TRUE(registered) << name;
    }
    std::vector<std::string> shutdowns;
    for (const std::string& l : lines)
        if (l.rfind("shutdown ", 0) == 0) shutdowns.push_back(l.substr(9));
    // The order follows the edges above: GlobalUse uses File, File uses ThreadLocalStorage, that
    // uses Thread, and all four use Memory, directly or through another, so Memory goes last.
    EXPECT_EQ(shutdowns, (std::vector<std::string>{"Corvalde::Using::GlobalUse", "Corvalde::File",
                                                   "Corvalde::ThreadLocalStorage", "Corvalde::Thread",
                                                   "Corvalde::Memory"}));
}
