// The manifest download's callback: one whole body, synchronously.
#pragma once

#include <cstdint>
#include <string>

#include "Corvalde/Sys/Event.h"
#include "URL/DownloadURL.h"

namespace System_Streaming {

class HttpCallback : public Corvalde::URL::DownloadCallback {
public:
    // A manifest is a few kilobytes; a body beyond this is refused, which
    // ends the attempt with code 5.
    static constexpr uint64_t kMaxBody = 16u << 20;

    HttpCallback();
    ~HttpCallback() override;

    bool WantsBody() override { return true; }
    uint32_t GetTimeout() override { return timeout; }
    bool IsSynchronous() override { return true; }
    bool OnData(const void* bytes, uint32_t length) override;
    void OnComplete(int32_t result) override;
    virtual void SetTimeout(uint32_t milliseconds) { timeout = milliseconds; }

    std::string body;
    uint64_t received = 0;
    int32_t code = 0;
    bool completed = false;
    uint32_t timeout = 3000;
    Corvalde::Thread::Event event;
};

}  // namespace System_Streaming
