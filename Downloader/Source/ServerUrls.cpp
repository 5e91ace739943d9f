// Expansion of direct-download server texts: "http://10.0.0.[1-3,7]/dl"
// names four servers. The texts come from metainfo files and tracker
// answers, so one text yields at most kMaxServerUrls URLs however wide its
// ranges are.
#include <cstdlib>
#include <string>
#include <vector>

#include "DownloaderLog.h"
#include "DownloaderUtil.h"
#include "MetaInfo.h"

namespace Corvalde::Downloader {

namespace {

// An array rather than a pointer, so that sizeof counts its characters; the length below is 7,
// without the terminator.
constexpr const char kScheme[] = "http://";
constexpr std::size_t kSchemeLength = sizeof kScheme - 1;

// The leading decimal number of text, as a signed 32-bit value (0 when
// there is none).
int32_t LeadingNumber(const std::string& text)
{
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoull(text.c_str(), nullptr, 10) & 0xFFFFFFFFu));
}

// Accepts only pieces where the bracket directly follows digits and dots after the scheme, and
// where a slash comes after the closing bracket. The three positions are meaningful only when the
// result is true.
bool IsExpandable(const std::string& piece, std::size_t& open, std::size_t& close, std::size_t& slash)
{
    if (piece.compare(0, kSchemeLength, kScheme) != 0) return false;
    open = piece.find_first_not_of("0123456789.", kSchemeLength);
    if (open == std::string::npos || piece[open] != '[') return false;
    close = piece.find(']', open);
    if (close == std::string::npos) return false;
    slash = piece.find('/', close);
    return slash != std::string::npos;
}

}  // namespace

std::vector<std::string> ExpandServerUrls(const std::string& text)
{
    std::vector<std::string> urls;
    bool capped = false;
    auto emit = [&](std::string url) {
        // The flag is raised only by a URL that no longer fits, so a list of exactly
        // kMaxServerUrls is complete and logs nothing.
        if (urls.size() < kMaxServerUrls)
            urls.push_back(std::move(url));
        else
            capped = true;
        return !capped;
    };
    for (const std::string& piece : SplitText(text, '|')) {
        std::size_t open = 0, close = 0, slash = 0;
        if (!IsExpandable(piece, open, close, slash)) {
            if (!emit(piece)) break;
            continue;
        }
        const std::string prefix = piece.substr(0, open);
        const std::string suffix = piece.substr(slash);
        for (const std::string& part : SplitText(piece.substr(open + 1, close - open - 1), ',')) {
            const std::vector<std::string> bounds = SplitText(part, '-');
            const bool range = bounds.size() == 2 && !bounds[0].empty() && !bounds[1].empty() &&
                               bounds[0].find_first_not_of("0123456789") == std::string::npos &&
                               bounds[1].find_first_not_of("0123456789") == std::string::npos;
            // Without two all-digit bounds the part counts as one number, and text without a
            // leading number gives 0.
            const int64_t first = LeadingNumber(bounds.empty() ? part : bounds[0]);
            const int64_t last = range ? LeadingNumber(bounds[1]) : first;
            // The 64-bit counter can step past the largest 32-bit bound without overflow. A
            // reversed range such as "7-3" yields nothing, and testing capped here ends a wide
            // range at the first dropped URL.
            for (int64_t number = first; number <= last && !capped; ++number)
                emit(prefix + std::to_string(number) + suffix);
            if (capped) break;
        }
        if (capped) break;
    }
    if (capped) {
        DownloaderLog log;
        log.Open(nullptr, "metainfolog.log");
        log.Write("Server list " + text.substr(0, 200) + " names more than " + std::to_string(kMaxServerUrls) +
                  " URLs; the rest are dropped");
    }
    return urls;
}

}  // namespace Corvalde::Downloader
