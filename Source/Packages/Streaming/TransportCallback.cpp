// The range download's callback and the settings every range download
// shares.
//
// 1. The callback keeps at most the expected bytes; more stops the
//    transfer, and for a whole-resource answer means the body was not the
//    range asked for.
// 2. It is asynchronous: the URL thread calls it, the fetching thread waits
//    on its event. Nothing is touched after OnComplete has signalled.
#include <mutex>

#include "Streaming/Transport.h"

namespace Corvalde::Streaming::Transport {

namespace {

std::mutex settingsMutex;

HttpSettings& Settings()
{
    static HttpSettings settings;
    return settings;
}

}  // namespace

const HttpSettings& GetHttpSettings()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return Settings();
}

void SetRangeTimeoutForTesting(uint32_t milliseconds)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    Settings().timeout = milliseconds;
}

TransportHttpCallback::TransportHttpCallback(uint64_t expected, std::vector<uint8_t>& buffer)
    : buffer_(buffer), expected_(expected), timeout_(GetHttpSettings().timeout)
{
    buffer_.clear();
    buffer_.reserve(expected);
    event_.Create();
}

TransportHttpCallback::~TransportHttpCallback() { event_.Destroy(); }

void TransportHttpCallback::Reset(uint64_t expected)
{
    expected_ = expected;
    buffer_.clear();
    buffer_.reserve(expected);
    received_ = 0;
    stop_.store(false);
    code_ = 0;
    success_ = false;
    overflow_ = false;
    status_ = 0;
    contentLength_ = -1;
    haveContentRange_ = false;
    rangeFirst_ = rangeLast_ = -1;
}

bool TransportHttpCallback::IsCancelled()
{
    return stop_.load() || (external_ != nullptr && external_->load());
}

bool TransportHttpCallback::IsSynchronous() { return GetHttpSettings().synchronous; }

URL::CookiePair TransportHttpCallback::GetCookie()
{
    if (cookieName_.empty() || cookieValue_.empty()) return {nullptr, nullptr};
    return {cookieName_.c_str(), cookieValue_.c_str()};
}

bool TransportHttpCallback::OnData(const void* bytes, uint32_t length)
{
    if (received_ >= expected_) stop_.store(true);
    if (length < 1) return true;
    const uint64_t copy = std::min<uint64_t>(length, expected_ - std::min(received_, expected_));
    const auto* from = static_cast<const uint8_t*>(bytes);
    buffer_.insert(buffer_.end(), from, from + copy);
    received_ += copy;
    if (copy < length) {
        overflow_ = true;
        stop_.store(true);
    }
    return true;
}

void TransportHttpCallback::OnComplete(int32_t result)
{
    code_ = result;
    success_ = result == URL::kUrlDone || result == URL::kUrlCancelled;
    event_.Signal();
}

void TransportHttpCallback::OnContentRange(int64_t first, int64_t last, int64_t total)
{
    (void)total;
    haveContentRange_ = true;
    rangeFirst_ = first;
    rangeLast_ = last;
}

void TransportHttpCallback::SetRange(uint64_t first, uint64_t last)
{
    first_ = first;
    last_ = last;
}

void TransportHttpCallback::SetCookie(const std::string& name, const std::string& value)
{
    cookieName_ = name;
    cookieValue_ = value;
}

bool TransportHttpCallback::WaitComplete(uint32_t milliseconds) { return event_.WaitTimeout(milliseconds) != nullptr; }

void TransportHttpCallback::WaitComplete() { event_.Wait(); }

bool TransportHttpCallback::RangeHonoured() const
{
    if (status_ == 206)
        return haveContentRange_ && rangeFirst_ == int64_t(first_) && rangeLast_ == int64_t(last_);
    // A server that ignores Range: good only when the whole resource is the
    // range.
    if (status_ == 200)
        return first_ == 0 && !overflow_ && received_ == last_ + 1 &&
               (contentLength_ < 0 || uint64_t(contentLength_) == last_ + 1);
    return false;
}

}  // namespace Corvalde::Streaming::Transport
