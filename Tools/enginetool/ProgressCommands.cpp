// enginetool progress < COMMANDS
//
// Reads one command per line from standard input (reset, push START LENGTH,
// pop, set FRACTION, weight W) and drives the global progress object; every
// post to the progress bar prints as one line with three decimals.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "Engine/InstallProgress.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

void PrintPost(float fraction, int32_t, const char*)
{
    std::printf("%.3f\n", static_cast<double>(fraction));
}

int ProgressGroup(const Arguments& args)
{
    if (!args.empty()) return Usage("progress < COMMANDS (reset, push START LENGTH, pop, set FRACTION, weight W)");
    Installer::InstallProgress& progress = Installer::GetInstallProgress();
    Installer::SetPostProgressHook(PrintPost);
    std::string line;
    for (uint32_t number = 1; std::getline(std::cin, line); ++number) {
        std::istringstream words(line);
        std::string command;
        float a = 0.0f;
        float b = 0.0f;
        if (!(words >> command)) continue;
        bool ok = true;
        if (command == "reset") {
            progress.Reset();
        } else if (command == "push") {
            ok = static_cast<bool>(words >> a >> b);
            if (ok) progress.PushRange(a, b);
        } else if (command == "pop") {
            if (progress.GetDepth() <= 1) return BadInput("line %u: pop without a pushed range", number);
            progress.PopRange();
        } else if (command == "set") {
            ok = static_cast<bool>(words >> a);
            if (ok) progress.SetProgress(a);
        } else if (command == "weight") {
            ok = static_cast<bool>(words >> a);
            if (ok) progress.SetWeight(a);
        } else {
            ok = false;
        }
        if (!ok) return BadInput("line %u: not a progress command: %s", number, line.c_str());
    }
    Installer::SetPostProgressHook(nullptr);
    return kOk;
}

TOOL_GROUP("progress", "drive the progress ranges from commands on standard input", ProgressGroup);

}  // namespace
}  // namespace Toolframe
