// Turning a URL text into a URL: escape what a URL cannot hold, then let
// libcurl's URL parser judge the result.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::URL {

// Bytes from 0x80 up, control bytes, the space and "<>\^`{|} become "%"
// and two upper-case hexadecimal digits. Every other byte stays as it is,
// "%" included, so an escaped text is not escaped twice. Null gives "".
STL::String EscapeURLText(const char* text);

// The escaped text, when curl_url_set parses it, and whether its scheme is
// http or https. False when it does not parse.
bool MakeURL(const char* text, STL::String& url, bool& isHttp);

// curl_global_init, once per process.
void InitializeCurl();

}  // namespace Corvalde::URL
