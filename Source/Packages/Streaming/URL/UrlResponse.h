// The response side shared by both modes: reading the header blocks that
// libcurl hands over line by line, and HandleURLResponse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "URL/DownloadURL.h"

namespace Corvalde::URL {

// The final response of a request: its status and its header fields in
// arrival order. isHttp is false for a URL whose scheme is not loaded.
struct URLResponse {
    bool isHttp = true;
    int32_t status = 0;
    std::vector<std::pair<STL::String, STL::String>> fields;
};

// Reads one header block after another (libcurl reports the blocks of 1xx
// answers and of followed redirects too) and keeps the one that counts.
class ResponseReader {
public:
    enum class Step {
        kMore,      // inside a block
        kSkipped,   // a block ended that is not the final response
        kFinal,     // the final response's block ended: response() holds it
        kMalformed  // a status line that is not HTTP's
    };

    // followRedirects: a 3xx block with a Location is followed by libcurl,
    // so it is not the final response.
    explicit ResponseReader(bool followRedirects) : followRedirects_(followRedirects) {}

    // One header line as libcurl delivers it, with or without its line end.
    Step AddLine(const char* data, std::size_t length);

    const URLResponse& response() const { return response_; }
    bool HasFinal() const { return final_; }

private:
    bool followRedirects_;
    bool inBlock_ = false;
    bool final_ = false;
    bool hasLocation_ = false;
    std::size_t blockBytes_ = 0;
    URLResponse response_;
};

// "HTTP/1.1 206 Partial Content" -> 206; -1 when the line is no status line.
int32_t ParseStatusLine(const char* data, std::size_t length);
// A Content-Length value: decimal digits (surrounding blanks allowed) into
// 64 bits; false for anything else, a negative value or an overflow.
bool ParseContentLength(const char* text, int64_t& out);
// "bytes FIRST-LAST/TOTAL" or ".../*" (total -1); false when malformed or
// when last < first or total <= last.
bool ParseContentRange(const char* text, int64_t& first, int64_t& last, int64_t& total);

// The response step of both modes: true when the download goes on, false
// after it has called OnComplete.
bool HandleURLResponse(const URLResponse& response, DownloadCallback* callback);

// The result code of a status that is not 2xx.
int32_t ResultForStatus(int32_t status);

}  // namespace Corvalde::URL
