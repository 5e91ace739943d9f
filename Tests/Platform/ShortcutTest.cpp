/*
 * Checks that a shortcut to an absolute target can be made and read back as text, and that unfit
 * arguments are refused. The fixture gives a test a scratch folder with two known names in it.
 * Refusals show in the return value, in errno where it is checked, and in an output buffer that
 * comes back empty.
 */
#include "Platform/Shortcut.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace Platform = Corvalde::Platform;

namespace {

class ShortcutFolder : public testing::Test {
protected:
    ShortcutFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "shortcut-test-XXXXXX").string();
        folder = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~ShortcutFolder() override
    {
        // rmdir removes only an empty folder, so a further name used by a test must be added here.
        for (const char* name : {"/link", "/file"}) ::unlink((folder + name).c_str());
        ::rmdir(folder.c_str());
    }
    std::string folder;
};

TEST_F(ShortcutFolder, ALinkToTheAbsoluteTargetReadsBack)
{
    ASSERT_FALSE(folder.empty());
    const std::string link = folder + "/link";
    // The target does not exist: making the shortcut does not depend on it.
    ASSERT_TRUE(Platform::CreateShortcut("/nowhere/yet", link.c_str()));
    char text[64];
    ASSERT_TRUE(Platform::ReadShortcut(link.c_str(), text, sizeof text));
    EXPECT_STREQ(text, "/nowhere/yet");
    // A buffer the text does not fit leaves it empty.
    char small[12] = "xxxxxxxxxxx";
    EXPECT_FALSE(Platform::ReadShortcut(link.c_str(), small, sizeof small));
    EXPECT_STREQ(small, "");
    // Something already there is never replaced.
    errno = 0;
    EXPECT_FALSE(Platform::CreateShortcut("/other", link.c_str()));
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(ShortcutFolder, RelativeTargetsAndPlainFilesAreRefused)
{
    ASSERT_FALSE(folder.empty());
    const std::string link = folder + "/link";
    errno = 0;
    EXPECT_FALSE(Platform::CreateShortcut("relative/target", link.c_str()));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(Platform::CreateShortcut(nullptr, link.c_str()));
    EXPECT_FALSE(Platform::CreateShortcut("/t", ""));
    const std::string file = folder + "/file";
    FILE* made = std::fopen(file.c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    // Filled beforehand, so the refusal has to empty it.
    char text[64] = "x";
    EXPECT_FALSE(Platform::ReadShortcut(file.c_str(), text, sizeof text));
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(Platform::ReadShortcut((folder + "/missing").c_str(), text, sizeof text));
}

}  // namespace
