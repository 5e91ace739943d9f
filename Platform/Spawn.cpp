#include "Platform/Spawn.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace Corvalde::Platform {
namespace {

// The C library's header for this call lacks C linkage in C++.
int OpenProcessDescriptor(int32_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool Reap(int32_t pid, int* status)
{
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (status != nullptr) *status = r == pid ? st : -1;
    // ECHILD: someone else reaped it (or SIGCHLD is ignored); it has ended.
    return r == pid || errno == ECHILD;
}

}  // namespace

bool Spawn(const std::string& program, const std::vector<std::string>& arguments, int32_t& pid, int& error)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if ((error = posix_spawn_file_actions_init(&actions)) != 0) return false;
    posix_spawnattr_t attributes;
    if ((error = posix_spawnattr_init(&attributes)) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // Descriptors we hold (logs, sockets) must not leak into the child.
    error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // We ignore SIGPIPE; a program we start must not inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    if (error == 0) error = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    pid = child;
    return true;
}

bool WaitForExit(int32_t pid, bool ownChild, int* status)
{
    if (status != nullptr) *status = -1;
    if (pid <= 0) return false;
    int fd = OpenProcessDescriptor(pid);
    if (fd < 0) {
        if (ownChild) return Reap(pid, status);
        if (errno == ESRCH) return true;
        // No process descriptor: look again every 100 ms.
        while (kill(pid, 0) == 0 || errno == EPERM) {
            timespec ts{0, 100 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return true;
    }
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
    close(fd);
    if (ownChild) return Reap(pid, status);
    return r > 0;
}

}  // namespace Corvalde::Platform
