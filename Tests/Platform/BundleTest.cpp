/*
 * Checks how a path is mapped to its enclosing bundle and how the program finds its own
 * executable. Every test gets its own folder under /tmp, which is removed afterwards. FindBundle
 * is expected to give the nearest folder above the path that has a Contents/Info.plist file, and
 * the path itself if there is none.
 */
#include "Platform/Bundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

namespace Platform = Corvalde::Platform;

namespace {

class PlatformBundle : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/corvalde-bundle-XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

    void MakeFolders(const std::string& path) { std::system(("mkdir -p '" + path + "'").c_str()); }

    std::string root;
};

}  // namespace

TEST_F(PlatformBundle, NearestAncestorWithInfoPlistIsTheBundle)
{
    MakeFolders(root + "/Outer.app/Contents/Inner.app/Contents/MacOS");
    std::ofstream(root + "/Outer.app/Contents/Info.plist") << "<plist/>";
    // Both the outer and the inner bundle have a property list, so a search that goes on to the
    // topmost one would fail here.
    std::ofstream(root + "/Outer.app/Contents/Inner.app/Contents/Info.plist") << "<plist/>";
    char buffer[PATH_MAX];
    ASSERT_TRUE(Platform::FindBundle((root + "/Outer.app/Contents/Inner.app/Contents/MacOS/Tool").c_str(), buffer,
                                     sizeof buffer));
    EXPECT_EQ(std::string(buffer), root + "/Outer.app/Contents/Inner.app");

    // A folder named Info.plist is no property list.
    MakeFolders(root + "/Fake.app/Contents/Info.plist");
    ASSERT_TRUE(Platform::FindBundle((root + "/Fake.app/Tool").c_str(), buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), root + "/Fake.app/Tool");
}

TEST_F(PlatformBundle, PlainExecutableIsItsOwnBundleAndLongPathsAreNeverCut)
{
    const std::string tool = root + "/bin/tool";
    char buffer[PATH_MAX];
    ASSERT_TRUE(Platform::FindBundle(tool.c_str(), buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), tool);

    // The root alone is longer than eight bytes. The call must fail and leave an empty string,
    // since a shortened path would name something else.
    char small[8];
    EXPECT_FALSE(Platform::FindBundle(tool.c_str(), small, sizeof small));
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(Platform::FindBundle("", buffer, sizeof buffer));
    EXPECT_FALSE(Platform::FindBundle(nullptr, buffer, sizeof buffer));
}

TEST_F(PlatformBundle, ExecutablePathIsTheRealPathOfThisProgram)
{
    char buffer[PATH_MAX];
    ASSERT_TRUE(Platform::GetExecutablePath(buffer, sizeof buffer));
    // With a null buffer realpath allocates the result, which the test has to free.
    char* expected = ::realpath("/proc/self/exe", nullptr);
    ASSERT_NE(expected, nullptr);
    EXPECT_STREQ(buffer, expected);
    std::free(expected);
}
