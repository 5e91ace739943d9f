// A metainfo file from outside: the reader fills the record or refuses it,
// and every server text it kept expands within the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DownloaderLog.h"
#include "MetaInfo.h"

using namespace Corvalde::Downloader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Refusals are logged; the fuzzer does not need the files.
    static const bool quiet = DownloaderLogConfig::Get().SetEnabled(false);
    (void)quiet;
    MetaInfo info;
    if (!ParseMetaInfo(data, size, info)) return 0;
    for (const ServerEntry& server : info.servers)
        if (ExpandServerUrls(server.url).size() > kMaxServerUrls) std::abort();
    if (ExpandServerUrls(info.directDownload).size() > kMaxServerUrls) std::abort();
    for (const MetaInfo::FileEntry& file : info.files) {
        const std::string wrapped = "/" + file.path + "/";
        if (file.length < 0 || file.path.empty() || file.path[0] == '/' || wrapped.find("/../") != std::string::npos)
            std::abort();
    }
    return 0;
}
