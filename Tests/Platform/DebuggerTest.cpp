/*
 * Checks that BreakIfDebugged simply returns when no debugger is attached. The death test runs it
 * in a child process, where the abort after it must be what ends the process.
 */
#include "Platform/Debugger.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(PlatformDebugger, UntracedProcessDoesNotBreak)
{
    if (Corvalde::Platform::IsDebuggerAttached()) GTEST_SKIP() << "running under a debugger";
    Corvalde::Platform::BreakIfDebugged();  // must return, no SIGTRAP
    SUCCEED();
}

TEST(PlatformDebuggerDeathTest, UntracedBreakThenAbortEndsWithSigabrt)
{
    if (Corvalde::Platform::IsDebuggerAttached()) GTEST_SKIP() << "running under a debugger";
    EXPECT_EXIT(
        {
            Corvalde::Platform::BreakIfDebugged();
            std::abort();
        },
        testing::KilledBySignal(SIGABRT), "");
}
