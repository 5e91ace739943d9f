/*
 * Holds the ordered set of status codes behind a session's reports and the stall test, which
 * remembers the last downloaded total and its time in the status record itself.
 */
#include "DownloadStatus.h"

#include <algorithm>

#include "Corvalde/Sys/Time.h"

namespace Corvalde::Downloader {

void ConditionList::Add(uint32_t code)
{
    if (!Contains(code))
        codes_.push_back(code);
}

void ConditionList::Remove(uint32_t code)
{
    const auto found = std::find(codes_.begin(), codes_.end(), code);
    if (found != codes_.end())
        codes_.erase(found);
}

bool ConditionList::Contains(uint32_t code) const
{
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

uint32_t ConditionList::Severity() const
{
    if (codes_.empty())
        return 1;
    // Code 8 (running in the alternative report mode) counts as an error;
    // the owner's reports are built on this table.
    for (const uint32_t code : {8u, 12u, 13u, 17u})
        if (Contains(code))
            return 3;
    return 2;
}

bool IsDownloadStalled(DownloadStatus& status)
{
    return IsDownloadStalled(status, Time::GetSeconds());
}

bool IsDownloadStalled(DownloadStatus& status, uint32_t now)
{
    if (status.downloaded != status.stallDownloaded) {
        status.stallDownloaded = status.downloaded;
        status.stallTime = now;
        return false;
    }
    // Exactly 359 seconds is not yet a stall: with stallTime 1000, a now of 1359 answers false and
    // 1360 true. Unsigned subtraction keeps the difference right if the clock wraps past zero.
    return now - status.stallTime > 359 && status.percent < 100.0f;
}

}  // namespace Corvalde::Downloader
