// <tool> <global options> <group> <command> [options] [args]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ToolFrame.h"

namespace Toolframe {
namespace {

// name and help are kept as pointers, so a registrar must pass text that lives as long as the
// program, such as string literals.
struct Group {
    const char* name;
    const char* help;
    GroupHandler handler;
    bool builtIn;
};
struct GlobalOption {
    const char* name;
    bool takesValue;
    const char* help;
    GlobalHandler handler;
};

// Function-local so that registrars in any translation unit may run first.
std::vector<Group>& Groups()
{
    static std::vector<Group> groups;
    return groups;
}
std::vector<GlobalOption>& GlobalOptions()
{
    static std::vector<GlobalOption> options;
    return options;
}

int Help(const Arguments&)
{
    std::printf("%s [global options] <group> <command> [options] [args]\n\nglobal options:\n", ToolName());
    for (const GlobalOption& o : GlobalOptions())
        std::printf("  %s%s  %s\n", o.name, o.takesValue ? " VALUE" : "", o.help);
    std::printf("\ngroups:\n");
    for (const Group& g : Groups()) std::printf("  %-10s %s\n", g.name, g.help);
    return kOk;
}

int Version(const Arguments&)
{
    std::printf("version=%s\n", CORVALDE_VERSION);
    return kOk;
}

// A tool's own group of the same name takes the place of a built-in one,
// whichever registers first.
void Register(const Group& group)
{
    // Replacing in place keeps the group's position in the help list. In the other cases of an
    // equal name the first registration stays: a built-in arriving after the tool's own group is
    // dropped, and so is a second group of the tool.
    for (Group& g : Groups()) {
        if (std::strcmp(g.name, group.name) != 0) continue;
        if (g.builtIn && !group.builtIn) g = group;
        return;
    }
    Groups().push_back(group);
}

// The constructor runs during static initialization, so the built-ins are registered before main
// looks for a group.
struct BuiltIns {
    BuiltIns()
    {
        Register({"help", "list the commands", Help, true});
        Register({"version", "print the tool's version", Version, true});
    }
} builtIns;

}  // namespace

GroupRegistrar::GroupRegistrar(const char* name, const char* help, GroupHandler handler)
{
    Register({name, help, handler, false});
}

GlobalOptionRegistrar::GlobalOptionRegistrar(const char* name, bool takesValue, const char* help,
                                             GlobalHandler handler)
{
    GlobalOptions().push_back({name, takesValue, help, handler});
}

}  // namespace Toolframe

int main(int argc, char** argv)
{
    using namespace Toolframe;
    // As the program's own main does: a write to a closed socket fails instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);

    // With the arguments "--opt V data find", where --opt takes a value, i goes from 1 to 3 and
    // stops on "data"; args below then holds just "find".
    int i = 1;
    while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
        const GlobalOption* found = nullptr;
        // The search goes on after a match, so of two options with the same name the one
        // registered last is used.
        for (const GlobalOption& o : GlobalOptions())
            if (std::strcmp(o.name, argv[i]) == 0) found = &o;
        if (found == nullptr) return Usage("unknown global option %s (see %s help)", argv[i], ToolName());
        const char* value = nullptr;
        if (found->takesValue) {
            if (i + 1 >= argc) return Usage("%s needs a value", argv[i]);
            value = argv[++i];
        }
        // Handlers run in command-line order while parsing is still under way, so earlier options
        // have already taken effect when a later one is refused.
        if (!found->handler(value)) return Usage("bad value for %s", found->name);
        ++i;
    }
    if (i >= argc) return Usage("<group> <command> ... (see %s help)", ToolName());

    // i is below argc here, so the range is valid and is empty when nothing follows the group
    // name.
    Arguments args(argv + i + 1, argv + argc);
    for (const Group& g : Groups())
        if (std::strcmp(g.name, argv[i]) == 0) {
            int rc = g.handler(args);
            std::fflush(stdout);
            return rc;
        }
    return Usage("unknown group %s (see %s help)", argv[i], ToolName());
}
