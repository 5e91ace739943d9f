/*
 * Drives the file target against real files in a temporary folder. An item is prepared, opened,
 * written and then closed or aborted, and after the target is released and the fixture commits,
 * the result is read back from disk. Space accounting is checked through the installer state's
 * consumedDiskSpace, which a Close adds to and an Abort leaves alone. The preflight cases start a
 * real process inside an application bundle and watch the wait for its end through the progress
 * messages sent to the bridge.
 */
#include "Repack/FileTarget.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Process.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Engine/UninstallInfo.h"
#include "Platform/FinderInfo.h"
#include "Quarry/QFile.h"
#include "RepackTargetFixture.h"
#include "Support/FaultLayer.h"

// Handed to posix_spawn as the child's environment. POSIX leaves its declaration to the program.
extern char** environ;

namespace Corvalde::Installer {
namespace {

using Testing::RepackTargetFixture;
using Testing::S;
using Testing::TempFolder;

using FileTargetTest = RepackTargetFixture;

// A file target has no archive behind it: data stays uncompressed, the flags come back as given,
// both factors are 1. The three archive operations fail with an error that names the operation.
TEST(RepackTargetDefaults, FileTargetAnswersAsAPlainFileTarget)
{
    FileTarget* target = FileTarget::Create(ConflictResolution::Replace(), UninstallInfo::Normal(), "");
    EXPECT_FALSE(target->TakesCompressedData());
    EXPECT_EQ(target->ShouldCompress("a.mp3", 0x201u), 0x201u);
    EXPECT_EQ(target->GetDurationFactor(), 1.0f);
    EXPECT_EQ(target->GetDiskSpaceFactor(), 1.0f);
    EXPECT_EQ(target->ConflictCheckTarget().code, 0);

    // Both pointers start with a value that is not null, their own address. Finding null
    // afterwards shows that the failing calls cleared them.
    QFileHandle* compressor = reinterpret_cast<QFileHandle*>(&compressor);
    Quarry::Archive* archive = reinterpret_cast<Quarry::Archive*>(&archive);
    const InstallerResult results[] = {target->OpenCompressor(10, 0, &compressor), target->DoQPKCopy(nullptr, "x"),
                                       target->GetQPKArchive(&archive)};
    const char* const kWhere[] = {"OpenCompressor", "DoQPKCopy", "GetQPKArchive"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].code, kResultError);
        EXPECT_EQ(S(results[i].message),
                  std::string("Current target is not an QPK archive. (RepackTarget::") + kWhere[i] + ")");
    }
    EXPECT_EQ(compressor, nullptr);
    EXPECT_EQ(archive, nullptr);
    EXPECT_EQ(target->ReleaseTarget().code, 0);
}

// Options are pairs of key and value split by slashes, so "compress/0/type_and_creator/APPLGAME"
// still gives APPLGAME. A value counts only with exactly eight characters, and the key must match
// in case. An item's good value replaces the block's; a bad one, such as the four letters of APPL,
// leaves the block's in force.
TEST_F(FileTargetTest, TypeAndCreatorComeFromTheBlockThenTheItem)
{
    struct Case {
        const char* block;
        const char* item;
        const char* expected;  // type and creator, or "" for no record
    };
    const Case kCases[] = {
        {"", "type_and_creator/TEXTttxt", "TEXTttxt"},
        {"type_and_creator/TEXTttxt", "", "TEXTttxt"},
        {"type_and_creator/TEXTttxt", "type_and_creator/APPLGAME", "APPLGAME"},
        {"type_and_creator/TEXTttxt", "type_and_creator/APPL", "TEXTttxt"},
        {"", "type_and_creator/TEXT", ""},
        {"", "compress/0/type_and_creator/APPLGAME", "APPLGAME"},
        {"", "compress//type_and_creator/APPLGAME", ""},
        {"", "/x/type_and_creator/APPLGAME", ""},
        {"", "Type_And_Creator/APPLGAME", ""},
        {"", "type_and_creator/APPLGAMEX", ""},
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(kCases); ++i) names.push_back("item" + std::to_string(i));
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        // The block's options are given when the target is made, so each case needs a target of
        // its own.
        FileTarget* target = MakeTarget(kCases[i].block);
        Prepare(*target, {names[i]});
        EXPECT_EQ(WriteItem(*target, names[i], "data", kCases[i].item).code, 0) << i;
        EXPECT_EQ(target->ReleaseTarget().code, 0);
    }
    // One commit serves all ten items. The records are read only after it.
    Commit();
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        Platform::FinderInfoRecord record{};
        ASSERT_TRUE(Platform::ReadFinderInfo(Installed(names[i]).c_str(), record)) << i;
        std::string expected = kCases[i].expected;
        // A file without type and creator is expected to read as eight zero bytes.
        if (expected.empty()) expected.assign(8, '\0');
        EXPECT_EQ(std::string(record.begin(), record.begin() + 8), expected) << i;
        EXPECT_EQ(TempFolder::Read(Installed(names[i])), "data") << i;
    }
}

// The announced length is only a forecast. In the fifth case 100 bytes are announced and 10 are
// written in pieces of 3, 3, 3 and 1. Close then counts one block, 4096, and the file has 10
// bytes. In the last case 5000 bytes count as 8192, where the announced 9000 would have given
// 12288.
TEST_F(FileTargetTest, CloseCountsWhatWasWrittenInWholeBlocksAndKeepsOnlyThat)
{
    struct Case {
        std::size_t size;
        std::size_t chunk;
        uint32_t announced;  // the length set before the writes, as the write job does
        uint64_t added;
    };
    const Case kCases[] = {{0, 0, 0, 0},          {1, 0, 1, 4096},        {4096, 0, 4096, 4096},
                           {4097, 7, 4097, 8192}, {10, 3, 100, 4096},     {5000, 1000, 9000, 8192}};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(kCases); ++i) names.push_back("Data\\file" + std::to_string(i));
    FileTarget* target = MakeTarget();
    Prepare(*target, names);
    std::vector<std::string> data;
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        std::string bytes(kCases[i].size, '\0');
        // The pattern steps by 7 through 26 letters and starts at another letter for each item, so
        // a piece at the wrong offset or in the wrong file shows in the comparison.
        for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>('a' + (b * 7 + i) % 26);
        data.push_back(bytes);
        RepackTarget::OpenResult open = target->Open(names[i].c_str(), "", kCases[i].announced, "", 0x400);
        ASSERT_EQ(open.result.code, 0) << S(open.result.message);
        // Extends the file to its announced length before any data is there. Whatever lies beyond
        // the written bytes has to be gone after the Close.
        ASSERT_TRUE(QFileSetFileSize(open.handle, kCases[i].announced));
        // A chunk of 0 stands for the whole data in one write. The minimum of 1 keeps the loop's
        // step above zero for the empty item too.
        const std::size_t chunk = kCases[i].chunk == 0 ? std::max<std::size_t>(bytes.size(), 1) : kCases[i].chunk;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const std::string piece = bytes.substr(at, chunk);
            ASSERT_EQ(target->Write(open.handle, piece.data(), static_cast<uint32_t>(piece.size())).code, 0);
        }
        // Taken after the writes, so the difference is what the Close alone adds.
        const uint64_t before = GetInstallerState().consumedDiskSpace;
        ASSERT_EQ(target->Close(open.handle).code, 0) << i;
        EXPECT_EQ(GetInstallerState().consumedDiskSpace - before, kCases[i].added) << i;
    }
    EXPECT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    for (std::size_t i = 0; i < std::size(kCases); ++i)
        EXPECT_EQ(TempFolder::Read(folder.File("Data/file" + std::to_string(i))), data[i]) << i;
}

// The second Open falls between the first item's Open and its Write. That Write still succeeding
// shows that the refusal did not disturb the open item.
TEST_F(FileTargetTest, AnAbortedItemIsEmptiedAndAddsNothing)
{
    FileTarget* target = MakeTarget();
    Prepare(*target, {"gone", "second"});
    RepackTarget::OpenResult open = target->Open("gone", "", 6, "", 0);
    ASSERT_EQ(open.result.code, 0);
    // A second item while one is open is refused and leaves the first open.
    const RepackTarget::OpenResult second = target->Open("second", "", 1, "", 0);
    EXPECT_EQ(second.result.code, kResultError);
    EXPECT_EQ(second.handle, nullptr);
    ASSERT_EQ(target->Write(open.handle, "abcdef", 6).code, 0);
    const uint64_t before = GetInstallerState().consumedDiskSpace;
    EXPECT_EQ(target->Abort(open.handle).code, 0);
    EXPECT_EQ(GetInstallerState().consumedDiskSpace, before);
    // Nothing is open any more: the handle is refused, not used.
    EXPECT_EQ(target->Write(open.handle, "x", 1).code, kResultError);
    EXPECT_EQ(target->Close(nullptr).code, kResultError);
    EXPECT_EQ(target->ReleaseTarget().code, 0);
    Commit();
    // An aborted item leaves an empty file, not the six bytes that were written.
    EXPECT_EQ(TempFolder::Read(Installed("gone")), "");
}

TEST_F(FileTargetTest, AWriteBackThatFailsFailsTheClose)
{
    Corvalde::Test::FaultScope faults;
    FileTarget* target = MakeTarget();
    Prepare(*target, {"full.dat"});
    RepackTarget::OpenResult open = target->Open("full.dat", "", 5, "", 0);
    ASSERT_EQ(open.result.code, 0);
    ASSERT_EQ(target->Write(open.handle, "bytes", 5).code, 0);
    // Closing alone would report success over a write-back that failed.
    Corvalde::Test::FaultLayer::FailFrom(File::kOpFlush, 1, 28, "full.dat");
    const InstallerResult result = target->Close(open.handle);
    EXPECT_EQ(result.code, kResultError);
    EXPECT_NE(S(result.message).find("(FileTarget::Close)"), std::string::npos) << S(result.message);
    // Taken back before the release, so that the target's own clean-up does not run into the same
    // fault.
    Corvalde::Test::FaultLayer::Reset();
    EXPECT_EQ(target->ReleaseTarget().code, 0);
}

// Rounds up to multiples of 4096. 0xFFFFFFFF has to become 0x100000000, which does not fit in 32
// bits and would wrap to 0 there.
TEST(FileTargetRounding, WholeBlocksInSixtyFourBits)
{
    const uint64_t kCases[][2] = {{0, 0},
                                  {1, 4096},
                                  {4096, 4096},
                                  {4097, 8192},
                                  {0xFFFFFFFFull, 0x100000000ull},
                                  {0x140000001ull, 0x140001000ull}};
    for (const auto& c : kCases) EXPECT_EQ(FileTarget::RoundToBlocks(c[0]), c[1]) << c[0];
}

TEST_F(FileTargetTest, PostflightTouchesOnlyAnInfoPlist)
{
    struct Case {
        const char* name;  // as the script writes it
        const char* file;  // on disk, below the target
        bool touched;
    };
    const Case kCases[] = {{"Game.app\\Contents\\Info.plist", "Game.app/Contents/Info.plist", true},
                           {"a\\INFO.PLIST", "a/INFO.PLIST", true},
                           {"b/info.Plist\\", "b/info.Plist", true},
                           {"c\\Info.plist.bak", "c/Info.plist.bak", false},
                           {"d\\MyInfo.plist", "d/MyInfo.plist", false}};
    FileTarget* target = MakeTarget();
    // Access time first, then modification time, both long past, so a touched file cannot be
    // mistaken for an untouched one.
    const timespec old[2] = {{1000000, 0}, {1000000, 0}};
    for (const Case& c : kCases) {
        const std::string path = folder.File(c.file);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        folder.Write(c.file, "x");
        // Must follow the write above, which sets the modification time to now.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        EXPECT_EQ(target->PostflightFile(c.name).code, 0);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtime != 1000000, c.touched) << c.name;
        EXPECT_EQ(info.st_atime != 1000000, c.touched) << c.name;
    }
    EXPECT_EQ(target->ReleaseTarget().code, 0);
}

// A copy of /bin/sleep run from Game.app/Contents/MacOS/, reaped by a
// thread of its own so that its end is seen at once.
class Sleeper {
public:
    // Starts the program with its running time as the only argument.
    Sleeper(const std::string& program, const char* seconds)
    {
        char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>(seconds), nullptr};
        started_ = posix_spawn(&pid_, program.c_str(), nullptr, nullptr, arguments, environ) == 0;
        // Without a waiting parent the ended child would stay behind as a zombie process. The
        // thread uses pid_ through this, so the object has to stay in place until the destructor
        // has joined it.
        if (started_) reaper_ = std::thread([this] { waitpid(pid_, nullptr, 0); });
    }
    ~Sleeper()
    {
        // If the start failed, there is no thread to join, and pid_ may still be 0. A kill with
        // pid 0 would go to the test's own process group.
        if (!started_) return;
        // Kill first, then join. The other way round the destructor would wait until the program's
        // full time had run out.
        kill(pid_, SIGKILL);
        reaper_.join();
    }
    bool Started() const { return started_; }

private:
    pid_t pid_ = 0;
    bool started_ = false;
    std::thread reaper_;
};

class FileTargetPreflightTest : public FileTargetTest {
protected:
    // Builds a small application bundle whose Info.plist names Game as its executable and puts a
    // copy of sleep in that place. A process started from it then counts as the running
    // application.
    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::create_directories(folder.File("Game.app/Contents/MacOS"));
        folder.Write("Game.app/Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleExecutable</key><string>Game</string></dict></plist>\n");
        program = folder.File("Game.app/Contents/MacOS/Game");
        fs::copy_file("/bin/sleep", program);
        fs::permissions(program, fs::perms::owner_all);
        folder.Write("Game.app/Contents/Resources.dat", "old");
        target = MakeTarget();
        // Two items are prepared: one inside the bundle that is already on disk, and one in a
        // bundle that does not exist yet.
        Prepare(*target, {kItem, "Fresh.app\\new.dat"});
    }
    void TearDown() override { target->ReleaseTarget(); }
    // The progress texts in the order they were sent, with the bridge's other calls left out.
    std::vector<std::string> Messages()
    {
        std::vector<std::string> texts;
        for (const Testing::BridgeCall& call : bridge.Calls())
            if (call.name == "SetProgressMessage") texts.push_back(call.texts[0]);
        return texts;
    }

    static constexpr const char* kItem = "Game.app\\Contents\\Resources.dat";
    std::string program;
    FileTarget* target = nullptr;
};

// Two separate reasons not to wait. First the bundle exists but nothing runs from it. Then Game is
// running, but the item belongs to Fresh.app, where there is nothing on disk yet.
TEST_F(FileTargetPreflightTest, NothingToWaitForReturnsAtOnce)
{
    // Not running, and nothing at the path before the first pass.
    EXPECT_EQ(target->PreflightFile(kItem).code, 0);
    Sleeper sleeper(program, "30");
    ASSERT_TRUE(sleeper.Started());
    EXPECT_EQ(target->PreflightFile("Fresh.app\\new.dat").code, 0);
    // The wait begins with a progress message, so none at all shows that neither call got into it.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(FileTargetPreflightTest, WaitsUntilTheApplicationEnds)
{
    Sleeper sleeper(program, "2");
    ASSERT_TRUE(sleeper.Started());
    while (!Process::IsWithinRunningApplication(program.c_str())) std::this_thread::yield();
    // Holds the test until the sleeper's two seconds are over. The loop before it makes sure the
    // process is already seen as running, as the call would otherwise return at once.
    const InstallerResult result = target->PreflightFile(kItem);
    EXPECT_EQ(result.code, 0) << S(result.message);
    EXPECT_FALSE(Process::IsWithinRunningApplication(program.c_str()));
    const std::vector<std::string> texts = Messages();
    // Only the first two texts and the last are fixed. How many lie between them is left open.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Waiting for the game to close.");
    EXPECT_EQ(texts[1], "");
    EXPECT_EQ(texts.back(), "Preparing.");
}

TEST_F(FileTargetPreflightTest, AStopRequestEndsTheWait)
{
    // Sixty seconds is far longer than the 300 milliseconds to the stop request, so the wait
    // cannot end because the program did.
    Sleeper sleeper(program, "60");
    ASSERT_TRUE(sleeper.Started());
    while (!Process::IsWithinRunningApplication(program.c_str())) std::this_thread::yield();
    // PreflightFile keeps this thread busy, so the request has to come from another one.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        InstallerEngine::RequestStop();
    });
    const InstallerResult result = target->PreflightFile(kItem);
    // Joined before the checks, because destroying a thread that is still joinable ends the whole
    // program.
    stopper.join();
    EXPECT_EQ(result.code, kResultCancel);
    EXPECT_EQ(S(result.message), "Close the game first.");
    // The stop gives up the wait and leaves the application alone: it is still running afterwards.
    EXPECT_TRUE(Process::IsWithinRunningApplication(program.c_str()));
}

// Two of four announced bytes are written and the item is neither closed nor aborted. After a stop
// request the release has to deal with the open item itself and still report success.
TEST_F(FileTargetTest, ReleaseAfterAStopDropsTheOpenItem)
{
    FileTarget* target = MakeTarget();
    Prepare(*target, {"half"});
    RepackTarget::OpenResult open = target->Open("half", "", 4, "", 0);
    ASSERT_EQ(open.result.code, 0);
    ASSERT_EQ(target->Write(open.handle, "ab", 2).code, 0);
    InstallerEngine::RequestStop();
    EXPECT_EQ(target->ReleaseTarget().code, 0);
}

}  // namespace
}  // namespace Corvalde::Installer
