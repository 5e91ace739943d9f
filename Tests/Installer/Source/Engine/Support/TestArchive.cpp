#include "TestArchive.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <vector>

#include "TempFolder.h"

extern char** environ;

namespace Corvalde::Installer::Testing {
namespace {

bool Run(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool BuildTestArchive(const std::string& path, const ArchiveContents& files)
{
    // The reference writer stores a folder tree: the names become files
    // under a scratch folder first.
    TempFolder scratch;
    const std::string root = scratch.File("tree");
    if (!Run({"/bin/mkdir", "-p", root})) return false;
    for (const auto& [name, bytes] : files) {
        std::string relative = name;
        for (char& c : relative)
            if (c == '\\') c = '/';
        if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string::npos) return false;
        const std::string full = root + "/" + relative;
        const std::size_t slash = full.rfind('/');
        if (!Run({"/bin/mkdir", "-p", full.substr(0, slash)})) return false;
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.good()) return false;
    }
    return Run({ENGINE_TEST_PYTHON3, ENGINE_TEST_QPKREF, "mk", "--from", root, path});
}

}  // namespace Corvalde::Installer::Testing
