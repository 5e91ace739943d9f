/*
 * Checks where the temporary items folder and the shared folder are placed, that they are created
 * on demand, and what a refused call leaves behind. The fixture points two XDG variables into a
 * fresh folder, so nothing is created in the user's real directories. It restores the environment
 * afterwards, since environment variables are shared by the whole process. One test replaces the
 * platform's folder source with one that fails halfway.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Path.h"
#include "Platform/SpecialFolders.h"

namespace File = Corvalde::File;
namespace Platform = Corvalde::Platform;

namespace {

class PathSpecialFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/special.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            // An unset variable and an empty one are both saved as "", and TearDown unsets either.
            saved_[name] = value ? value : "";
        }
        ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    }
    void TearDown() override
    {
        // The replacement source is dropped here so that it cannot affect a later test.
        Platform::SetSpecialFoldersForTesting(nullptr);
        for (auto& [name, value] : saved_) {
            if (value.empty()) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::filesystem::remove_all(root_);
    }

    std::string root_;
    std::map<std::string, std::string> saved_;
};

}  // namespace

TEST_F(PathSpecialFolders, BothFoldersAreFoundAndMade)
{
    char buffer[1024];
    ASSERT_TRUE(File::GetTemporaryItemsFolder(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), root_ + "/corvalde");
    struct stat st;
    // lstat does not follow links, so the mode belongs to the entry itself. The mask 07777
    // includes the special bits, and the folder must be open to its owner alone.
    ASSERT_EQ(::lstat(buffer, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ASSERT_TRUE(File::GetSharedFolder(buffer, sizeof buffer));
    // SetUp only names this folder and does not create it, so its existence below is the work of
    // the call.
    EXPECT_EQ(std::string(buffer), root_ + "/data");
    ASSERT_EQ(::stat(buffer, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(PathSpecialFolders, SmallOrMissingBuffersAreRefused)
{
    char buffer[1024] = "garbage";
    File::SetLastError(0);
    // The size is checked against a fixed minimum, not the path's length: 1023 is refused although
    // the path is far shorter, while 1024 is accepted above.
    EXPECT_FALSE(File::GetSharedFolder(buffer, 1023));
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(File::GetLastError(), 8u);
    std::strcpy(buffer, "garbage");
    EXPECT_FALSE(File::GetTemporaryItemsFolder(buffer, 1023));
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(File::GetSharedFolder(nullptr, 4096));
    EXPECT_FALSE(File::GetTemporaryItemsFolder(nullptr, 4096));
    // Nothing was made for the refused calls.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/data"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/corvalde"));
}

TEST_F(PathSpecialFolders, PlatformFailureLeavesAnEmptyBuffer)
{
    // The source stays registered until TearDown, after the test body has ended, so it must be
    // static. It writes part of a path before failing, and that text must not reach the caller.
    static const Platform::SpecialFolderSource failing{[](Platform::SpecialFolder, bool, char* out, std::size_t) {
        std::strcpy(out, "/half/written");
        return false;
    }};
    Platform::SetSpecialFoldersForTesting(&failing);
    char buffer[1024];
    EXPECT_FALSE(File::GetTemporaryItemsFolder(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(File::GetSharedFolder(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
}
