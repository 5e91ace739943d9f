// Sends the downloader log into a folder of the test's own while it lives,
// so that no log line lands in the working directory.
#pragma once

#include <string>

#include "DownloaderLog.h"

namespace Corvalde::Downloader::Testing {

class LogFolderScope {
public:
    explicit LogFolderScope(const std::string& folder)
        : previous_(DownloaderLogConfig::Get().GetFolder()), wasEnabled_(DownloaderLogConfig::Get().IsEnabled())
    {
        DownloaderLogConfig::Get().SetFolder(folder.empty() || folder.back() == '/' ? folder : folder + "/");
        DownloaderLogConfig::Get().SetEnabled(true);
    }
    ~LogFolderScope()
    {
        DownloaderLogConfig::Get().SetFolder(previous_);
        DownloaderLogConfig::Get().SetEnabled(wasEnabled_);
    }
    LogFolderScope(const LogFolderScope&) = delete;
    LogFolderScope& operator=(const LogFolderScope&) = delete;

private:
    std::string previous_;
    bool wasEnabled_;
};

}  // namespace Corvalde::Downloader::Testing
