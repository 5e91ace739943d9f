/*
 * Starts real child programs, and bundles built in a private temporary folder, and checks what the
 * launcher reports, which arguments arrive, whether children are reaped and how the hand-over file
 * is written and read. The fixture points XDG_RUNTIME_DIR into that folder before each test, so
 * the hand-over file lands where TearDown deletes it. Termination callbacks count into a latch on
 * the test's stack, and a test waits for that count before it reads what the child wrote. The
 * launch function, proc root, environment and working folder are state of the whole process, so
 * these tests cannot run at the same time inside one process.
 */
#include "Corvalde/Sys/Process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Platform/ProcessTable.h"
#include "Platform/PropertyList.h"
#include "Source/System/ProcessInternal.h"
#include "Support/TestFiles.h"

namespace Process = Corvalde::Process;
namespace Platform = Corvalde::Platform;
namespace fs = std::filesystem;

namespace {

using Corvalde::Test::ReadAll;

// Counts termination callbacks; tests wait for a number of them.
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    // Static, so that it can be passed as a plain callback with the latch as its context pointer.
    // The latch must outlive the launches that name it, which is why tests wait for the full count
    // before leaving scope.
    static void Hit(void* self)
    {
        Latch* l = static_cast<Latch*>(self);
        std::lock_guard<std::mutex> lock(l->mutex);
        ++l->count;
        // Notified with the lock still held: the waiter cannot return, and destroy a latch on its
        // stack, before this call is done with the condition variable.
        l->changed.notify_all();
    }
    // The count is never reset, so n is a running total: a test that has waited for 1 waits for 2
    // after its next launch. The predicate also covers callbacks that came before the wait. There
    // is no time limit, so a lost callback hangs the test.
    void WaitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return count >= n; });
    }
};

class ProcessFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/processtest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Resolved, because tests compare paths below it with the executable links of running
        // processes, which hold no symbolic links. With a linked /tmp the two would differ.
        dir_ = fs::canonical(tmpl);
        // The private temporary folder of the hand-over file goes here too.
        fs::create_directory(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    }
    void TearDown() override
    {
        // Runs after each test, since the setting outlives the fixture and a test that chose the
        // hand-over file would otherwise change how the next one launches.
        Process::SetLaunchFunctionForTesting(true);
        unsetenv("CORVALDE_BUNDLE_PATH");
        fs::remove_all(dir_);
    }
    // A bundle whose program is a script, or a copy of a binary.
    fs::path MakeBundle(const std::string& name, const std::string& script, const char* binary = nullptr,
                        const std::string& executable = "run")
    {
        const fs::path bundle = dir_ / name;
        fs::create_directories(bundle / "Contents/MacOS");
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before anything can launch the bundle.
        std::ofstream(bundle / "Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>"
            << executable << "</string></dict></plist>\n";
        // The program is named "run" whatever the executable parameter says. That parameter goes
        // only into Info.plist, so a test can make the list name something other than the program
        // on disk.
        const fs::path program = bundle / "Contents/MacOS/run";
        if (binary != nullptr)
            fs::copy_file(binary, program);
        else
            std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
        // A file written by a stream has no execute permission, and the script could not be
        // started without it.
        fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
        return bundle;
    }
    fs::path dir_;
};

}  // namespace

TEST_F(ProcessFixture, LaunchBundlePassesEachPieceAsOneArgument)
{
    const fs::path out = dir_ / "args";
    const fs::path bundle = MakeBundle("Fake.app", "printf '%s\\n' \"$@\" > '" + out.string() + "'");
    Latch ended;
    // Holds an empty line, shell syntax and spaces. The text is cut at line ends and empty lines
    // are dropped, so the script gets four arguments: "x", "y", the $(touch ...) line whole, and
    // "; a b".
    const std::string text = "x\n\ny\n$(touch " + (dir_ / "pwned").string() + ")\n; a b\n";
    // Either separator names the bundle.
    std::string windows = bundle.string();
    // Only the last slash changes, so the path mixes both separators, as in "/tmp/dir\Fake.app".
    windows[windows.rfind('/')] = '\\';
    ASSERT_TRUE(Process::LaunchApplication(windows.c_str(), text.c_str(), Latch::Hit, &ended, false));
    ended.WaitFor(1);
    EXPECT_EQ(ReadAll(out), "x\ny\n$(touch " + (dir_ / "pwned").string() + ")\n; a b\n");
    // The file would exist if a shell had evaluated the $(touch ...) line on the way to the
    // program.
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ProcessFixture, LaunchRefusesWhatIsNotAProgram)
{
    const fs::path plain = dir_ / "plain.txt";
    std::ofstream(plain) << "text";
    // A folder with the bundle suffix but neither an Info.plist nor a program.
    fs::create_directories(dir_ / "Empty.app");
    MakeBundle("Escape.app", "true", nullptr, "../../../../bin/true");
    // The script is there as "run" but the list names "absent", so a launcher that fell back to
    // whatever program it found would fail here.
    MakeBundle("Missing.app", "true", nullptr, "absent");
    const std::string cases[] = {"", "/nonexistent", plain.string(), (dir_ / "Empty.app").string(),
                                 (dir_ / "Escape.app").string(), (dir_ / "Missing.app").string()};
    for (const std::string& path : cases) EXPECT_FALSE(Process::Launch(path.c_str(), nullptr, nullptr, false)) << path;
    EXPECT_FALSE(Process::LaunchApplication(nullptr, "x", nullptr, nullptr, false));
}

TEST_F(ProcessFixture, EveryChildIsReaped)
{
    Latch ended;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Process::Launch("/bin/true", Latch::Hit, &ended, false));
    // Launched without a callback: reaped all the same.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Process::Launch("/bin/true", nullptr, nullptr, false));
    ended.WaitFor(10);
    // The others have no callback to wait for: look until no child of ours
    // is left, running or zombie, within a generous bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Starts at a value that is not zero, so that the loop looks at least once and running out of
    // time before a look cannot pass for success.
    int children = -1;
    while (children != 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<int32_t> pids;
        ASSERT_TRUE(Platform::ListProcessIds(pids));
        children = 0;
        for (int32_t pid : pids) {
            int32_t parent = 0;
            char state = 0;
            // A child that has ended but was not waited for stays in the process table under its
            // parent, so it is counted until it is reaped. A process that vanishes between the
            // listing and this read is skipped.
            if (Platform::ReadProcessState(pid, parent, state) && parent == getpid()) ++children;
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(children, 0);
}

TEST_F(ProcessFixture, RunningApplicationsAndReuse)
{
    // A copied binary rather than a script: the executable link of a running script names its
    // interpreter, which lies outside the bundle, so the bundle could not be recognised as
    // running.
    const fs::path bundle = MakeBundle("Sleeper.app", "", "/bin/sleep");
    Latch first, second;
    // Nothing of the bundle runs yet: reuse starts it.
    ASSERT_TRUE(Process::LaunchApplication(bundle.c_str(), "300", Latch::Hit, &first, true));

    std::string upper = bundle.string();
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 0x7F may have.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each pair is a path and whether it lies in the running bundle. Letter case and separator
    // kind do not matter, but a match must end at a path boundary: "Sleeper.appx" shares the whole
    // prefix and still fails, as does the shorter "Sleeper.ap".
    const std::string cases[][2] = {{bundle.string(), "1"},
                                    {bundle.string() + "/Contents/MacOS/run", "1"},
                                    {bundle.string() + "\\Contents", "1"},
                                    {upper, "1"},
                                    {bundle.string() + "x", "0"},
                                    {dir_.string() + "/Sleeper.ap", "0"}};
    for (const auto& c : cases)
        EXPECT_EQ(Process::IsWithinRunningApplication(c[0].c_str()), c[1] == "1") << c[0];
    EXPECT_FALSE(Process::IsWithinRunningApplication(nullptr));

    // Reuse: no second process; the callback follows the running one.
    int32_t pid = 0;
    ASSERT_TRUE(Process::FindRunningApplication(bundle.c_str(), pid));
    // Named another way (relative, with a trailing separator): still the same bundle.
    const fs::path saved = fs::current_path();
    // The relative name below resolves against the working folder, so it is changed just for that
    // launch and then put back, before the temporary folder is deleted.
    fs::current_path(dir_);
    ASSERT_TRUE(Process::LaunchApplication("Sleeper.app/", "300", Latch::Hit, &second, true));
    fs::current_path(saved);
    std::vector<int32_t> pids;
    ASSERT_TRUE(Platform::ListProcessIds(pids));
    int running = 0;
    for (int32_t p : pids) {
        std::string exe;
        // Counts by executable path, so a second sleep started by the reuse call would raise this
        // to 2. Processes whose link cannot be read are passed over.
        if (Platform::ReadExecutablePath(p, exe) && exe == (bundle / "Contents/MacOS/run").string()) ++running;
    }
    EXPECT_EQ(running, 1);
    // Ends the one sleep long before its 300 seconds are up. Both latches must then fire from this
    // single exit, although the second call started nothing.
    kill(pid, SIGTERM);
    first.WaitFor(1);
    second.WaitFor(1);
    // Our own test program is a running application too.
    EXPECT_TRUE(Process::IsWithinRunningApplication(fs::canonical("/proc/self/exe").c_str()));
}

TEST_F(ProcessFixture, BundleLocationIsTheNearestFolderWithInfoPlist)
{
    const fs::path bundle = MakeBundle("Game.app", "true");
    // Info.plist lies in Contents, yet the result is the folder above it. The next check has no
    // such folder on its way up and gets its own path back.
    EXPECT_EQ(Process::BundleLocationOf((bundle / "Contents/MacOS/run").string()), bundle.string());
    EXPECT_EQ(Process::BundleLocationOf("/usr/bin/sleep"), "/usr/bin/sleep");
}

TEST_F(ProcessFixture, GetArgumentsReadsOwnCommandLine)
{
    std::vector<std::string> expected;
    ASSERT_TRUE(Platform::ReadOwnArguments(expected));
    Process::ArgumentList list;
    ASSERT_TRUE(Process::GetArguments(list));
    // Stops on unequal sizes, so the loop can index both lists. The run folder is new, so no
    // handed-over lines are added to the real command line here.
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].c_str(), expected[i]);
    EXPECT_EQ(Process::GetArguments(), list);
}

TEST_F(ProcessFixture, HandoverFileWhenArgumentsCannotBePassed)
{
    Process::SetLaunchFunctionForTesting(false);
    const fs::path out = dir_ / "args";
    const fs::path bundle = MakeBundle("Fake.app", "printf '%s\\n' \"$#\" > '" + out.string() + "'");
    const fs::path other = MakeBundle("Other.app", "true");
    Corvalde::STL::String path;
    ASSERT_TRUE(Process::GetHandoverPath(static_cast<int32_t>(getpid()), path));
    char name[64];
    // Eight fixed zeros and eight hex digits make a 16-digit process id: 4660 is 0x1234 and gives
    // "0000000000001234". The id is that of the launcher, not of the child.
    std::snprintf(name, sizeof name, "com.corvalde.core.arguments-00000000%08X.plist", static_cast<unsigned>(getpid()));
    EXPECT_EQ(std::string(path.c_str()), (dir_ / "run/corvalde" / name).string());

    Latch ended;
    ASSERT_TRUE(Process::LaunchApplication(bundle.c_str(), "errors=x\npath=/a b", Latch::Hit, &ended, true));
    ended.WaitFor(1);
    EXPECT_EQ(ReadAll(out), "0\n");  // nothing on the command line
    // Reads and parses the file afresh on each call, so later checks see what the later launches
    // left.
    auto readFile = [&] {
        const std::string xml = ReadAll(path.c_str());
        Platform::StringDictionary d;
        EXPECT_TRUE(Platform::ParseStringDictionary(xml.data(), xml.size(), d));
        return d;
    };
    // The text is stored whole under the bundle path, with its line break; cutting it into
    // arguments is left to the reader.
    EXPECT_EQ(readFile(), (Platform::StringDictionary{{bundle.string(), "errors=x\npath=/a b"}}));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // Another bundle without text leaves the file as it is.
    const auto before = fs::last_write_time(path.c_str());
    ASSERT_TRUE(Process::Launch(other.c_str(), Latch::Hit, &ended, false));
    ended.WaitFor(2);
    EXPECT_EQ(fs::last_write_time(path.c_str()), before);
    // The same bundle without text removes its entry.
    ASSERT_TRUE(Process::Launch(bundle.c_str(), Latch::Hit, &ended, false));
    ended.WaitFor(3);
    // The entry is gone but the file stays, as a valid and empty dictionary.
    EXPECT_TRUE(readFile().empty());
    // No temporary files are left beside it.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "run/corvalde")) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(ProcessFixture, HandoverReaderFindsBundlePathThenRealPathAndTrustsOnlyOurFile)
{
    Process::SetLaunchFunctionForTesting(false);
    const fs::path bundle = MakeBundle("Game.app", "true");
    fs::create_directory_symlink(bundle, dir_ / "Link.app");
    ASSERT_TRUE(Process::SetHandoverArguments(bundle.c_str(), "one\n\ntwo\n"));
    const int32_t self = static_cast<int32_t>(getpid());

    setenv("CORVALDE_BUNDLE_PATH", bundle.c_str(), 1);
    EXPECT_EQ(Process::ReadHandoverText(self), "one\n\ntwo\n");
    // The entry was stored under the real path, so the link's own path finds nothing and the
    // lookup succeeds only after the link is resolved.
    setenv("CORVALDE_BUNDLE_PATH", (dir_ / "Link.app").c_str(), 1);
    EXPECT_EQ(Process::ReadHandoverText(self), "one\n\ntwo\n");
    setenv("CORVALDE_BUNDLE_PATH", (dir_ / "Other.app").c_str(), 1);
    EXPECT_EQ(Process::ReadHandoverText(self), "");
    setenv("CORVALDE_BUNDLE_PATH", bundle.c_str(), 1);

    Corvalde::STL::String path;
    ASSERT_TRUE(Process::GetHandoverPath(self, path));
    const fs::path file = path.c_str();
    // Writable by the group: refused.
    fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(Process::ReadHandoverText(self), "");
    fs::permissions(file, fs::perms::group_write, fs::perm_options::remove);
    EXPECT_EQ(Process::ReadHandoverText(self), "one\n\ntwo\n");
    // A planted link to a good file: refused.
    fs::rename(file, dir_ / "moved.plist");
    fs::create_symlink(dir_ / "moved.plist", file);
    EXPECT_EQ(Process::ReadHandoverText(self), "");
    // Removes the link itself; the moved file it points to stays.
    fs::remove(file);
    // A folder, and no file at all.
    EXPECT_EQ(Process::ReadHandoverText(self), "");
    fs::create_directory(file);
    EXPECT_EQ(Process::ReadHandoverText(self), "");
}

TEST_F(ProcessFixture, GetArgumentsAppendsHandedOverLinesForOurBundle)
{
    Process::SetLaunchFunctionForTesting(false);
    const fs::path bundle = MakeBundle("Game.app", "true");
    setenv("CORVALDE_BUNDLE_PATH", bundle.c_str(), 1);
    // As our launcher (the parent process) would have written it.
    Corvalde::STL::String path;
    // A started program looks for the file named after its parent, so the test writes under its
    // parent's id to play both sides.
    ASSERT_TRUE(Process::GetHandoverPath(static_cast<int32_t>(getppid()), path));
    std::string xml;
    ASSERT_TRUE(Platform::WriteXmlStringDictionary({{bundle.string(), "errors=log.txt\n\npath=/x y\n"}}, xml));
    std::ofstream(path.c_str()) << xml;
    // Sets mode 0600 whatever the umask gave, because the reader refuses a file its group can
    // write.
    fs::permissions(path.c_str(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    std::vector<std::string> own;
    ASSERT_TRUE(Platform::ReadOwnArguments(own));
    Process::ArgumentList list;
    ASSERT_TRUE(Process::GetArguments(list));
    // The text holds two lines with content; the blank one between them adds no argument.
    // Handed-over lines follow the program's own arguments.
    ASSERT_EQ(list.size(), own.size() + 2);
    EXPECT_EQ(list[own.size()], "errors=log.txt");
    EXPECT_EQ(list[own.size() + 1], "path=/x y");
}

TEST_F(ProcessFixture, LongBundlePathsAreComparedWhole)
{
    // A bundle deeper than 1024 bytes, run by a process of a fake /proc.
    fs::path deep = dir_;
    // Six names of 200 bytes, each with a slash, add 1206 bytes. It takes several folders because
    // common file systems limit a single name to 255 bytes.
    for (int i = 0; i < 6; ++i) deep /= std::string(200, static_cast<char>('a' + i));
    fs::create_directories(deep);
    const fs::path bundle = deep / "Long.app";
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist") << "<plist><dict/></plist>";
    ASSERT_GT(bundle.string().size(), 1100u);
    const fs::path proc = dir_ / "fakeproc";
    fs::create_directories(proc / "proc/77");
    // The target is never created, so the link dangles and the answer has to come from the link's
    // text.
    fs::create_symlink(bundle / "Contents/MacOS/run", proc / "proc/77/exe");
    const std::string root = proc.string();
    // The root must be reset before the test ends, since TearDown does not do it. The named string
    // keeps the pointer valid until then.
    Platform::SetProcRootForTesting(root.c_str());

    EXPECT_TRUE(Process::IsWithinRunningApplication((bundle / "Contents/Resources").c_str()));
    // Equal in the first 1024 bytes, different after: a cut path would match.
    EXPECT_FALSE(Process::IsWithinRunningApplication((deep / "Other.app").c_str()));
    EXPECT_FALSE(Process::IsWithinRunningApplication(bundle.parent_path().c_str()));
    Platform::SetProcRootForTesting(nullptr);
}
