// Runs http_harness.py serve for a test: the ports come from its standard
// output; closing its standard input stops the servers, also when the test
// process dies.
#include "Support/HttpServers.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Support/TestFiles.h"

// POSIX leaves it to the program to declare this variable; posix_spawn below hands it to the
// child.
extern char** environ;

namespace StreamingTest {
namespace {

// Generous: the suite runs beside everything else under the sanitizers.
constexpr int kStartTimeoutMs = 180000;

// The test process talks to loopback only; a proxy in the environment must
// not take the requests away.
void ClearProxies()
{
    // Both spellings are cleared, because programs differ in which one they read. Start calls this
    // before the spawn, so the harness inherits the cleaned environment too.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        if (std::getenv(name) != nullptr) unsetenv(name);
    const char* noProxy = std::getenv("no_proxy");
    if (noProxy == nullptr || std::string(noProxy) != "127.0.0.1,localhost")
        setenv("no_proxy", "127.0.0.1,localhost", 1);
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // A failed open shows up here as well, since it marks the stream as failed and the write does
    // not clear that.
    return bool(out);
}

// Reads a line such as fault=8081 when name is fault and stores 8081. For another name it returns
// false and leaves port alone, so Start can try the names in turn.
bool TakePort(const std::string& line, const char* name, uint16_t& port)
{
    const std::string prefix = std::string(name) + "=";
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    port = uint16_t(std::atoi(line.c_str() + prefix.size()));
    return true;
}

}  // namespace

std::string FixedFileBytes()
{
    std::string bytes(std::size_t(1) << 20, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // A xorshift generator: each step can be undone, so a state that starts other than zero never
    // becomes zero and the bytes do not run dry. The start value is fixed, so separate calls
    // return equal bytes to compare a download with.
    for (char& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = char(x >> 56);
    }
    return bytes;
}

HttpHarness::~HttpHarness()
{
    Stop();
}

// The order matters: closing input_ tells the harness to end, and waitpid would block without it.
// The folder goes last, once the harness is no longer using it. Each field is reset, so a second
// call does nothing.
void HttpHarness::Stop()
{
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    input_ = output_ = -1;
    if (pid_ > 0) {
        int status = 0;
        // A signal can interrupt the wait; trying again keeps the child from being left as a
        // zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

bool HttpHarness::Start(std::string& error)
{
    ClearProxies();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvalde-http-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "mkdtemp failed";
        return false;
    }
    // Recorded as soon as the folder exists, so that Stop removes it after any of the failures
    // below.
    folder_ = pattern;
    root_ = folder_ + "/www";
    std::filesystem::create_directory(root_);
    if (!WriteFile(root_ + "/f.bin", FixedFileBytes()) || !WriteFile(root_ + "/empty.txt", "") ||
        !WriteFile(root_ + "/text.txt", "a short text\n")) {
        error = "cannot write the web root";
        return false;
    }

    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the child. If the child inherited in[1], it
    // would hold its own standard input open and never see the end that Stop signals by closing
    // it.
    if (::pipe2(in, O_CLOEXEC) != 0) return error = "pipe failed", false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return error = "pipe failed", false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so they alone of the pipe ends
    // survive into the harness.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string state = folder_ + "/state";
    std::vector<std::string> arguments = {STREAMING_TEST_PYTHON3, STREAMING_TEST_HARNESS, "serve", "--state",
                                          state, "--root", root_};
    std::vector<char*> argv;
    // argv points into the strings of arguments, which must therefore stay unchanged until the
    // spawn has returned.
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the result is checked, so that Stop closes both ends even if the spawn failed.
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) {
        // The value of pid_ is unspecified after a failed spawn; -1 keeps Stop from waiting for a
        // process that is not ours.
        pid_ = -1;
        error = "cannot start the harness";
        return false;
    }

    std::string pending;
    int found = 0;
    while (found < 3) {
        pollfd p{output_, POLLIN, 0};
        // The limit applies to each wait for output, not to the start as a whole. A return of 0
        // means that the time ran out.
        const int ready = ::poll(&p, 1, kStartTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return error = "the harness did not report its ports in time", false;
        char buffer[256];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes mean that the write end is closed. That can be seen only because the parent
        // closed its own copy of out[1] after the spawn.
        if (n <= 0) return error = "the harness ended before its servers came up (see " + state + ")", false;
        pending.append(buffer, std::size_t(n));
        std::size_t end;
        // One read may bring several lines or stop in the middle of one; the unfinished tail stays
        // in pending for the next read. Lines that name none of the three ports are dropped.
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (TakePort(line, "nginx", nginxPort) || TakePort(line, "fault", faultPort) ||
                TakePort(line, "plain", plainPort))
                ++found;
        }
    }
    return true;
}

std::string HttpHarness::RequestsLog() const
{
    return Corvalde::Test::ReadAll(folder_ + "/state/nginx/requests.log");
}

}  // namespace StreamingTest
