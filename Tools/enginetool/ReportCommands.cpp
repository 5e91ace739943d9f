// enginetool report [--errors FILE] [--heading TEXT] [--button1 TEXT]
//                   [--button2 TEXT] [--default N] [--answer N] CODE:TEXT...
//
// Reports the statuses as the engine does: into the message log named by
// --errors, or else through the headless bridge on standard error, which
// answers --answer (default 1). Prints "answer N". Buttons default to the
// localised "{OK}"; the heading to "{InstallerCouldntInitialize}".
#include <cstdio>
#include <string>

#include "Engine/HeadlessBridge.h"
#include "Engine/InstallerOptions.h"
#include "Engine/MessageFormat.h"
#include "Engine/StatusReport.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

int ReportGroup(const Arguments& args)
{
    const char* usage =
        "report [--errors FILE] [--heading TEXT] [--button1 TEXT] [--button2 TEXT] [--default N] [--answer N] "
        "CODE:TEXT...";
    Options options(args, 0, {"--errors", "--heading", "--button1", "--button2", "--default", "--answer"});
    int64_t defaultAnswer = 1;
    int64_t answer = 1;
    if (!options.ok() || !options.GetInt("--default", defaultAnswer, 1) || !options.GetInt("--answer", answer, 1))
        return Usage("%s", usage);
    Installer::StatusList statuses;
    for (const std::string& argument : options.positional()) {
        const std::size_t colon = argument.find(':');
        int64_t code = 0;
        if (colon == std::string::npos || !ParseInt(argument.substr(0, colon), code) || code < 0 || code > 4)
            return Usage("%s", usage);
        statuses.push_back(Installer::InstallerStatus{static_cast<int32_t>(code),
                                                      Corvalde::STL::String(argument.substr(colon + 1).c_str())});
    }
    if (statuses.empty()) return Usage("%s", usage);
    if (options.Has("--errors")) Installer::SetOption(Installer::kOptionErrors, options.Get("--errors").c_str());

    Installer::HeadlessBridge bridge;
    bridge.SetErrorSheetAnswer(static_cast<int32_t>(answer));
    Installer::SetMainThreadBridge(&bridge);
    const Corvalde::STL::String heading =
        options.Has("--heading") ? Corvalde::STL::String(options.Get("--heading").c_str())
                                 : Installer::FormatLocalizedMessage("{InstallerCouldntInitialize}");
    const Corvalde::STL::String first = options.Has("--button1") ? Corvalde::STL::String(options.Get("--button1").c_str())
                                                                 : Installer::FormatLocalizedMessage("{OK}");
    const std::string second = options.Get("--button2");
    const int32_t shown = Installer::ShowStatusMessages(statuses, heading.c_str(), first.c_str(),
                                                        options.Has("--button2") ? second.c_str() : nullptr,
                                                        static_cast<int32_t>(defaultAnswer));
    Installer::SetMainThreadBridge(nullptr);
    std::printf("answer %d\n", shown);
    return kOk;
}

TOOL_GROUP("report", "report statuses to the message log or the headless error sheet", ReportGroup);

}  // namespace
}  // namespace Toolframe
