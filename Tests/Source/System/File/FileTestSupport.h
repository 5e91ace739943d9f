// Small helpers of the file tests: a scratch folder on disk (under the
// working directory, which is in the build tree) and one on tmpfs, and raw
// file access that bypasses the file stack.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Corvalde/Sys/Error.h"

namespace FileTest {

class ScratchFolder {
public:
    explicit ScratchFolder(const char* base = nullptr)
    {
        std::string pattern = std::string(base != nullptr ? base : std::filesystem::current_path().c_str()) +
                              "/corvalde-file-XXXXXX";
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~ScratchFolder()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteRaw(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadRaw(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::size_t EntryCount(const std::string& folder)
{
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

inline bool SameFileSystem(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The newest error record's text, or "" when the chain is empty.
inline std::string NewestErrorText()
{
    const Corvalde::Error::Record* r = Corvalde::Error::GetChain();
    return r != nullptr && r->text != nullptr ? r->text : "";
}

}  // namespace FileTest
