#include "Platform/Spawn.h"

#include "Platform/ProcessTable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "Support/TestFiles.h"

namespace Platform = Corvalde::Platform;
namespace fs = std::filesystem;

namespace {

using Corvalde::Test::ReadAll;

}  // namespace

TEST(PlatformSpawn, ArgumentsPassVerbatimWithoutShell)
{
    char tmpl[] = "/tmp/spawn-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string out = (dir / "out").string();
    // A descriptor we hold without close-on-exec must still not reach the child.
    // A high number, so that no descriptor of the child itself can take it.
    const int opened = open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int leaked = fcntl(opened, F_DUPFD, 77);
    close(opened);
    ASSERT_EQ(leaked, 77);
    const std::string script = "printf '%s\\n' \"$@\" > '" + out + "'; ls /proc/self/fd >> '" + out + "'";
    const std::vector<std::string> args = {"sh", "-c", script, "sh", "a b", "$(touch " + (dir / "pwned").string() + ")",
                                           ""};
    int32_t pid = 0;
    int error = 0;
    ASSERT_TRUE(Platform::Spawn("/bin/sh", args, pid, error)) << error;
    int status = 0;
    ASSERT_TRUE(Platform::WaitForExit(pid, true, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text = ReadAll(out);
    EXPECT_EQ(text.substr(0, text.find("0\n")), "a b\n$(touch " + (dir / "pwned").string() + ")\n\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_EQ(text.find("\n77\n"), std::string::npos) << text;
    close(leaked);
    // Reaped: waiting again finds no child.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    fs::remove_all(dir);
}

TEST(PlatformSpawn, ChildDoesNotInheritOurIgnoredSigpipe)
{
    // The test program ignores SIGPIPE, as our programs do. A shell cannot
    // undo an ignore it inherited, so it survives its own SIGPIPE only then.
    ASSERT_EQ(signal(SIGPIPE, SIG_IGN), SIG_IGN);
    int32_t pid = 0;
    int error = 0;
    ASSERT_TRUE(Platform::Spawn("/bin/sh", {"sh", "-c", "kill -PIPE $$; exit 3"}, pid, error)) << error;
    int status = 0;
    ASSERT_TRUE(Platform::WaitForExit(pid, true, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

TEST(PlatformSpawn, MissingProgramFails)
{
    int32_t pid = 0;
    int error = 0;
    EXPECT_FALSE(Platform::Spawn("/nonexistent/program", {"x"}, pid, error));
    EXPECT_EQ(error, ENOENT);
}

TEST(PlatformSpawn, WaitsForAProcessThatIsNotOurChild)
{
    // Our child forks a grandchild that blocks reading a pipe, reports the
    // grandchild's pid and ends; the grandchild ends when we close the pipe.
    int toGrandchild[2], report[2];
    ASSERT_EQ(pipe(toGrandchild), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            close(toGrandchild[1]);
            char c;
            while (read(toGrandchild[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        ssize_t w = write(report[1], &grandchild, sizeof grandchild);
        _exit(w == sizeof grandchild ? 0 : 1);
    }
    close(toGrandchild[0]);
    close(report[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    close(report[0]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    std::atomic<bool> ended{false};
    std::thread watcher([&] { ended = Platform::WaitForExit(grandchild, false); });
    close(toGrandchild[1]);
    watcher.join();
    EXPECT_TRUE(ended);
    int32_t parent = 0;
    char state = 0;
    EXPECT_TRUE(!Platform::ReadProcessState(grandchild, parent, state) || state == 'Z');
    // A pid that no longer exists has ended.
    EXPECT_TRUE(Platform::WaitForExit(grandchild, false));
}
