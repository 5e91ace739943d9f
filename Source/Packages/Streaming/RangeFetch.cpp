// Fetching a range by scheme: from a local file, or over HTTP with the
// server's stored form.
//
// 1. Each part's expected size is its own stored length, so a last chunk
//    shorter than the chunk size and chunks larger than a block are taken
//    whole.
// 2. An answer counts only when it is the stored range asked for (see the
//    callback); short, long and shifted answers never reach the caller.
// 3. A digest text must be 32 hexadecimal characters: anything else is a
//    mismatch, not a digest read as zeros.
// 4. A cancelled request stops its transfer and ends its attempts.
// 5. The local fetch opens below the streaming layer, so it can never be
//    answered from the layer's own containers, and only inside the base
//    folder.
#include <cctype>
#include <cstring>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/Thread.h"
#include "Streaming/Manifests.h"
#include "Streaming/Transport.h"

namespace Corvalde::Streaming::Transport {

namespace {

// Length in bytes of the digest text behind each chunk in the server's stored form. MakePartList
// adds it when it turns file offsets into stored offsets and VerifyDigests steps over it again, so
// both must use the same value.
constexpr uint64_t kDigestText = 32;
constexpr uint32_t kLocalOpenMode = 0x1005;

// Reads 32 bytes with no length check, so the caller must know they exist. The bytes stay unsigned
// because isxdigit is undefined for negative values other than EOF.
bool IsHexDigest(const uint8_t* text)
{
    for (uint64_t i = 0; i < kDigestText; ++i)
        if (!std::isxdigit(text[i])) return false;
    return true;
}

// The record is filed under the range fetch module, which is the one ServeRequest searches to hand
// a failed reader its error text and code.
void PushFailure(int32_t code, const std::string& url, const char* reason)
{
    const std::string text = url + " - " + reason;
    Error::Push(uint32_t(code), text.c_str(), Error::kModuleStreamingRangeFetch);
}

// Inside the folder, with no "." or ".." component that could leave it.
bool IsInside(const std::string& path, const std::string& folder)
{
    if (folder.empty() || path.size() <= folder.size() + 1) return false;
    // For the folder "base", "base/a" passes and "based/a" fails, because a slash must follow the
    // prefix. The size test above guarantees that this character exists.
    if (path.compare(0, folder.size(), folder) != 0 || (folder.back() != '/' && path[folder.size()] != '/'))
        return false;
    std::size_t at = folder.size();
    while (at < path.size()) {
        // The min turns a find without a match into the end of the path, so the last component is
        // checked too and the loop ends.
        const std::size_t end = std::min(path.find('/', at + 1), path.size());
        const std::string part = path.substr(at + 1, end - at - 1);
        if (part == "." || part == "..") return false;
        at = end;
    }
    return true;
}

}  // namespace

// Maps a file range to inclusive ranges of the stored form. With digests the range is widened to
// whole chunks, since a digest can be checked only over its full chunk, and skip tells how many
// leading bytes to drop. In a large file with chunk 1000, offset 1500 and length 1000 give a =
// 1000, e = 3000, first = 1032, last = 3095 and skip = 500.
std::vector<PartRange> MakePartList(const std::string& url, const Manifests::TransportItem* transport,
                                    uint64_t fileSize, uint64_t offset, uint32_t length, uint64_t& skip)
{
    std::vector<PartRange> parts;
    skip = 0;
    if (length == 0) return parts;
    if (transport == nullptr || transport->md5Size <= 0) {
        parts.push_back({url, offset, offset + length - 1});
        return parts;
    }
    const uint64_t chunk = uint64_t(transport->md5Size);
    const uint64_t a = offset - offset % chunk;
    const uint64_t e = ((offset + length - 1) / chunk + 1) * chunk;
    // Clips the end to the file, unless the file size is 0. In the example above a file of 2600
    // bytes gives z = 2599 and last = 2695: the short chunk of 600 bytes still brings its digest
    // along.
    const uint64_t z = std::min(e - 1, fileSize == 0 ? e - 1 : fileSize - 1);
    const uint64_t first = a + kDigestText * (a / chunk);
    const uint64_t last = z + kDigestText * (e / chunk);
    skip = offset - a;
    if (transport->splitSize <= 0) {
        parts.push_back({url, first, last});
        return parts;
    }
    const uint64_t split = uint64_t(transport->splitSize);
    // Stored length of one split file, digests included. With chunk 1000 and split 2000 it is
    // 2064, so stored bytes 1032 to 3095 become bytes 1032 to 2063 of file 0 and 0 to 1031 of file
    // 1.
    const uint64_t r = split + kDigestText * (split / chunk);
    for (uint64_t n = first / r; n <= last / r; ++n) {
        const uint64_t from = n == first / r ? first % r : 0;
        const uint64_t to = n == last / r ? last % r : r - 1;
        parts.push_back({url + "." + std::to_string(n), from, to});
    }
    return parts;
}

// Appends the data without its digests to out. A mismatch in a later chunk leaves the earlier ones
// in out, so on failure the caller must discard it.
bool VerifyDigests(const uint8_t* stored, uint64_t size, uint32_t chunk, std::vector<uint8_t>& out)
{
    uint64_t at = 0;
    while (at < size) {
        const uint64_t remaining = size - at;
        if (remaining <= kDigestText) return false;
        // Less than a full chunk with its digest can only be the shorter last chunk: with chunk
        // 1000 and 632 bytes left, 600 are data.
        const uint64_t data = remaining >= chunk + kDigestText ? chunk : remaining - kDigestText;
        const uint8_t* text = stored + at + data;
        if (!IsHexDigest(text)) return false;
        char hex[kDigestText + 1];
        std::memcpy(hex, text, kDigestText);
        hex[kDigestText] = '\0';
        uint8_t expected[Hash::MD5::kDigestSize];
        uint8_t actual[Hash::MD5::kDigestSize];
        ParseDigestHex(expected, hex);
        Hash::MD5::Compute(actual, stored + at, data);
        if (std::memcmp(expected, actual, sizeof actual) != 0) return false;
        out.insert(out.end(), stored + at, stored + at + data);
        at += data + kDigestText;
    }
    return true;
}

bool FetchRange(const RangeFetch& fetch)
{
    if (String::EqualNoCaseN(fetch.url.c_str(), "file://", std::strlen("file://"))) return FetchLocal(fetch);
    if (Manifests::IsURL(fetch.url)) return FetchHttp(fetch);
    return false;
}

// Reads at the plain file offset; the transport's digest and split sizes play no part here.
// Failures return false without pushing an error record.
bool FetchLocal(const RangeFetch& fetch)
{
    const std::string path = fetch.url.substr(std::strlen("file://"));
    if (fetch.lower == nullptr || !IsInside(path, fetch.baseDirectory)) return false;
    File::OperationBlock open{};
    open.code = File::kOpOpen;
    open.path = path.c_str();
    open.mode = kLocalOpenMode;
    if (!File::Dispatch(fetch.lower, &open) || open.handle == nullptr) return false;
    uint32_t count = fetch.length;
    const bool read = File::StackLayer::ReadAt(fetch.lower, open.handle, fetch.buffer, int64_t(fetch.offset), count);
    File::OperationBlock close{};
    close.code = File::kOpClose;
    close.handle = open.handle;
    // Closed before the result is judged, so a failed or short read does not leak the handle.
    File::Dispatch(fetch.lower, &close);
    return read && count == fetch.length;
}

bool FetchHttp(const RangeFetch& fetch)
{
    uint64_t skip = 0;
    const std::vector<PartRange> parts =
        MakePartList(fetch.url, fetch.transport, fetch.fileSize, fetch.offset, fetch.length, skip);
    const bool digests = fetch.transport != nullptr && fetch.transport->md5Size > 0;
    thread_local std::vector<uint8_t> receive;
    thread_local std::vector<uint8_t> verified;
    const HttpSettings& settings = GetHttpSettings();
    TransportHttpCallback callback(0, receive);
    callback.SetExternalStop(fetch.stop);
    callback.SetCookie(settings.cookieName, settings.cookieValue);
    // The attempts count per part, not per fetch, and a retry count of zero or less still gives
    // one.
    const int32_t attempts = std::max(fetch.retryCount, 1);
    uint64_t copied = 0;
    int32_t code = 0;
    const char* reason = "Unknown error";
    auto stopped = [&] { return fetch.stop != nullptr && fetch.stop->load(); };
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const PartRange& part = parts[p];
        const uint64_t expected = part.last - part.first + 1;
        bool done = false;
        for (int32_t attempt = 0; attempt < attempts && !done && !stopped(); ++attempt) {
            callback.Reset(expected);
            callback.SetRange(part.first, part.last);
            if (!URL::DownloadURL(part.url.c_str(), &callback)) {
                Thread::Sleep(10);
                reason = "DownloadURL failed with no error";
                continue;
            }
            // The URL thread notices the stop flag within about a second.
            if (!callback.WaitComplete(callback.GetTimeout() + 5000)) {
                // The transfer is stopped and then waited for again, because the next attempt
                // reuses the same callback and receive buffer.
                callback.Stop();
                callback.WaitComplete();
            }
            code = callback.Code();
            if (!callback.Succeeded() || stopped()) {
                Thread::Sleep(10);
                reason = code == URL::kUrlNotFound ? "DownloadURL failed - File not found" : "DownloadURL failed";
                continue;
            }
            if (!callback.RangeHonoured()) {
                reason = "DownloadURL failed - range not honoured";
                continue;
            }
            if (callback.Received() != expected) {
                reason = "Downloaded smaller than expected";
                continue;
            }
            const std::vector<uint8_t>* data = &receive;
            if (digests) {
                // VerifyDigests appends, so data from an earlier part or failed attempt must go
                // first.
                verified.clear();
                if (!VerifyDigests(receive.data(), receive.size(), uint32_t(fetch.transport->md5Size), verified)) {
                    reason = "MD5 check failed";
                    continue;
                }
                data = &verified;
            }
            // Only the first part starts before the requested byte. In the split example each part
            // yields 1000 bytes: the first gives 500 after the skip, the second is cut to the 500
            // still wanted.
            const uint64_t from = p == 0 ? skip : 0;
            if (data->size() > from) {
                const uint64_t take = std::min<uint64_t>(data->size() - from, fetch.length - copied);
                std::memcpy(fetch.buffer + copied, data->data() + from, take);
                copied += take;
            }
            done = true;
        }
        if (!done) {
            // A stop can end the loop before any attempt has set a reason, or leave one from an
            // earlier attempt.
            if (stopped()) reason = "DownloadURL failed";
            PushFailure(code, fetch.url, reason);
            return false;
        }
    }
    // Catches a range that runs past the file's end: with chunk 1000 and 2600 bytes, offset 2500
    // and length 200 yield just 100 bytes.
    if (copied != fetch.length) {
        PushFailure(code, fetch.url, "Copied smaller than expected");
        return false;
    }
    return true;
}

}  // namespace Corvalde::Streaming::Transport
