/*
 * Decides by its scheme whether a link may be opened and hands it to the desktop's xdg-open as a
 * child process. OpenUrl applies the check first, then the test log, and only then looks for the
 * program and starts it, so a refused link never reaches the log file. A detached thread waits for
 * the child, which lets the caller go on at once.
 */
#include "UrlOpener.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Spawn.h"

namespace Corvalde::Platform {

namespace {
// The first executable xdg-open along PATH; empty when there is none.
std::string FindOpener() {
    const char* path = std::getenv("PATH");
    std::string list = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string folder = list.substr(start, end - start);
        // Empty and relative entries of PATH are skipped, since their meaning would depend on the
        // current folder.
        if (!folder.empty() && folder[0] == '/') {
            std::string candidate = folder + "/xdg-open";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::string();
}
}  // namespace

bool IsOpenableUrl(const std::string& url, const std::string& ownFileUrl) {
    if (url.empty()) return false;
    // The caller's own URL must match character for character; the same file with a fragment added
    // is refused.
    if (!ownFileUrl.empty() && url == ownFileUrl) return true;
    std::size_t colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme;
    // Schemes do not depend on case, so "HTTPS" is compared as "https". The cast to unsigned char
    // is needed because tolower is undefined for negative values.
    for (std::size_t i = 0; i < colon; ++i) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
    const std::string rest = url.substr(colon + 1);
    if (scheme == "mailto") return !rest.empty();
    if (scheme == "http" || scheme == "https" || scheme == "ftp") return rest.size() > 2 && rest.compare(0, 2, "//") == 0;
    return false;
}

bool OpenUrl(const std::string& url, const std::string& ownFileUrl) {
    if (!IsOpenableUrl(url, ownFileUrl)) {
        std::fprintf(stderr, "Not opening a link of this kind: %s\n", url.c_str());
        return false;
    }
    if (const char* log = std::getenv("CORVALDE_TEST_OPEN_URL_LOG"); log && *log) {
        std::FILE* file = std::fopen(log, "a");
        if (!file) return false;
        std::fprintf(file, "%s\n", url.c_str());
        std::fclose(file);
        return true;
    }
    int32_t pid = 0;
    int error = 0;
    // The URL is one argument and never a shell word.
    std::string opener = FindOpener();
    if (opener.empty()) {
        std::fprintf(stderr, "No xdg-open to open %s\n", url.c_str());
        return false;
    }
    if (!Spawn(opener, {"xdg-open", url}, pid, error)) return false;
    // Reaps the browser's starter without holding up the caller.
    std::thread([pid] { WaitForExit(pid, true); }).detach();
    return true;
}

}  // namespace Corvalde::Platform
