// The test serving thread: answers a streaming layer's requests from a
// local reference file, through the layer's own "download a range" path.
//
// It takes requests of the classes in its mask (bit i = class i) as they
// are queued and serves each with a fetch that copies the range from the
// reference file. Used by the streaming tests, streamtool and the
// benchmark; it needs no test framework.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "Streaming/StreamingLayer.h"

namespace StreamingTest {

class TestRequestServer {
public:
    TestRequestServer(Corvalde::Streaming::StreamingLayer& layer, const std::string& reference,
                      uint32_t classMask = 0x7F);
    ~TestRequestServer();
    TestRequestServer(const TestRequestServer&) = delete;
    TestRequestServer& operator=(const TestRequestServer&) = delete;

    bool Start();
    void Stop();
    uint32_t Served() const { return served_.load(); }
    // While set, every fetch fails.
    void SetFailing(bool failing) { failing_.store(failing); }

    // A fetch that copies from the file at path (false for a range past
    // its end or a failed read).
    static Corvalde::Streaming::Fetch CopyFrom(const std::string& path);

private:
    void Loop();

    Corvalde::Streaming::StreamingLayer& layer_;
    std::string reference_;
    uint32_t classMask_;
    Corvalde::Streaming::Fetch fetch_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failing_{false};
    std::atomic<uint32_t> served_{0};
    std::thread thread_;
};

}  // namespace StreamingTest
