// What the engine asks of patch planning: the version of an application
// bundle. Patch planning installs its implementation at start-up; until
// then no bundle has a version.
#pragma once

#include <cstdint>

namespace Corvalde::Installer {

namespace Version {

// Four parts, major first; -1 in every part means no version.
struct VersionNumber {
    int32_t parts[4] = {-1, -1, -1, -1};

    void SetInvalid();
};

// Reads the bundle's version from its property list; false, with version
// left as it was, when there is none.
bool ReadBundleVersion(const char* bundlePath, VersionNumber& version);

}  // namespace Version

class PatchServices {
public:
    virtual ~PatchServices() = default;
    virtual bool ReadBundleVersion(const char* bundlePath, Version::VersionNumber& version) = 0;
};

// No bundle has a version.
class StandInPatchServices : public PatchServices {
public:
    bool ReadBundleVersion(const char* bundlePath, Version::VersionNumber& version) override;
};

// Installs services (which must outlive their installation) and returns the
// previous ones. Null restores the stand-in.
PatchServices* SetPatchServices(PatchServices* services);
PatchServices& GetPatchServices();

}  // namespace Corvalde::Installer
