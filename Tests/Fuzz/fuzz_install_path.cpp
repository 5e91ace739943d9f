// An earlier installation's folder from the settings store: the first line
// of the input is the key text that is split into key and value name, the
// rest is stored as both a raw-data value (an alias record) and a string
// value, and read back as an install path. The result is empty or ends in
// "\", and never longer than a path may be.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "App/InstallLocations.h"
#include "QRegCompat/QRegCompat.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The store's files would go to a private folder; nothing is flushed.
    char folder[] = "/tmp/fuzz_install_path.XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    setenv("XDG_CONFIG_HOME", folder, 1);
    setenv("CORVALDE_SHARED_DIR", folder, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace Installer = Corvalde::Installer;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\n');
    const std::string text = input.substr(0, std::min(end, input.size()));
    const std::string value = end == std::string::npos ? std::string() : input.substr(end + 1);
    const auto [key, name] = Installer::SplitKeyAndValueName(text.c_str());
    if (key.size() + name.size() > text.size()) std::abort();
    QRegSaveData("Fuzz Product", "Alias", 0, value.data(), static_cast<uint32_t>(value.size()));
    QRegSaveString("Fuzz Product", "InstallPath", 0, value.c_str());
    for (const char* valueName : {"Alias", "InstallPath"}) {
        const Corvalde::STL::String path = Installer::ReadInstallPathValue("Fuzz Product", valueName, 0);
        if (!path.empty() && path.back() != '\\') std::abort();
        if (path.size() > 4096) std::abort();
    }
    QRegDeleteKey("Fuzz Product", 0);
    return 0;
}
