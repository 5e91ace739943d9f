/*
 * Builds a log file's path from the shared configuration and passes lines to the core log.
 * DownloaderLogConfig keeps the switches, the base folder and the table of sub-folders behind one
 * mutex. DownloaderLog::Open reads them once and fixes path_; Write and WriteLevel use that path
 * but check the enabled switch again for each line. A log must therefore be opened before it
 * writes, and an empty path_ means silence.
 */
#include "DownloaderLog.h"

#include <map>
#include <mutex>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Downloader {

// The mutex guards the other fields. It is not recursive, so code that holds it must not call
// another DownloaderLogConfig method.
struct DownloaderLogConfig::Impl {
    mutable std::mutex mutex;
    uint32_t level = 0;
    bool enabled = true;
    std::string folder;
    // Keyed by the asked path; both key and value end in "/".
    std::map<std::string, std::string> uniqueFolders;
};

namespace {

// Suffix 0 is the bare name, so 999 names are tried; when all exist, the one ending in "-998" is
// handed out.
constexpr int kMaximumSuffix = 998;
constexpr std::size_t kPathSize = 4096;

// "%" in the last component of a core log template becomes "%%"; the
// folders before it are taken literally.
std::string EscapeFileNamePart(const std::string& path)
{
    // "Logs/50%/a%b.txt" becomes "Logs/50%/a%%b.txt": only what follows the last slash is doubled.
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string out = path.substr(0, start);
    for (std::size_t i = start; i < path.size(); ++i) {
        if (path[i] == '%') out.push_back('%');
        out.push_back(path[i]);
    }
    return out;
}

// The core expands file names, so a dummy name is appended and cut off again. A failed expansion
// counts as "does not exist", which makes the caller take that candidate.
bool FolderExists(const std::string& candidate)
{
    char expanded[kPathSize];
    const std::string probe = candidate + "dummy.txt";
    if (!Log::ExpandFileName(0, probe.c_str(), expanded, sizeof expanded, false)) return false;
    std::string folder(expanded);
    const std::size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos) folder.erase(slash);
    return File::IsDirectory(folder.c_str());
}

}  // namespace

DownloaderLogConfig::DownloaderLogConfig() : impl_(new Impl) {}

DownloaderLogConfig& DownloaderLogConfig::Get()
{
    static Thread::OnceFlag once{};
    static DownloaderLogConfig* config = nullptr;
    // Never destroyed: logs may be written from static destructors.
    Thread::CallOnce(&once, [](void*) { config = new DownloaderLogConfig; });
    return *config;
}

bool DownloaderLogConfig::SetLevel(uint32_t level)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->level = level;
    return true;
}

uint32_t DownloaderLogConfig::GetLevel() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->level;
}

bool DownloaderLogConfig::SetEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->enabled = enabled;
    return true;
}

bool DownloaderLogConfig::IsEnabled() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->enabled;
}

bool DownloaderLogConfig::SetFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->folder = folder;
    return true;
}

std::string DownloaderLogConfig::GetFolder() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->folder;
}

std::string DownloaderLogConfig::MakeUniqueFolder(const std::string& asked)
{
    // Held through the search, so two threads that ask for the same folder get the same answer.
    // Without the table, a later call would pass over the folder once it exists on disk.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->uniqueFolders.find(asked);
    if (found != impl_->uniqueFolders.end()) return found->second;
    // Drops the final "/" unchecked, so that "Logs/run/" can become "Logs/run-1/".
    const std::string stem = asked.empty() ? asked : asked.substr(0, asked.size() - 1);
    std::string candidate;
    for (int n = 0; n <= kMaximumSuffix; ++n) {
        candidate = stem;
        if (n > 0) candidate += "-" + std::to_string(n);
        candidate += "/";
        if (!FolderExists(candidate)) break;
    }
    impl_->uniqueFolders[asked] = candidate;
    return candidate;
}

void DownloaderLogConfig::ResetForTesting()
{
    // Level, switch and base folder keep their values.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->uniqueFolders.clear();
}

void DownloaderLog::Open(const char* subFolder, const char* fileName)
{
    DownloaderLogConfig& config = DownloaderLogConfig::Get();
    // Cleared first, so reopening while logging is off leaves the log silent, even if logging is
    // switched on later.
    path_.clear();
    if (!config.IsEnabled() || fileName == nullptr) return;
    const std::string folder = config.GetFolder();
    // Plain concatenation: the base folder must bring its own trailing "/".
    std::string path = folder;
    if (subFolder != nullptr && subFolder[0] != '\0')
        path = config.MakeUniqueFolder(folder + subFolder + "/");
    path_ = EscapeFileNamePart(path + fileName);
}

void DownloaderLog::Write(const char* text) const
{
    if (text == nullptr || path_.empty() || !DownloaderLogConfig::Get().IsEnabled()) return;
    // The path is a template, but the text goes through "%s", so a "%" in it is printed as it
    // stands.
    Log::Printf(0, path_.c_str(), "%s\n", text);
    Log::Flush(0);
}

void DownloaderLog::WriteLevel(uint32_t level, const char* text) const
{
    if (text == nullptr || path_.empty()) return;
    DownloaderLogConfig& config = DownloaderLogConfig::Get();
    // With a configured level of 2, levels 0 to 2 are written and 3 is dropped.
    if (!config.IsEnabled() || level > config.GetLevel()) return;
    Log::Printf(0, path_.c_str(), "%s (L:%d)\n", text, static_cast<int>(level));
    Log::Flush(0);
}

void WriteDownloaderLine(const char* fileName, std::string line)
{
    // Write adds one line feed back, so "a\n\n" ends as a single line.
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    DownloaderLog log;
    log.Open(nullptr, fileName);
    log.Write(line);
}

}  // namespace Corvalde::Downloader
