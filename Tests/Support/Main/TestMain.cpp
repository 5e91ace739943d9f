// Shared main of every test program.
//
// 1. SIGPIPE is ignored, as the program's own main does, so a write to a
//    closed socket fails with EPIPE instead of ending the test.
// 2. Death tests re-execute the program ("threadsafe"), because many tests
//    start threads before they fork.
// 3. The locale stays "C": nothing here calls setlocale.
// 4. Under AddressSanitizer an impossible allocation returns null as the C
//    library's does, so the core's own "Out of memory" stop can be tested.
#include <csignal>

#include <gtest/gtest.h>

extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
