/*
 * Runs the installer on a front end's main loop and turns process signals into ordinary calls on
 * that loop. A signal handler writes the signal number into a pipe; the loop watches the read end
 * and passes the number to the installer. RunInstaller also routes main-thread work to the same
 * loop while it is active. The handlers should be installed before RunInstaller, because it
 * watches the pipe only if the pipe already exists.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "App/CommandLine.h"
#include "App/Installer.h"
#include "App/Services.h"
#include "Platform/MainThread.h"

namespace Corvalde::Installer {
namespace {

// The signal pipe: the handlers only write into it, which is
// async-signal-safe and needs no signal mask for threads started before
// main.
int gSignalPipe[2] = {-1, -1};
std::once_flag gSignalOnce;
bool gSignalsInstalled = false;

// Null outside RunInstaller; RunOnLoop then calls the function directly on the calling thread.
std::atomic<MainLoop*> gRunnerLoop{nullptr};

extern "C" void WriteSignalNumber(int signal)
{
    // The interrupted code may be about to read errno, and write can change it.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!write(gSignalPipe[1], &number, 1);
    errno = saved;
}

void RunOnLoop(Platform::MainThreadFunction function, void* argument)
{
    MainLoop* loop = gRunnerLoop.load();
    if (loop == nullptr) {
        function(argument);
        return;
    }
    loop->Post([function, argument] { function(argument); });
}

void ServeSignals(Installer& installer)
{
    unsigned char numbers[16];
    for (;;) {
        const ssize_t count = read(gSignalPipe[0], numbers, sizeof numbers);
        if (count <= 0) return;
        // A full buffer is followed by another read: with 20 numbers waiting, the first pass
        // handles 16, the second 4, and the third read fails on the empty pipe and ends the loop.
        for (ssize_t i = 0; i < count; ++i) installer.HandleSignal(numbers[i]);
    }
}

}  // namespace

bool InstallSignalHandlers()
{
    std::call_once(gSignalOnce, [] {
        // Non-blocking on both ends: a full pipe cannot stall the handler, and an empty one ends
        // ServeSignals instead of blocking the loop. The pipe must exist before any handler is
        // set.
        if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction action{};
        action.sa_handler = &WriteSignalNumber;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        bool ok = true;
        // sigaction stands left of "&& ok", so a failure for one signal does not skip the
        // remaining ones.
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) ok = sigaction(signal, &action, nullptr) == 0 && ok;
        gSignalsInstalled = ok;
    });
    return gSignalsInstalled;
}

int RunInstaller(FrontEnd& frontEnd) { return RunInstaller(frontEnd, nullptr); }

int RunInstaller(FrontEnd& frontEnd, Ui::UiModel* model)
{
    MainLoop& loop = frontEnd.Loop();
    // Stored before the runner is set, so that RunOnLoop finds the loop from its first call.
    gRunnerLoop.store(&loop);
    const Platform::MainThreadRunner previous = Platform::SetMainThreadRunner(&RunOnLoop);
    Installer installer(frontEnd);
    installer.SetUiModel(model);
    uint64_t signalWatch = 0;
    if (gSignalPipe[0] >= 0) signalWatch = loop.WatchFd(gSignalPipe[0], [&installer] { ServeSignals(installer); });
    // Stays 1 when Load fails, in which case the loop never runs.
    int status = 1;
    if (installer.Load()) {
        const STL::String document = GetOpenedDocument();
        if (!document.empty()) installer.OpenFile(document.c_str());
        installer.DidFinishLaunching();
        status = loop.Run();
    }
    // The watch holds a reference to the local installer, so it must go before this function
    // returns.
    if (signalWatch != 0) loop.UnwatchFd(signalWatch);
    Platform::SetMainThreadRunner(previous);
    gRunnerLoop.store(nullptr);
    return status;
}

int InstallerMain(int, char**)
{
    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    InstallSignalHandlers();
    InstallApplicationServices();
    // The process's own arguments, as a launching process passed them.
    Installer::ClassInitialize();
    // The window front ends are chosen here once they exist.
    NullFrontEnd frontEnd;
    return RunInstaller(frontEnd);
}

}  // namespace Corvalde::Installer
