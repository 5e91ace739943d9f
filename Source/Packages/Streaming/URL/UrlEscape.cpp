// URL texts: our own escaper, then libcurl's parser.
//
// 1. The escaper only adds escapes for bytes that may not stand in a URL;
//    it never decodes and never touches "%", "#" or "?", so what a caller
//    escaped already, or meant as query and fragment, stays as it was.
// 2. Any scheme that parses is accepted here; the transport decides what
//    it loads (http and https only).
#include "URL/UrlEscape.h"

#include <curl/curl.h>

#include <cstring>

#include "Corvalde/Sys/Thread.h"

namespace Corvalde::URL {
namespace {

constinit Thread::OnceFlag g_curlOnce{};

bool NeedsEscape(unsigned char c)
{
    return c >= 0x7F || c <= 0x20 || std::strchr("\"<>\\^`{|}", c) != nullptr;
}

}  // namespace

void InitializeCurl()
{
    Thread::CallOnce(&g_curlOnce, [](void*) { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

STL::String EscapeURLText(const char* text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    STL::String out;
    if (text == nullptr) return out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (NeedsEscape(*p)) {
            out += '%';
            out += kHex[*p >> 4];
            out += kHex[*p & 15];
        } else {
            out += char(*p);
        }
    }
    return out;
}

bool MakeURL(const char* text, STL::String& url, bool& isHttp)
{
    if (text == nullptr) return false;
    InitializeCurl();
    const STL::String escaped = EscapeURLText(text);
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    bool made = false;
    char* scheme = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, escaped.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        // The text that parsed, not the parser's rewrite of it: libcurl can
        // write URLs that it does not read back ("file:]/").
        url = escaped;
        isHttp = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
        made = true;
    }
    curl_free(scheme);
    curl_url_cleanup(parsed);
    return made;
}

}  // namespace Corvalde::URL
