// Gantry::TextFetcher: collects the body as text; a 204 answer means no
// text, whatever the server sent behind it.
#include "URL/TextFetcher.h"

namespace Corvalde::Gantry {

void TextFetcher::OnStatusCode(int32_t code)
{
    status = code;
}

bool TextFetcher::IsSynchronous()
{
    return true;
}

bool TextFetcher::OnData(const void* bytes, uint32_t length)
{
    if (bytes != nullptr && length >= 1) text.append(static_cast<const char*>(bytes), length);
    return true;
}

void TextFetcher::OnComplete(int32_t result)
{
    if (result == URL::kUrlDone && status == 204) text.clear();
    if (event != nullptr) event->Signal();
}

}  // namespace Corvalde::Gantry
