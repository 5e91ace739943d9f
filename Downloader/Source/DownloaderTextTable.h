// The downloader's user-interface texts: one map per locale column, the
// current column the first (English, locale code enUS). Built on first use
// and read-only afterwards.
#pragma once

#include <array>
#include <map>
#include <string>

namespace Corvalde::Downloader {

class DownloaderTextTable {
public:
    static constexpr std::size_t kColumnCount = 15;

    static const DownloaderTextTable& Get();

    // The current column's text for key, or "{key}" when it has none.
    std::string Lookup(const std::string& key) const;
    const char* GetLocaleCode() const { return "enUS"; }

private:
    DownloaderTextTable();
    std::array<std::map<std::string, std::string>, kColumnCount> columns_;
    std::size_t current_ = 0;
};

}  // namespace Corvalde::Downloader
