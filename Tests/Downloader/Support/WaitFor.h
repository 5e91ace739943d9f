// Polls a condition that another thread makes true, up to a limit.
#pragma once

#include <chrono>
#include <thread>

namespace Corvalde::Downloader::Testing {

template <class Condition>
bool WaitFor(Condition condition, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace Corvalde::Downloader::Testing
