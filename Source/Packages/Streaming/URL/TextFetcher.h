// A ready-made callback that fetches a short text synchronously, as the
// application's start-up probe needs it.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Event.h"
#include "URL/DownloadURL.h"

namespace Corvalde::Gantry {

// The owner sets url and event, calls DownloadURL(url.c_str(), &fetcher)
// and then reads status and text. The result code is not kept: a 204
// answer ends with an empty text even when a body arrived.
class TextFetcher : public URL::DownloadCallback {
public:
    STL::String url;
    STL::String text;
    Thread::Event* event = nullptr;  // signalled on completion when set; not owned
    int32_t status = 0;

    void OnStatusCode(int32_t code) override;
    bool IsSynchronous() override;
    bool OnData(const void* bytes, uint32_t length) override;
    void OnComplete(int32_t result) override;
};

}  // namespace Corvalde::Gantry
