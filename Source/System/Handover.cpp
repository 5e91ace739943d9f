// The argument hand-over file, for systems that cannot pass launch
// arguments directly (on Linux only when tests force that path).
//
// 1. The file lives in the private per-user temporary folder, named after
//    the launcher's pid, never in a folder that others can write.
// 2. The launcher rewrites it whole from its dictionary (bundle path ->
//    argument text): a new file opened with O_CREAT|O_EXCL|O_NOFOLLOW, then
//    renamed into place, so readers see the old file or the new one.
// 3. The reader takes only a regular file, opened without following links,
//    owned by the effective user and writable by nobody else; any other
//    file hands over nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Time.h"
#include "Platform/PropertyList.h"

namespace Corvalde::Process {
namespace {

constexpr std::size_t kMaximumFileSize = 1u << 20;

struct Launcher {
    Thread::Mutex mutex;
    Platform::StringDictionary arguments;
};

// Kept for the life of the process: launches may run until exit.
Launcher& TheLauncher()
{
    static Launcher* launcher = new Launcher;
    return *launcher;
}

bool WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteFile(const Platform::StringDictionary& arguments)
{
    STL::String path;
    std::string xml;
    if (!GetHandoverPath(static_cast<int32_t>(getpid()), path) || !Platform::WriteXmlStringDictionary(arguments, xml))
        return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.temp",
                      static_cast<unsigned>(Time::GetNanoseconds() ^ static_cast<uint64_t>(attempt) << 24));
        const STL::String temporary = path + suffix;
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        bool ok = WriteAll(fd, xml);
        ok = close(fd) == 0 && ok;
        if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
        unlink(temporary.c_str());
        return false;
    }
    return false;
}

bool ReadTrustedFile(const STL::String& path, std::string& out)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && static_cast<uint64_t>(st.st_size) <= kMaximumFileSize;
    if (trusted) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
    }
    close(fd);
    return trusted;
}

}  // namespace

bool GetHandoverPath(int32_t launcherPid, STL::String& out)
{
    char folder[1024];
    if (!File::GetTemporaryItemsFolder(folder, sizeof folder)) return false;
    char name[64];
    std::snprintf(name, sizeof name, "com.corvalde.core.arguments-%08X%08X.plist", 0u,
                  static_cast<unsigned>(launcherPid));
    out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return true;
}

bool SetHandoverArguments(const char* bundleKey, const char* text)
{
    if (bundleKey == nullptr) return false;
    Launcher& launcher = TheLauncher();
    launcher.mutex.Lock();
    bool ok = true;
    if (text != nullptr && text[0] != '\0') {
        launcher.arguments[bundleKey] = text;
        ok = WriteFile(launcher.arguments);
    } else if (launcher.arguments.erase(bundleKey) != 0) {
        ok = WriteFile(launcher.arguments);
    }
    launcher.mutex.Unlock();
    return ok;
}

STL::String ReadHandoverText(int32_t launcherPid)
{
    STL::String path;
    std::string data;
    Platform::StringDictionary arguments;
    if (!GetHandoverPath(launcherPid, path) || !ReadTrustedFile(path, data) ||
        !Platform::ParseStringDictionary(data.data(), data.size(), arguments))
        return STL::String();
    char bundle[PATH_MAX];
    if (!GetBundlePath(bundle, sizeof bundle)) return STL::String();
    auto found = arguments.find(bundle);
    if (found == arguments.end()) {
        char* real = realpath(bundle, nullptr);
        if (real != nullptr) {
            found = arguments.find(real);
            std::free(real);
        }
    }
    return found == arguments.end() ? STL::String() : STL::String(found->second.c_str(), found->second.size());
}

}  // namespace Corvalde::Process
