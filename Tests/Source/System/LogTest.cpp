/*
 * Checks the log through the files it leaves on disk. Most tests use a private LogState on a fake
 * clock that moves only by Advance, so time stamps, file names and age limits come out exact. A
 * Printf names a channel and a file template; the line is buffered in an open file and can be
 * relied on in the folder once Flush, a sweep, a reused slot or Shutdown has closed that file.
 * Settings of channel 0 also act on the other channels. The last two tests look at the log of the
 * process itself: its module entry and its closing at exit.
 */
#include "Corvalde/Sys/Log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/Time.h"
#include "Corvalde/Sys/Using.h"
#include "Platform/Clock.h"
#include "Support/TestFiles.h"

namespace Log = Corvalde::Log;
namespace Platform = Corvalde::Platform;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Corvalde::Test::ReadAll;

// 2024-03-05 06:07:08.9 UTC, in Unix nanoseconds, when the monotonic clock reads 1 s.
constexpr int64_t kStartWall = 1709618828LL * 1000000000LL + 900000000LL;

// Nanoseconds of the fake monotonic clock, which the wall clock below is derived from. Atomic
// because the logging threads of one test may read it at the same time.
std::atomic<uint64_t> g_monotonic{0};
// Both clocks move together: at a monotonic 1 s the wall clock reads kStartWall, and 1.5 s later
// it reads 06:07:10.4.
const Platform::ClockSource kFakeClock = {[] { return g_monotonic.load(); },
                                          []() -> int64_t { return kStartWall + static_cast<int64_t>(g_monotonic.load()) - 1000000000LL; }};

// "HH:MM:SS.FFFF tT nN": the thread and line numbers, or false.
bool ParseLine(const std::string& s, int& thread, int& number)
{
    // A 0 in the shape stands for any digit; every other character must match itself.
    static const char kShape[] = "00:00:00.0000 t0 n0";
    if (s.size() < sizeof kShape - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (kShape[i] == '0' ? !digit : s[i] != kShape[i]) return false;
    }
    // The shape covers a one-digit line number; longer ones such as n1999 may add further
    // characters, but only digits.
    for (std::size_t i = sizeof kShape - 1; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    // Index 15 is the digit after t and index 18 the first one after n. The thread number has a
    // single digit, so the format serves at most ten threads.
    thread = s[15] - '0';
    number = std::stoi(s.substr(18));
    return true;
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A private log on the fake clock, writing below a scratch folder.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is set to 1 s and installed before the log is created, so that the log's start
        // time is kStartWall, which the header tests expect.
        g_monotonic = 1000000000ull;
        Platform::SetClockForTesting(&kFakeClock);
        Corvalde::Time::RecalibrateForTesting();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/logtest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = std::make_unique<Log::LogState>(false);
        log_->SetChannelOption(0, Log::kDirectory, (dir_.string() + "/").c_str());
    }
    void TearDown() override
    {
        // The log goes first, while the fake clock it was created on is still installed and its
        // folder still exists.
        log_.reset();
        Platform::SetClockForTesting(nullptr);
        Corvalde::Time::RecalibrateForTesting();
        fs::remove_all(dir_);
    }
    // Widened before multiplying: from 4295 ms on, the product in nanoseconds would no longer fit
    // 32 bits.
    void Advance(uint32_t ms) { g_monotonic += static_cast<uint64_t>(ms) * 1000000u; }

    fs::path dir_;
    std::unique_ptr<Log::LogState> log_;
};

}  // namespace

TEST_F(LogFixture, TemplateExpandsUnderTheChannelFolderAndCreatesIt)
{
    char out[1024];
    // The backslash becomes a slash and %T the date and time, here 240305-060708. The last
    // argument asks for missing folders to be created; the cases below pass false, so /abs/folder
    // is not made.
    ASSERT_TRUE(log_->ExpandFileName(0, "Logs\\run-%T.log", out, sizeof out, true));
    EXPECT_EQ(std::string(out), dir_.string() + "/Logs/run-240305-060708.log");
    EXPECT_TRUE(fs::is_directory(dir_ / "Logs"));

    // %Y gives the date alone, %% a single percent sign, and both the unknown %q and the lone
    // percent sign at the end vanish. An empty template leaves just the channel folder.
    struct Case {
        const char* fileTemplate;
        std::string expected;
    } cases[] = {
        {"day-%Y.txt", dir_.string() + "/day-240305.txt"},
        {"100%%-%q-end%", dir_.string() + "/100%--end"},
        {"/abs/folder\\x.log", "/abs/folder/x.log"},  // rooted: no channel folder
        {"", dir_.string() + "/"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(log_->ExpandFileName(0, c.fileTemplate, out, sizeof out, false)) << c.fileTemplate;
        EXPECT_EQ(std::string(out), c.expected) << c.fileTemplate;
    }
}

// The steps build on each other: channel 5 first has no folder, then a relative one and then a
// rooted one, before channel 0 loses its own.
TEST_F(LogFixture, ChannelFoldersCombine)
{
    char out[1024];
    // Channel 5 without a folder of its own takes channel 0's.
    ASSERT_TRUE(log_->ExpandFileName(5, "a.log", out, sizeof out, false));
    EXPECT_EQ(std::string(out), dir_.string() + "/a.log");
    // A relative channel folder goes under a rooted channel 0 folder.
    log_->SetChannelOption(5, Log::kDirectory, "Sub\\");
    ASSERT_TRUE(log_->ExpandFileName(5, "a.log", out, sizeof out, false));
    EXPECT_EQ(std::string(out), dir_.string() + "/Sub/a.log");
    // A rooted channel folder stands alone.
    log_->SetChannelOption(5, Log::kDirectory, "/elsewhere/");
    ASSERT_TRUE(log_->ExpandFileName(5, "a.log", out, sizeof out, false));
    EXPECT_EQ(std::string(out), "/elsewhere/a.log");
    // Without channel 0's folder a relative template stays relative.
    log_->SetChannelOption(0, Log::kDirectory, nullptr);
    ASSERT_TRUE(log_->ExpandFileName(0, "Logs/a.log", out, sizeof out, false));
    EXPECT_EQ(std::string(out), "Logs/a.log");
}

TEST_F(LogFixture, PathThatDoesNotFitIsRefusedAndNothingIsWritten)
{
    const std::string name(40, 'n');
    char out[64];
    // Filled with x so that the empty string left by a refusal can be told from an untouched
    // buffer.
    std::memset(out, 'x', sizeof out);
    // Fits without the name expansion, but not with it: never cut.
    EXPECT_FALSE(log_->ExpandFileName(0, (name + "%T").c_str(), out, dir_.string().size() + 1 + 40 + 5, false));
    EXPECT_EQ(out[0], '\0');

    const std::string longName(1100, 'L');
    // Printf has no way to report the path that is too long, so the line is dropped. A shortened
    // name would show up as a file in the folder.
    log_->Printf(0, longName.c_str(), "line\n");
    log_->Flush(0);
    for (const auto& e : fs::directory_iterator(dir_)) ADD_FAILURE() << "unexpected file " << e.path();
}

TEST_F(LogFixture, LinesHaveTimePrefixAndFirstFileTheStartBlock)
{
    Advance(1500);  // 06:07:10.4
    log_->Printf(0, "a.log", "hello %d\n", 7);
    log_->Flush(0);
    const std::string text = ReadAll(dir_ / "a.log");
    // A rule is 60 characters and a newline. The block starts with a blank line and has one rule
    // above and one below, hence the count of two.
    const std::string rule = "#" + std::string(59, '-') + "\n";
    EXPECT_EQ(text.substr(0, 1 + rule.size()), "\n" + rule);
    // The block gives the start of the log, 08.9 s, although the first line is written at 10.4 s.
    EXPECT_THAT(text, HasSubstr("# System started at 2024-03-05 06:07:08.9000\n# system: "));
    EXPECT_EQ(Count(text, rule), 2);
    EXPECT_THAT(text, HasSubstr("\n06:07:10.4000 hello 7\n"));

    // No time prefix on channel 0 removes it everywhere.
    log_->SetChannelOption(0, Log::kNoTimePrefix, 1);
    log_->Printf(2, "a.log", "bare\n");
    log_->Flush(0);
    EXPECT_THAT(ReadAll(dir_ / "a.log"), HasSubstr("\nbare\n"));
}

TEST_F(LogFixture, AfterFlushTheFileReopensWithoutHeader)
{
    log_->Printf(0, "a.log", "one\n");
    log_->Flush(0);
    log_->Printf(0, "a.log", "two\n");
    log_->Flush(0);
    const std::string text = ReadAll(dir_ / "a.log");
    // Flush closed the file, so the second line opened it again for appending. One header in the
    // text shows that reopening adds none.
    EXPECT_EQ(Count(text, "# system: "), 1);
    EXPECT_THAT(text, HasSubstr(" one\n"));
    EXPECT_THAT(text, HasSubstr(" two\n"));
}

TEST_F(LogFixture, SeventeenthTemplateReusesTheSlotWrittenLongestAgo)
{
    // The 10 ms steps give each of the 16 slots its own write time, from f0 at 0 ms to f15 at 150
    // ms, so the oldest is never in doubt.
    for (int i = 0; i < 16; ++i) {
        log_->Printf(0, ("f" + std::to_string(i) + ".log").c_str(), "x\n");
        Advance(10);
    }
    log_->Printf(0, "f0.log", "again\n");  // f1 is now the oldest
    Advance(10);
    // f1's file is closed when its slot is taken, so its line is on disk.
    log_->Printf(0, "new.log", "fresh\n");
    EXPECT_THAT(ReadAll(dir_ / "f1.log"), HasSubstr(" x\n"));
    EXPECT_EQ(ReadAll(dir_ / "f2.log"), "");  // still open, still buffered
    log_->Flush(0);
    // The slot had written its header, and new.log did not exist: date block.
    const std::string fresh = ReadAll(dir_ / "new.log");
    // A slot's first file gets the block with the system start; a new file in a slot that has
    // already written one gets the date instead.
    EXPECT_THAT(fresh, HasSubstr("# 2024-03-05\n# system: "));
    EXPECT_THAT(fresh, Not(HasSubstr("System started")));

    // A file that existed gets no header in a slot that already wrote one.
    std::ofstream(dir_ / "old.log") << "kept\n";
    Advance(10);
    log_->Printf(0, "old.log", "appended\n");  // takes f2's slot, the oldest
    log_->Flush(0);
    const std::string old = ReadAll(dir_ / "old.log");
    EXPECT_EQ(old.substr(0, 5), "kept\n");
    EXPECT_THAT(old, Not(HasSubstr("#")));
    EXPECT_THAT(old, HasSubstr(" appended\n"));
}

TEST_F(LogFixture, DisabledChannels)
{
    log_->SetChannelOption(1, Log::kDisabled, 1);
    log_->Printf(1, "one.log", "silent\n");
    log_->Printf(0, "zero.log", "heard\n");
    // Disabling channel 0 silences the others as well, so the line on channel 4 is lost for good
    // and does not appear once channel 0 is back on.
    log_->SetChannelOption(0, Log::kDisabled, 1);
    log_->Printf(4, "four.log", "silent\n");
    log_->SetChannelOption(0, Log::kDisabled, 0);
    log_->Printf(3, "three.log", "silent\n");  // channel 3 starts disabled
    log_->Flush(0);
    EXPECT_TRUE(fs::exists(dir_ / "zero.log"));
    EXPECT_FALSE(fs::exists(dir_ / "one.log"));
    EXPECT_FALSE(fs::exists(dir_ / "four.log"));
    EXPECT_FALSE(fs::exists(dir_ / "three.log"));
}

TEST_F(LogFixture, SweepClosesFilesOpenOrIdleTooLong)
{
    // A closed file reopens at its path; an open one keeps writing into the
    // unlinked file. Whether a line reaches the path tells them apart.
    auto closedBySweep = [&](const char* name) {
        // The overload with an error code does not throw, whatever becomes of the removal.
        std::error_code ignored;
        fs::remove(dir_ / name, ignored);
        log_->Printf(0, name, "probe\n");
        // This flush also closes the file, so after a probe the next Printf opens it afresh and
        // both age limits start again.
        log_->Flush(0);
        return fs::exists(dir_ / name);
    };
    log_->SetChannelOption(0, Log::kMaximumIdleTime, 1000);
    log_->SetChannelOption(0, Log::kMaximumOpenTime, 5000);
    log_->Printf(0, "idle.log", "a\n");
    // 900 ms is below the idle limit of 1000 ms, so the sweep must leave the file open; the 1001
    // ms further down are just past it.
    Advance(900);
    log_->Sweep(false);
    EXPECT_FALSE(closedBySweep("idle.log")) << "closed before its idle time";

    log_->Printf(0, "idle.log", "a\n");
    Advance(1001);
    log_->Sweep(false);
    EXPECT_TRUE(closedBySweep("idle.log"));

    // Written every 900 ms, never idle, but open longer than 5 s.
    log_->Printf(0, "busy.log", "b\n");
    // Six steps of 900 ms make 5400 ms, past the open limit of 5000 ms, while no single gap
    // reaches the idle limit.
    for (int i = 0; i < 6; ++i) {
        Advance(900);
        log_->Printf(0, "busy.log", "b\n");
    }
    log_->Sweep(false);
    EXPECT_TRUE(closedBySweep("busy.log"));

    // Channels 1 and 2 keep a file open at most 1 ms.
    log_->Printf(1, "short.log", "c\n");
    Advance(2);
    log_->Sweep(false);
    EXPECT_TRUE(closedBySweep("short.log"));
}

TEST_F(LogFixture, PlantedLinkIsNotFollowed)
{
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    // Were the link followed, the line would be appended to the victim file and the comparison at
    // the end would fail.
    fs::create_symlink(victim, dir_ / "evil.log");
    log_->Printf(0, "evil.log", "overwrite\n");
    log_->SetChannelOption(0, Log::kOpenMode, "w");
    log_->Printf(0, "evil2.log", "x\n");
    log_->Flush(0);
    EXPECT_EQ(ReadAll(victim), "keep");
}

TEST_F(LogFixture, OpenModeWriteTruncates)
{
    std::ofstream(dir_ / "w.log") << "old content\n";
    log_->SetChannelOption(0, Log::kOpenMode, "w");
    log_->Printf(0, "w.log", "new\n");
    log_->Flush(0);
    const std::string text = ReadAll(dir_ / "w.log");
    EXPECT_THAT(text, Not(HasSubstr("old content")));
    EXPECT_THAT(text, HasSubstr(" new\n"));
    struct stat st;
    ASSERT_EQ(stat((dir_ / "w.log").c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the file must have mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(LogFixture, CustomHeadersAndShutdown)
{
    // The plus sign turns the lambda into a plain function pointer. The callback returns a fresh
    // block and keeps no pointer to it, so the block passes to its caller.
    log_->SetChannelOption(0, Log::kFirstHeader, +[]() -> char* {
        char* text = static_cast<char*>(Corvalde::Memory::AllocateSimple(16));
        std::strcpy(text, "HEADER\n");
        return text;
    });
    log_->Printf(0, "h.log", "line\n");
    // Shutdown closes the files, which puts the first line on disk. After it Printf drops its line
    // and ExpandFileName refuses.
    log_->Shutdown();
    log_->Printf(0, "h.log", "after\n");
    log_->Flush(0);
    const std::string text = ReadAll(dir_ / "h.log");
    EXPECT_EQ(text.substr(0, 7), "HEADER\n");
    EXPECT_THAT(text, Not(HasSubstr("after")));
    char out[64] = "x";
    EXPECT_FALSE(log_->ExpandFileName(0, "a", out, sizeof out, false));
}

TEST_F(LogFixture, LinesFromManyThreadsNeverInterleave)
{
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) log_->Printf(0, "mt.log", "t%d n%d\n", t, n);
        });
    for (std::thread& t : threads) t.join();
    log_->Flush(0);
    std::ifstream in(dir_ / "mt.log");
    // The next line number expected from each thread. Threads may take turns in any order, but the
    // lines of one thread must stay in sequence.
    int next[kThreads] = {};
    int total = 0;
    for (std::string s; std::getline(in, s);) {
        int t = 0, n = 0;
        // Header lines do not parse and are skipped. A torn line would be skipped as well, which
        // is why the total of 16000 is checked at the end.
        if (!ParseLine(s, t, n)) continue;
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(n, next[t]++);
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

TEST(LogModule, RegisteredAtStartupAfterTime)
{
    namespace Using = Corvalde::Using;
    const Using::Module* log = Using::FindModule("Corvalde::Log");
    const Using::Module* time = Using::FindModule("Corvalde::Time");
    ASSERT_NE(log, nullptr);
    ASSERT_NE(time, nullptr);
    EXPECT_GE(log->useCount, 1);
    EXPECT_EQ(log->shutdown, &Log::Shutdown);
    bool dependsOnTime = false;
    // The dependency list names modules by id, so it is compared with the id of the Time module
    // and not with its address.
    for (const Using::DependencyNode* n = log->dependencies; n != nullptr; n = n->next)
        dependsOnTime = dependsOnTime || n->module == time->id;
    EXPECT_TRUE(dependsOnTime);
}

TEST(LogModuleDeathTest, ExitClosesTheFilesOfTheProcessLog)
{
    // The death-test child runs this body again: it takes the parent's
    // folder from the environment instead of making its own.
    static const char kVariable[] = "CORVALDE_LOG_EXIT_TEST_DIR";
    // The variable is unset only in the parent. The child inherits it through setenv and so writes
    // where the parent will look.
    if (std::getenv(kVariable) == nullptr) {
        char tmpl[] = "/tmp/logexit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        setenv(kVariable, tmpl, 1);
    }
    const fs::path dir = std::getenv(kVariable);
    EXPECT_EXIT(
        {
            Log::SetChannelOption(0, Log::kDirectory, (dir.string() + "/").c_str());
            Log::Printf(0, "exit.log", "bye\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The child never calls Flush, so the line can be here only because leaving through std::exit
    // closed the file.
    EXPECT_THAT(ReadAll(dir / "exit.log"), HasSubstr(" bye\n"));
    fs::remove_all(dir);
    // Without this, a repeated run in the same process would take the folder that was just
    // removed.
    unsetenv(kVariable);
}
