// The manifest readers over one buffer, then the link step. The first byte
// picks the reader (item, file, source or transport manifest). Local names
// resolve in a private folder; the first download of each input answers
// with the input itself, later ones fail, so nothing reaches the network.
// The folders that folder lines make go after each input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Corvalde/Sys/Error.h"
#include "Streaming/Manifests.h"

namespace {

namespace Streaming = Corvalde::Streaming;
namespace Manifests = Corvalde::Streaming::Manifests;

std::string input;
int downloads = 0;

bool Download(const std::string&, std::string& body, int32_t& code)
{
    code = 3;
    if (downloads++ > 0) return false;
    body = input;
    code = 0;
    return true;
}

std::string folder;

void RemoveFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

const char* Base()
{
    if (folder.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalde-fuzz-manifest-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) abort();
        folder = pattern;
        atexit(RemoveFolder);
        Manifests::SetManifestDownloaderForTesting(Download);
    }
    return folder.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    Manifests::Container& container = Manifests::Get();
    if (!container.SetBaseDirectory(Base())) abort();
    input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    downloads = 0;
    const char* buffer = input.data();
    const auto length = uint32_t(input.size());
    switch (data[0] % 5) {
    case 0:
        Streaming::ManifestInfo::ReadDirectFileFromBuffer(buffer, length);
        break;
    case 1:
        Streaming::FileManifest::ReadDirectFileFromBuffer(buffer, length);
        break;
    case 2:
        Streaming::SourceManifest::ReadDirectFileFromBuffer(buffer, length);
        break;
    case 3:
        Streaming::Transport::ReadDirectFileFromBuffer(buffer, length);
        break;
    case 4:
        // As a downloaded top-level manifest.
        Manifests::ReadTopLevel("http://127.0.0.1:9/Installer.mfil", Base());
        break;
    }
    container.LinkItems();
    for (const auto& [key, file] : container.files) {
        if (file->localPath.compare(0, container.BaseDirectory().size(), container.BaseDirectory()) != 0) abort();
        container.GetFileURLAt(file->name, 0);
    }
    Manifests::Destroy();
    Corvalde::Error::SetChain(nullptr);
    // Folder lines make folders; each input starts from an empty base.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
