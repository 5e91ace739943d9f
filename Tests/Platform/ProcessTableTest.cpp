/*
 * Checks what is read from /proc: the process ids, executable paths, states and the program's own
 * arguments. The first test asks about the running process, the second about a small fake tree
 * whose root is set for the process and must be cleared again.
 */
#include "Platform/ProcessTable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace Platform = Corvalde::Platform;
namespace fs = std::filesystem;

TEST(PlatformProcessTable, SeesThisProcess)
{
    std::vector<int32_t> pids;
    ASSERT_TRUE(Platform::ListProcessIds(pids));
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());

    std::string exe;
    ASSERT_TRUE(Platform::ReadExecutablePath(getpid(), exe));
    EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());

    int32_t parent = 0;
    char state = 0;
    ASSERT_TRUE(Platform::ReadProcessState(getpid(), parent, state));
    EXPECT_EQ(parent, getppid());
    // The process is running while it reads its own state.
    EXPECT_EQ(state, 'R');
    EXPECT_FALSE(Platform::ReadExecutablePath(0, exe));
}

TEST(PlatformProcessTable, FakeProcTree)
{
    char tmpl[] = "/tmp/proctable-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    // Only 42 is a number, so self and sys must not appear in the list.
    fs::create_directories(root / "proc/42");
    fs::create_directories(root / "proc/self");
    fs::create_directories(root / "proc/sys");
    // Over 600 characters long, and the target does not exist: the link has to be read, not
    // followed.
    const std::string longTarget = "/opt/" + std::string(600, 'x') + "/Game.app/Contents/MacOS/game";
    fs::create_symlink(longTarget, root / "proc/42/exe");
    // The name itself contains ") ", so the fields start after the last parenthesis: state Z,
    // parent 7.
    std::ofstream(root / "proc/42/stat") << "42 (odd) name) Z 7 42 42 0";
    // The 14 bytes include the NULs; two in a row stand for an empty argument, which has to be
    // kept.
    std::ofstream(root / "proc/self/cmdline", std::ios::binary) << std::string("prog\0-x\0\0last\0", 14);
    Platform::SetProcRootForTesting(tmpl);

    std::vector<int32_t> pids;
    ASSERT_TRUE(Platform::ListProcessIds(pids));
    EXPECT_EQ(pids, std::vector<int32_t>{42});
    std::string exe;
    ASSERT_TRUE(Platform::ReadExecutablePath(42, exe));
    EXPECT_EQ(exe, longTarget);  // never cut
    int32_t parent = 0;
    char state = 0;
    ASSERT_TRUE(Platform::ReadProcessState(42, parent, state));
    EXPECT_EQ(state, 'Z');
    EXPECT_EQ(parent, 7);
    std::vector<std::string> args;
    ASSERT_TRUE(Platform::ReadOwnArguments(args));
    EXPECT_EQ(args, (std::vector<std::string>{"prog", "-x", "", "last"}));

    Platform::SetProcRootForTesting(nullptr);
    fs::remove_all(root);
}
