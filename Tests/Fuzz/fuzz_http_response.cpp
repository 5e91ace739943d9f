// A server's answer to the downloader's HTTP client, cut into deliveries
// at points taken from the first bytes, fed to the incremental parser the
// way the connection layer does (unconsumed bytes come back in front).
// Redirects and closes go nowhere. Exactly one report per request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Glue/HttpGet.h"

namespace {

namespace DL = Corvalde::Downloader;

int g_reports = 0;

void Report(uint32_t kind, uint32_t status, uint32_t, const uint8_t* data, uint32_t length)
{
    if (kind != DL::kHttpFinished || ++g_reports > 1 || (status != 0 && status < 100) ||
        (data == nullptr && length != 0) || length > DL::kHttpMaxBody)
        std::abort();
}

DL::NetConnHandle NoRedirect(const char*, DL::HttpGetContext&)
{
    return 1;
}

void NoClose(DL::NetConnHandle) {}

}  // namespace

// Byte 0: the number of cuts (0-7); then one byte per cut, the length of
// that delivery less one; the rest is the answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::size_t cuts = std::min<std::size_t>(data[0] % 8, size - 1);
    std::size_t pos = 1 + cuts;
    auto* context = new DL::HttpGetContext;
    context->callback = Report;
    context->redirect = NoRedirect;
    context->close = NoClose;
    std::string pending;
    for (std::size_t i = 0; i <= cuts && pos <= size; ++i) {
        const std::size_t piece = i < cuts ? std::min<std::size_t>(data[1 + i] + 1u, size - pos) : size - pos;
        pending.append(reinterpret_cast<const char*>(data + pos), piece);
        pos += piece;
        uint32_t consumed = 0;
        DL::HttpProcessData(*context, 0, reinterpret_cast<const uint8_t*>(pending.data()), uint32_t(pending.size()),
                            consumed);
        if (consumed > pending.size()) std::abort();
        pending.erase(0, consumed);
    }
    const bool redirected = context->redirected;
    g_reports = 0;
    DL::HttpFinish(context);
    if (g_reports != (redirected ? 0 : 1)) std::abort();
    return 0;
}
