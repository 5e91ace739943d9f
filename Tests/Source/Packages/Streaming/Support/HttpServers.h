// The HTTP test servers for one test or benchmark: http_harness.py serve,
// started with posix_spawn, runs nginx, the fault server and a plain
// python server on free loopback ports until its standard input closes.
//
// Everything lives below a fresh temporary folder: the servers' state and
// the web root, which holds f.bin (1 MiB of fixed pseudo-random bytes),
// empty.txt (no bytes) and text.txt. The folder goes when the harness does.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace StreamingTest {

// The bytes of f.bin.
std::string FixedFileBytes();

class HttpHarness {
public:
    HttpHarness() = default;
    HttpHarness(const HttpHarness&) = delete;
    HttpHarness& operator=(const HttpHarness&) = delete;
    // Closes the harness's standard input, waits for it to stop its
    // servers and removes the folder.
    ~HttpHarness();

    // False with a reason when a server does not come up.
    bool Start(std::string& error);

    std::string Nginx(const std::string& path) const { return Base(nginxPort) + path; }
    std::string Fault(const std::string& path) const { return Base(faultPort) + path; }
    std::string Plain(const std::string& path) const { return Base(plainPort) + path; }
    const std::string& Root() const { return root_; }
    // nginx's access log, one line per request.
    std::string RequestsLog() const;

    uint16_t nginxPort = 0;
    uint16_t faultPort = 0;
    uint16_t plainPort = 0;

private:
    static std::string Base(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
    void Stop();

    std::string folder_;
    std::string root_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// A test that needs the servers: they are up before the test body runs.
class HttpServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(servers.Start(error)) << error;
    }

    HttpHarness servers;
};

}  // namespace StreamingTest
