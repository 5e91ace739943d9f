// Shared helpers of the IO stack tests: a scratch folder that goes away
// with the test, and the count of open descriptors.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace QuarryTest {

// A folder with a name of its own under the system's temporary directory. The constructor creates
// it and the destructor removes it with all its contents, so a handle to a file inside should be
// closed before this object dies.
class ScratchFolder {
public:
    ScratchFolder()
    {
        // The process id keeps test programs that run side by side apart, and the counter does the
        // same for folders within one process, even when threads create them together.
        static std::atomic<uint32_t> serial{0};
        path_ = std::filesystem::temp_directory_path() /
                ("quarry-io-" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1)));
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder()
    {
        // The overload with an error code does not throw on a file system error. An exception that
        // left a destructor would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // With a copy, the first of the two to die would delete the folder under the other.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The count includes "." and ".." and the descriptor that opendir itself holds, so it is of use
// for comparing two calls, not as an exact number. It is 0 when the directory cannot be opened.
inline uint32_t CountOpenDescriptors()
{
    uint32_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// Deterministic bytes for a seed.
inline std::vector<unsigned char> Pattern(std::size_t size, uint32_t seed)
{
    std::vector<unsigned char> bytes(size);
    // The steps below turn a state of 0 into 0 again. The + 1 makes seed 0 start from 1 instead of
    // giving nothing but zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return bytes;
}

}  // namespace QuarryTest
