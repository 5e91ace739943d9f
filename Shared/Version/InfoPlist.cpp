/*
 * Turns the two version strings of a bundle's property list into four numbers. The path is copied
 * into a bounded buffer, both strings are looked up, and one decoder chooses between them. The
 * entry points differ mainly in what the caller's value holds after a failure.
 */
#include "Version/InfoPlist.h"

#include "Corvalde/Sys/String.h"
#include "Platform/PropertyList.h"

namespace Corvalde::Version {
namespace {

constexpr std::size_t kPathSize = 1024;

}  // namespace

bool DecodeInfoPlistVersion(const std::string* fileVersion, const std::string* bundleVersion, VersionNumber& out)
{
    out.Clear(0);
    if (fileVersion != nullptr) {
        int32_t parts[4] = {};
        // The scan goes into a scratch array so that a short value leaves no trace: "1.2" gives 2
        // instead of 4, and out is still all zeros when the bundle version is scanned.
        if (ScanVersionParts(*fileVersion, parts, 4) == 4) {
            for (int32_t i = 0; i < 4; ++i) out.parts[i] = parts[i];
            return true;
        }
    }
    if (bundleVersion == nullptr) return false;
    return ScanVersionParts(*bundleVersion, out.parts, 4) >= 1;
}

bool ReadInfoPlistVersion(const std::string& bundlePath, VersionNumber& out)
{
    out.Clear(0);
    // Installer paths may use "\"; one that does not fit is refused, never cut.
    if (bundlePath.size() >= kPathSize) return false;
    // The size check above leaves room for the terminator, so at most 1023 characters reach this
    // buffer.
    char path[kPathSize];
    String::CopyPath(bundlePath.c_str(), path, sizeof path);
    const std::string plist = std::string(path) + "/Contents/Info.plist";
    std::string fileVersion;
    std::string bundleVersion;
    const bool hasFileVersion = Platform::ReadStringValue(plist, "CorvaldeFileVersion", fileVersion);
    const bool hasBundleVersion = Platform::ReadStringValue(plist, "CFBundleVersion", bundleVersion);
    return DecodeInfoPlistVersion(hasFileVersion ? &fileVersion : nullptr,
                                  hasBundleVersion ? &bundleVersion : nullptr, out);
}

bool ReadBundleVersion(const char* path, VersionNumber& version)
{
    if (path == nullptr || path[0] == '\0') return false;
    // A copy is needed because ReadInfoPlistVersion clears its target before it knows whether
    // anything can be read.
    VersionNumber read(version);
    if (!ReadInfoPlistVersion(path, read)) return false;
    version = read;
    return true;
}

bool ReadBundleVersionAt(const std::string& path, VersionNumber& version)
{
    return ReadBundleVersion(path.c_str(), version);
}

bool ReadFileVersion(const char* path, VersionNumber* out)
{
    VersionNumber version;
    version.SetInvalid();
    if (!ReadBundleVersion(path, version)) return false;
    if (out != nullptr) *out = version;
    return true;
}

bool ReadProductVersion(const char* path, VersionNumber& out)
{
    if (path == nullptr || path[0] == '\0') return false;
    return ReadInfoPlistVersion(path, out);
}

}  // namespace Corvalde::Version
