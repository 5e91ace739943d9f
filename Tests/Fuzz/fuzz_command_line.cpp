// The installer's command line as a launcher passes it: the input split at
// NUL bytes into arguments after the program name, parsed once. Every
// option reads back as a NUL-ended text and the patch list holds only
// arguments that were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "App/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace Installer = Corvalde::Installer;
    std::vector<std::string> arguments{"installer"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) arguments.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    Installer::ResetCommandLineForTesting();
    Installer::ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
    for (uint32_t index = 0; index < Installer::kOptionCount; ++index)
        if (Installer::GetOption(index) == nullptr) std::abort();
    if (Installer::GetPatchList().size() > arguments.size()) std::abort();
    (void)Installer::IsForegroundRequested();
    return 0;
}
