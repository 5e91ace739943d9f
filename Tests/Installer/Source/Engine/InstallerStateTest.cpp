#include "Engine/InstallerState.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/InstallerData.h"
#include "Quarry/QFile.h"
#include "TempFolder.h"

extern char** environ;

namespace Corvalde::Installer {
namespace {

using Testing::TempFolder;

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

bool RunProgram(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(EngineState, CommonArchivesCloseNewestFirst)
{
    TempFolder folder;
    ASSERT_EQ(mkdir(folder.File("src").c_str(), 0700), 0);
    folder.Write("src/a.txt", "alpha");
    const std::string archivePath = folder.File("a.qpk");
    ASSERT_TRUE(RunProgram({"python3", QPKREF_SCRIPT, "mk", "--from", folder.File("src"), archivePath}));
    Quarry::Archive* first = nullptr;
    Quarry::Archive* second = nullptr;
    ASSERT_TRUE(QFileOpenArchive(archivePath.c_str(), 0, 0, &first));
    ASSERT_TRUE(QFileOpenArchive(archivePath.c_str(), 0, 0, &second));
    EXPECT_EQ(S(GetArchiveDisplayName(first)), archivePath);
    EXPECT_EQ(S(GetArchiveDisplayName(nullptr)), "<any>");

    InstallerState state;
    state.archiveViewDirty = false;
    state.PushCommonArchive(first);
    EXPECT_TRUE(state.archiveViewDirty);
    state.PushCommonArchive(second);
    ASSERT_EQ(state.commonArchives.size(), 2u);
    EXPECT_EQ(state.commonArchives[1].priority, 0xFFFFFFFFu);
    const InstallerResult popped = state.PopCommonArchives();
    EXPECT_EQ(popped.code, 0) << S(popped.message);
    EXPECT_TRUE(state.commonArchives.empty());
    EXPECT_EQ(S(GetArchiveDisplayName(first)), "<unknown>");  // closed
}

TEST(EngineState, AFailedCloseLeavesTheOlderEntries)
{
    // Handles of archives that are not open: the close fails.
    auto* notOpenA = reinterpret_cast<Quarry::Archive*>(uintptr_t{0x1000});
    auto* notOpenB = reinterpret_cast<Quarry::Archive*>(uintptr_t{0x2000});
    InstallerState state;
    state.PushCommonArchive(notOpenA);
    state.PushCommonArchive(notOpenB);
    const InstallerResult result = state.PopCommonArchives();
    EXPECT_EQ(result.code, 3);
    EXPECT_NE(S(result.message).find("(InstallerState::PopArchive)"), std::string::npos);
    EXPECT_NE(S(result.message).find("<unknown>"), std::string::npos);
    ASSERT_EQ(state.commonArchives.size(), 1u);
    EXPECT_EQ(state.commonArchives[0].archive, notOpenA);
}

}  // namespace
}  // namespace Corvalde::Installer
