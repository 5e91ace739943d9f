// Reading the response header blocks and the response step of both modes.
//
// 1. libcurl hands over every header line of every block it reads: those
//    of 1xx answers and of redirects it follows come before the final one,
//    trailers after it. Only the final block is the response; lines after
//    it are ignored.
// 2. Field names compare without regard to case; values lose the blanks
//    around them, and an obsolete folded line continues the field before.
// 3. Content-Length is read into 64 bits; a value that is not a plain
//    decimal number is not reported, so a hostile length never wraps.
// 4. A block larger than 1 MiB is refused: nothing here needs more, and a
//    server must not make us keep an endless one.
#include "URL/UrlResponse.h"

#include <cerrno>
#include <cstdlib>

#include "Corvalde/Sys/String.h"

namespace Corvalde::URL {
namespace {

constexpr std::size_t kMaxBlockBytes = std::size_t(1) << 20;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The text without surrounding blanks.
void Trim(const char*& begin, const char*& end)
{
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
}

// Digits at p (at least one) into 64 bits; false on overflow.
bool ReadNumber(const char*& p, const char* end, int64_t& out)
{
    if (p >= end || !IsDigit(*p)) return false;
    int64_t value = 0;
    while (p < end && IsDigit(*p)) {
        const int digit = *p - '0';
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        ++p;
    }
    out = value;
    return true;
}

}  // namespace

int32_t ParseStatusLine(const char* data, std::size_t length)
{
    const char* p = data;
    const char* end = data + length;
    if (length < 5 || !String::EqualN(data, "HTTP/", 5)) return -1;
    p += 5;
    while (p < end && !IsBlank(*p)) ++p;
    if (p == data + 5) return -1;
    while (p < end && IsBlank(*p)) ++p;
    if (end - p < 3 || !IsDigit(p[0]) || !IsDigit(p[1]) || !IsDigit(p[2])) return -1;
    if (end - p > 3 && !IsBlank(p[3])) return -1;
    return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
}

bool ParseContentLength(const char* text, int64_t& out)
{
    const char* begin = text;
    const char* end = text + String::Length(text);
    Trim(begin, end);
    if (begin == end) return false;
    for (const char* p = begin; p < end; ++p)
        if (!IsDigit(*p)) return false;
    // Only digits are left, so strtoll stops at the blanks or the end.
    errno = 0;
    const long long value = std::strtoll(begin, nullptr, 10);
    if (errno == ERANGE) return false;
    out = value;
    return true;
}

bool ParseContentRange(const char* text, int64_t& first, int64_t& last, int64_t& total)
{
    const char* p = text;
    const char* end = text + String::Length(text);
    Trim(p, end);
    if (end - p < 5 || !String::EqualNoCaseN(p, "bytes", 5)) return false;
    p += 5;
    if (p >= end || !IsBlank(*p)) return false;
    while (p < end && IsBlank(*p)) ++p;
    int64_t a = 0, b = 0, t = -1;
    if (!ReadNumber(p, end, a) || p >= end || *p++ != '-' || !ReadNumber(p, end, b) || p >= end || *p++ != '/')
        return false;
    if (p < end && *p == '*') {
        ++p;
    } else if (!ReadNumber(p, end, t)) {
        return false;
    }
    if (p != end || b < a || (t >= 0 && t <= b)) return false;
    first = a;
    last = b;
    total = t;
    return true;
}

ResponseReader::Step ResponseReader::AddLine(const char* data, std::size_t length)
{
    if (final_) return Step::kMore;  // trailers
    while (length > 0 && (data[length - 1] == '\n' || data[length - 1] == '\r')) --length;
    const char* end = data + length;

    if (length == 0) {
        if (!inBlock_) return Step::kMore;
        inBlock_ = false;
        const int32_t status = response_.status;
        const bool followed = followRedirects_ && hasLocation_ && status >= 300 && status < 400 && status != 304;
        if ((status >= 100 && status < 200) || followed) return Step::kSkipped;
        final_ = true;
        return Step::kFinal;
    }

    if (length >= 5 && String::EqualN(data, "HTTP/", 5)) {
        const int32_t status = ParseStatusLine(data, length);
        if (status < 0) return Step::kMalformed;
        response_.status = status;
        response_.fields.clear();
        blockBytes_ = 0;
        hasLocation_ = false;
        inBlock_ = true;
        return Step::kMore;
    }
    if (!inBlock_) return Step::kMalformed;
    blockBytes_ += length;
    if (blockBytes_ > kMaxBlockBytes) return Step::kMalformed;

    if (IsBlank(*data)) {
        const char* begin = data;
        Trim(begin, end);
        if (!response_.fields.empty() && begin < end) {
            STL::String& value = response_.fields.back().second;
            if (!value.empty()) value += ' ';
            value.append(begin, end);
        }
        return Step::kMore;
    }
    const char* colon = data;
    while (colon < end && *colon != ':') ++colon;
    if (colon == end) return Step::kMore;  // not a field; libcurl has read it already
    const char* nameBegin = data;
    const char* nameEnd = colon;
    Trim(nameBegin, nameEnd);
    if (nameBegin == nameEnd) return Step::kMore;
    const char* valueBegin = colon + 1;
    const char* valueEnd = end;
    Trim(valueBegin, valueEnd);
    response_.fields.emplace_back(STL::String(nameBegin, nameEnd), STL::String(valueBegin, valueEnd));
    if (String::EqualNoCase(response_.fields.back().first.c_str(), "Location")) hasLocation_ = true;
    return Step::kMore;
}

int32_t ResultForStatus(int32_t status)
{
    switch (status) {
    case 400: return kUrlBadRequest;
    case 403: return kUrlForbidden;
    case 404: return kUrlNotFound;
    case 304: return kUrlNotModified;
    default: return kUrlFailure;
    }
}

bool HandleURLResponse(const URLResponse& response, DownloadCallback* callback)
{
    if (!response.isHttp) {
        callback->OnStatusCode(-1);
        callback->OnComplete(kUrlFailure);
        return false;
    }
    callback->OnStatusCode(response.status);
    if (response.status < 200 || response.status > 299) {
        callback->OnComplete(ResultForStatus(response.status));
        return false;
    }
    callback->OnSuccessStatus();
    if (response.status == 206) {
        for (const auto& [name, value] : response.fields) {
            if (!String::EqualNoCase(name.c_str(), "Content-Range")) continue;
            int64_t first = 0, last = 0, total = 0;
            if (ParseContentRange(value.c_str(), first, last, total)) callback->OnContentRange(first, last, total);
            break;
        }
    }
    for (const auto& [name, value] : response.fields) {
        if (String::EqualNoCase(name.c_str(), "Last-Modified")) {
            callback->OnLastModified(value.c_str());
        } else if (String::EqualNoCase(name.c_str(), "Content-Length")) {
            int64_t length = 0;
            if (ParseContentLength(value.c_str(), length)) callback->OnContentLength(length);
        }
    }
    return true;
}

}  // namespace Corvalde::URL
