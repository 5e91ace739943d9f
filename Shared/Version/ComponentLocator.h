// Locators: each knows one way to find one place on disk (usually a path
// below a product's recorded install folder) and how to read the component
// descriptions stored there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Version/ComponentCode.h"
#include "Version/RegistryPath.h"

namespace Corvalde::Version {

// One installed component as its description gives it. Also known as
// InstalledComponent {code = product, platform = name, build = version}.
struct Component {
    ComponentCode product;
    ComponentCode name;
    std::string path;     // the located place the description came from
    std::string version;  // four-part text or a build number
};

// What a locator's place holds (its kind).
enum DecodeKind : int32_t {
    kDecodeInvalid = 0,
    kDecodeNone = 1,
    kDecodeFile2 = 2,
    kDecodeFile3 = 3,
    kDecodeBundleXML = 4,
    kDecodeInfoPlist = 5,
    kDecodeArchiveXML = 6,
    kDecodeFile7 = 7,
    kDecodeBundleXML8 = 8,
    kDecodeExecutable = 9,
    kDecodeBinary = 10,
};

class ComponentLocator {
public:
    ComponentLocator(int32_t kind, uint32_t flags) : kind(kind), flags(flags) {}
    ComponentLocator(const ComponentLocator&) = default;
    ComponentLocator& operator=(const ComponentLocator&) = default;

    // The base knows no place: a failed assertion, false.
    virtual bool Locate(std::string& out) const;
    virtual ~ComponentLocator() = default;
    virtual std::unique_ptr<ComponentLocator> Clone() const;
    virtual bool IsValid() const { return kind != kDecodeNone; }
    // Locates the place and reads every description it holds into out
    // (cleared first). False when nothing was located or read.
    virtual bool DecodeVersion(std::vector<Component>& out) const;

    int32_t kind;
    uint32_t flags;
};

// A place below the install folder that a settings value records, tried in
// the locator's root and then in a second root; without either, below the
// fallback base, or below the working directory when that is empty.
class RegistryPathLocator : public ComponentLocator {
public:
    RegistryPathLocator(const RegistryPath& registryPath, const std::string& relativePath, int32_t kind,
                        uint32_t flags = 0);
    RegistryPathLocator(const RegistryPath& registryPath, int32_t secondRoot, const std::string& relativePath,
                        int32_t kind, uint32_t flags = 0);
    RegistryPathLocator(const RegistryPathLocator&) = default;

    bool Locate(std::string& out) const override;
    std::unique_ptr<ComponentLocator> Clone() const override;

    RegistryPath registryPath;
    int32_t secondRoot;
    std::string relativePath;  // or archive#inner, the archive part relative
    std::string fallbackBase;
};

// Splits "archive#inner" at its first "#" (later ones stay in inner);
// without "#" inner is empty. False, both empty, for an empty text.
bool SplitLocatorPath(const std::string& text, std::string& archive, std::string& inner);

}  // namespace Corvalde::Version
