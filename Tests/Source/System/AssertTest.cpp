/*
 * Checks the assertion path at two levels. Hook tests swap in a recorder that stores its arguments
 * in a global, so the forwarding functions and macros can be compared field by field. Handler
 * tests run the default handler in a forked child, because it aborts, and the parent then inspects
 * the child's standard error and the files left in a temporary folder. A hook is process-wide
 * state, so the test that replaces it must put the previous one back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Corvalde/Sys/Debug.h"
#include "Support/TestFiles.h"

namespace Debug = Corvalde::Debug;

namespace {

using Corvalde::Test::ReadAll;

struct Call {
    std::string expression, message, file;
    int32_t line = 0;
    int count = 0;
};
Call g_call;

// Copies the text into strings, so the record stays readable after the caller's pointers are gone;
// the counter shows whether a call happened at all.
void RecordAssert(const char* expression, const char* message, const char* file, int32_t line)
{
    g_call.expression = expression;
    g_call.message = message;
    g_call.file = file;
    g_call.line = line;
    ++g_call.count;
}

// A fresh folder holding the bundle "app/Tool" for the handler's log. The
// death tests fork without re-executing, so the child writes into the
// parent's folder.
class AssertHandler : public testing::Test {
protected:
    void SetUp() override
    {
        // The death test style is a global flag, so the old value is kept for TearDown and later
        // tests see it unchanged.
        style = testing::GTEST_FLAG(death_test_style);
        testing::GTEST_FLAG(death_test_style) = "fast";
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/corvalde-assert-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        app = root + "/app";
        ASSERT_EQ(::mkdir(app.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        testing::GTEST_FLAG(death_test_style) = style;
        std::filesystem::remove_all(root);
    }

    std::string style, root, app;
};

// The handler is given backslashes in the file path, while the expected line has forward slashes.
// The date and time match by shape only, since their values vary.
constexpr const char* kLinePattern =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  C:/src/Debug/File.cpp\\(7\\) : Assertion failed: "
    "x > 0  \"bad x\"";

}  // namespace

TEST(Assert, FailuresGoToTheHookUnchanged)
{
    const Debug::AssertHook previous = Debug::SetAssertHook(RecordAssert);
    EXPECT_EQ(previous, Debug::DefaultAssertHandler);
    g_call = {};

    Debug::AssertFailed("a == b", "f.cpp", 3);
    EXPECT_EQ(g_call.expression, "a == b");
    // Without a message the hook receives an empty string, not null; RecordAssert assigns it to a
    // std::string, which would not accept null.
    EXPECT_EQ(g_call.message, "");
    EXPECT_EQ(g_call.file, "f.cpp");
    EXPECT_EQ(g_call.line, 3);
    Debug::AssertFailedMessage("p", "detail 5", "g.cpp", 9);
    EXPECT_EQ(g_call.message, "detail 5");

    // Conditions that hold must not reach the hook, so the count has to stay where it was.
    int calls = g_call.count;
    CORVALDE_ASSERT(calls >= 0);
    CORVALDE_ASSERT_MSG(1 + 1 == 2, "never");
    EXPECT_EQ(g_call.count, calls);
    // The macro on the next line reports its own line number, so these two lines must stay
    // adjacent.
    const int line = __LINE__ + 1;
    CORVALDE_ASSERT(calls < 0);
    EXPECT_EQ(g_call.expression, "calls < 0");
    EXPECT_EQ(g_call.file, __FILE__);
    EXPECT_EQ(g_call.line, line);
    CORVALDE_ASSERT_MSG(calls < 0, "with message");
    EXPECT_EQ(g_call.message, "with message");

    // With a null hook a failure is dropped: the call returns and the recorder's count does not
    // move.
    Debug::SetAssertHook(nullptr);
    calls = g_call.count;
    Debug::AssertFailed("ignored", "f.cpp", 1);
    EXPECT_EQ(g_call.count, calls);
    Debug::SetAssertHook(previous);
}

TEST_F(AssertHandler, WritesADatedLineToStandardErrorAndTheLogThenAborts)
{
    const std::string bundle = app + "/Tool";
    // The variable is set inside the statement, so only the child's environment changes. The
    // anchored pattern allows nothing on standard error besides the one line.
    EXPECT_EXIT(
        {
            ::setenv("CORVALDE_BUNDLE_PATH", bundle.c_str(), 1);
            Debug::DefaultAssertHandler("x > 0", "bad x", "C:\\src\\Debug\\File.cpp", 7);
        },
        testing::KilledBySignal(SIGABRT), std::string("^") + kLinePattern + "\n$");
    const std::string log = ReadAll(app + "/Errors/Assert.log");
    EXPECT_TRUE(testing::internal::RE::FullMatch(log, std::string(kLinePattern) + "\n")) << log;
}

TEST_F(AssertHandler, PlantedLinkIsNotFollowed)
{
    // The folder is made in advance so that a link can already stand where the log would be
    // created.
    ASSERT_EQ(::mkdir((app + "/Errors").c_str(), 0700), 0);
    const std::string victim = root + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(victim.c_str(), (app + "/Errors/Assert.log").c_str()), 0);
    const std::string bundle = app + "/Tool";
    EXPECT_EXIT(
        {
            ::setenv("CORVALDE_BUNDLE_PATH", bundle.c_str(), 1);
            Debug::DefaultAssertHandler("x > 0", "bad x", "C:\\src\\Debug\\File.cpp", 7);
        },
        testing::KilledBySignal(SIGABRT), kLinePattern);
    // The line still reached standard error, but the link's target must keep its old content.
    EXPECT_EQ(ReadAll(victim), "keep");
}

TEST_F(AssertHandler, FolderPathThatDoesNotFitSkipsTheLog)
{
    // A bundle folder of 500 characters: "Errors/Assert.log" no longer fits
    // the 512-byte buffer, so no cut path may be used.
    std::string folder = root;
    while (folder.size() + 1 < 500) {
        // Each part adds a slash plus its letters and is capped at 200 to stay below file name
        // limits. From a root of 27 characters the length goes 27, 228, 429, then a last part of
        // 69 gives 499; the trailing slash makes 500.
        const std::size_t part = std::min<std::size_t>(200, 500 - folder.size() - 2);
        folder += "/" + std::string(part, 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
    }
    ASSERT_EQ(folder.size() + 1, 500u);
    const std::string bundle = folder + "/Tool";
    EXPECT_EXIT(
        {
            ::setenv("CORVALDE_BUNDLE_PATH", bundle.c_str(), 1);
            Debug::DefaultAssertHandler("x > 0", "bad x", "C:\\src\\Debug\\File.cpp", 7);
        },
        testing::KilledBySignal(SIGABRT), kLinePattern);
    struct stat info;
    // 500 characters plus the 17 of "Errors/Assert.log" exceed the buffer, so neither the folder
    // nor a shortened name may appear on disk.
    EXPECT_NE(::stat((folder + "/Errors").c_str(), &info), 0);
    EXPECT_NE(::stat((folder + "/Erro").c_str(), &info), 0);
}

TEST(Assert, OutputStringWritesToStandardError)
{
    testing::internal::CaptureStderr();
    Debug::OutputString("to stderr");
    Debug::OutputString(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr");
}
