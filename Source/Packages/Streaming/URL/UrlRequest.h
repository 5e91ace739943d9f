// What DownloadURL makes of a callback's request settings, and the two
// modes that carry it out.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "URL/DownloadURL.h"

namespace Corvalde::URL {

struct Request {
    STL::String url;
    bool isHttp = false;
    bool head = false;
    bool post = false;
    STL::String body;                  // a POST's body, "%s\r\n"
    std::vector<STL::String> headers;  // raw header lines, "Name: value"
    uint32_t timeout = 60000;          // idle time-out in ms
    bool synchronous = false;
};

// Asks every request-side operation and fills request. False when the URL
// text does not parse, the range is not one we can send or a header text
// holds CR or LF.
bool BuildRequest(const char* text, DownloadCallback* callback, Request& request);

// The options both modes share. The returned header list belongs to the
// caller and must outlive the handle's transfer.
curl_slist* ConfigureHandle(CURL* easy, const Request& request);

// Asynchronous mode: hands the request to the URL thread. False when the
// URL module has shut down or the thread cannot start.
bool StartAsync(const Request& request, DownloadCallback* callback);

// True once the URL module has shut down.
bool IsURLModuleShutDown();

}  // namespace Corvalde::URL
