/*
 * Checks how the bundle path and its folder are found: from an environment variable when it is
 * set, otherwise from the path of the running executable. The folder result is the path up to and
 * including its last slash. The tests change the process environment, so they rely on the fixture
 * to restore it. Buffers that are too small must produce failure and an empty string.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "Corvalde/Sys/Process.h"
#include "Platform/Bundle.h"

namespace Process = Corvalde::Process;

namespace {

// Sets the bundle variable for one test and restores it afterwards.
class Bundle : public testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("CORVALDE_BUNDLE_PATH");
        // An unset variable and an empty one are different states, so the flag is kept apart from
        // the value. The value is copied because later setenv calls may invalidate the pointer.
        hadOld = old != nullptr;
        if (hadOld) oldValue = old;
    }
    void TearDown() override
    {
        if (hadOld)
            ::setenv("CORVALDE_BUNDLE_PATH", oldValue.c_str(), 1);
        else
            ::unsetenv("CORVALDE_BUNDLE_PATH");
    }
    bool hadOld = false;
    std::string oldValue;
};

}  // namespace

TEST_F(Bundle, VariableNamesTheBundleAndItsFolderEndsWithASlash)
{
    ::setenv("CORVALDE_BUNDLE_PATH", "/opt/games/Installer.app", 1);
    char path[PATH_MAX];
    char directory[PATH_MAX];
    ASSERT_TRUE(Process::GetBundlePath(path, sizeof path));
    EXPECT_STREQ(path, "/opt/games/Installer.app");
    ASSERT_TRUE(Process::GetBundleDirectory(directory, sizeof directory));
    EXPECT_STREQ(directory, "/opt/games/");

    ::setenv("CORVALDE_BUNDLE_PATH", "/Tool", 1);
    ASSERT_TRUE(Process::GetBundleDirectory(directory, sizeof directory));
    // For an entry directly under the root, the slash itself is the folder.
    EXPECT_STREQ(directory, "/");
}

TEST_F(Bundle, WithoutTheVariableThePlainExecutableIsTheBundle)
{
    ::unsetenv("CORVALDE_BUNDLE_PATH");
    char path[PATH_MAX];
    char expected[PATH_MAX];
    ASSERT_TRUE(Corvalde::Platform::GetExecutablePath(expected, sizeof expected));
    ASSERT_TRUE(Process::GetBundlePath(path, sizeof path));
    EXPECT_STREQ(path, expected);
    char directory[PATH_MAX];
    ASSERT_TRUE(Process::GetBundleDirectory(directory, sizeof directory));
    std::string folder = expected;
    // Keeps the last slash, matching the form GetBundleDirectory returns.
    folder.resize(folder.rfind('/') + 1);
    EXPECT_EQ(std::string(directory), folder);
}

TEST_F(Bundle, PathThatDoesNotFitIsAnErrorNotACutPath)
{
    ::setenv("CORVALDE_BUNDLE_PATH", "/opt/games/Installer.app", 1);
    struct Case {
        std::size_t size;
        bool fits;
    };
    // "/opt/games/Installer.app" is 24 characters: 25 bytes with the NUL.
    for (const Case c : {Case{24, false}, Case{25, true}, Case{1, false}}) {
        // Old content makes it visible that a failed call writes an empty string instead of
        // leaving the buffer alone.
        char path[64] = "junk";
        char directory[64] = "junk";
        EXPECT_EQ(Process::GetBundlePath(path, c.size), c.fits) << c.size;
        EXPECT_EQ(Process::GetBundleDirectory(directory, c.size), c.fits) << c.size;
        if (!c.fits) {
            EXPECT_STREQ(path, "");
            EXPECT_STREQ(directory, "");
        }
    }
    char unused[4];
    // With no buffer or no room there is nowhere to put even a NUL, so only the return value is
    // checked.
    EXPECT_FALSE(Process::GetBundlePath(nullptr, 10));
    EXPECT_FALSE(Process::GetBundlePath(unused, 0));
    EXPECT_FALSE(Process::GetBundleDirectory(nullptr, 10));
    EXPECT_FALSE(Process::GetBundleDirectory(unused, 0));
}
