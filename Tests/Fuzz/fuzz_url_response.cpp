// A server's header blocks, line by line as libcurl hands them over; the
// final block goes through the response step. Lengths and ranges that
// reach the callback are never negative or reversed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "URL/UrlResponse.h"

namespace {

namespace URL = Corvalde::URL;

class Checking : public URL::DownloadCallback {
public:
    void OnContentLength(int64_t length) override
    {
        if (length < 0) std::abort();
    }
    void OnContentRange(int64_t first, int64_t last, int64_t total) override
    {
        if (first < 0 || last < first || (total != -1 && total <= last)) std::abort();
    }
    void OnStatusCode(int32_t code) override
    {
        if (code < 0 || code > 999) std::abort();
    }
    bool OnData(const void*, uint32_t) override { return true; }
    void OnComplete(int32_t result) override
    {
        if (++completions > 1 || result < 0 || result > 10) std::abort();
    }
    int completions = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    // The first byte says whether redirects are followed.
    URL::ResponseReader reader(size > 0 && (data[0] & 1) != 0);
    Checking callback;
    std::size_t start = size > 0 ? 1 : 0;
    for (std::size_t i = start; i <= size; ++i) {
        if (i < size && data[i] != '\n') continue;
        const URL::ResponseReader::Step step = reader.AddLine(text + start, i - start + (i < size ? 1 : 0));
        start = i + 1;
        if (step == URL::ResponseReader::Step::kMalformed) break;
        if (step == URL::ResponseReader::Step::kFinal) {
            const bool goesOn = URL::HandleURLResponse(reader.response(), &callback);
            if (goesOn == (callback.completions == 1)) std::abort();
        }
    }
    return 0;
}
