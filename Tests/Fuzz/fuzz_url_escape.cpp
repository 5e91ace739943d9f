// A URL text from outside: the escaper leaves nothing that needs an escape
// and is stable when run again; libcurl's parser then judges the result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "URL/UrlEscape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const Corvalde::STL::String once = Corvalde::URL::EscapeURLText(text.c_str());
    for (unsigned char c : once)
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr) std::abort();
    if (Corvalde::URL::EscapeURLText(once.c_str()) != once) std::abort();
    Corvalde::STL::String url;
    bool isHttp = false;
    if (Corvalde::URL::MakeURL(text.c_str(), url, isHttp)) {
        Corvalde::STL::String again;
        bool againHttp = false;
        // The escaped text parses again, to the same kind of URL.
        if (!Corvalde::URL::MakeURL(url.c_str(), again, againHttp) || againHttp != isHttp) std::abort();
    }
    return 0;
}
