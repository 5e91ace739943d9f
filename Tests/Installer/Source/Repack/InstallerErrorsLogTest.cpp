// The installer error log under forced job-controller refusals: one line
// per refusal in the user's data folder, private folders, no link at the
// log's name followed, and nothing at all without a data folder.
#include "Repack/InstallerErrorsLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Log.h"
#include "Engine/QPKArchive.h"
#include "RepackJobFixture.h"
#include "Repack/ChainBuilders.h"
#include "Repack/JobAdders.h"
#include "TempFolder.h"

namespace Corvalde::Installer::Testing {
namespace {

// Every test of this program that makes a chain fail writes the user's
// error log; it goes to a private temporary folder, never the real one.
TempFolder& DataHome()
{
    static TempFolder home;
    return home;
}
const bool kDataHomeSet = [] { return setenv("XDG_DATA_HOME", DataHome().Path().c_str(), 1) == 0; }();

int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

class InstallerErrorsLog : public RepackJobFixture {
protected:
    InstallerErrorsLog()
    {
        EXPECT_TRUE(kDataHomeSet);
        folder = DataHome().Path() + "/Corvalde/InstallerErrors";
        logPath = folder + "/InstallerErrors.log";
        Log::Flush(0);
        ::unlink(logPath.c_str());
        EXPECT_TRUE(WriteTestArchive(archivePath, {{"big.bin", TestText(5000), true}}));
        EXPECT_EQ(archive.OpenFromFile(archivePath.c_str(), 2000, 0).code, 0);
    }
    ~InstallerErrorsLog() override
    {
        GetInstallerState().sizeLimitForJob = InstallerState::kDefaultSizeLimitForJob;
        SetJobChainFaults({});
        archive.Close();
    }

    // A pass-through chain of the member, built with the given faults.
    InstallerResult Build(const JobChainFaults& faults)
    {
        SetJobChainFaults(faults);
        RepackInputs inputs;
        RepackOutput output{&target, "big.bin", ""};
        const InstallerResult result = BuildPassThroughChain(LocatedInput{archive.GetHandle(), "big.bin"}, 1,
                                                             GetInstallerState(), inputs, output, RepackProgress{});
        SetJobChainFaults({});
        RunDry();
        Log::Flush(0);
        return result;
    }

    TempFolder scratch;
    std::string archivePath = scratch.File("source.qpk");
    QPKArchive archive;
    RecordingTarget target;
    std::string folder;
    std::string logPath;
};

TEST_F(InstallerErrorsLog, ARefusedSubmitLeavesOneLineInAPrivateFolder)
{
    EXPECT_EQ(std::string(GetInstallerErrorsLogPath()), logPath);
    const InstallerResult result = Build({.failSubmit = true});
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(Text(result.message), "Install failed. Call support.") << "the text names no file";
    EXPECT_TRUE(target.calls.empty()) << "nothing was queued";
    const std::string log = TempFolder::Read(logPath);
    EXPECT_EQ(CountOf(log, "Failed to assign work order"), 1) << log;
    EXPECT_EQ(ModeOf(folder) & 0777, 0700u);
    EXPECT_EQ(ModeOf(DataHome().Path() + "/Corvalde") & 0777, 0700u);
    EXPECT_TRUE(TakeStatuses().empty());
}

// A refused enqueue (the streamed form) is noted the same way, and a link
// planted at the log's name is neither followed nor replaced.
TEST_F(InstallerErrorsLog, ALinkAtTheLogsNameIsNotFollowed)
{
    GetInstallerState().sizeLimitForJob = 100;
    ASSERT_EQ(Build({.failEnqueue = true}).code, kResultError);
    EXPECT_EQ(CountOf(TempFolder::Read(logPath), "Failed to assign work order"), 1);
    ASSERT_EQ(::unlink(logPath.c_str()), 0);
    const std::string victim = scratch.Write("victim.txt", "untouched");
    ASSERT_EQ(::symlink(victim.c_str(), logPath.c_str()), 0);
    const InstallerResult result = Build({.failEnqueue = true});
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(Text(result.message), "Install failed. Call support.");
    EXPECT_EQ(TempFolder::Read(victim), "untouched");
    EXPECT_TRUE(S_ISLNK(ModeOf(logPath))) << "the link stays a link";
    EXPECT_TRUE(target.calls.empty());
}

// Without a data folder the chain still fails with its text, and no log
// is written anywhere. The path is worked out once per process, so the
// case runs in a fresh one.
TEST_F(InstallerErrorsLog, NoDataFolderWritesNoLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string notAFolder = scratch.Write("file", "");
    EXPECT_EXIT(
        {
            setenv("XDG_DATA_HOME", notAFolder.c_str(), 1);
            const bool empty = GetInstallerErrorsLogPath()[0] == '\0';
            const InstallerResult result = Build({.failSubmit = true});
            const bool failed = result.code == kResultError && Text(result.message) == "Install failed. Call support.";
            std::_Exit(empty && failed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(TempFolder::Read(notAFolder), "");
    EXPECT_EQ(ModeOf(logPath), 0u);
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
