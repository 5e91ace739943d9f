/*
 * Turns a recorded install folder and a relative path into the place a locator stands for, and
 * splits the "archive#inner" form of such a path. RegistryPathLocator tries its sources in a fixed
 * order and joins the relative path below the first one that answers. The result of Locate is what
 * DecodeVersion then reads.
 */
#include "Version/ComponentLocator.h"

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Path.h"

namespace Corvalde::Version {
namespace {

// JoinPath's room, as the install-folder paths of the store allow.
constexpr std::size_t kJoinedSize = 1025;
constexpr uint32_t kWorkingDirectorySize = 1024;

bool JoinBelow(const std::string& folder, const std::string& relative, std::string& out)
{
    char joined[kJoinedSize];
    if (File::JoinPath(joined, sizeof joined, folder.c_str(), relative.c_str()) == nullptr) joined[0] = '\0';
    out = joined;
    return !out.empty();
}

}  // namespace

bool ComponentLocator::Locate(std::string& out) const
{
    CORVALDE_ASSERT(false);
    out.clear();
    return false;
}

// A derived locator must override this, or its copies become plain base objects whose Locate
// fails.
std::unique_ptr<ComponentLocator> ComponentLocator::Clone() const
{
    return std::make_unique<ComponentLocator>(kind, flags);
}

// Passing kNoRoot as the second root makes Locate skip the second lookup.
RegistryPathLocator::RegistryPathLocator(const RegistryPath& registryPath, const std::string& relativePath,
                                         int32_t kind, uint32_t flags)
    : RegistryPathLocator(registryPath, RegistryPath::kNoRoot, relativePath, kind, flags)
{
}

RegistryPathLocator::RegistryPathLocator(const RegistryPath& registryPath, int32_t secondRoot,
                                         const std::string& relativePath, int32_t kind, uint32_t flags)
    : ComponentLocator(kind, flags), registryPath(registryPath), secondRoot(secondRoot), relativePath(relativePath)
{
}

bool RegistryPathLocator::Locate(std::string& out) const
{
    out.clear();
    std::string folder;
    // The first folder read settles the result: if the join then fails, Locate returns false
    // without trying the second root.
    if (registryPath.Read(folder)) return JoinBelow(folder, relativePath, out);
    // Only values below kNoRoot count as roots. The second lookup uses the same key and value name
    // and differs in the root alone.
    if (secondRoot < RegistryPath::kNoRoot) {
        const RegistryPath second(secondRoot, registryPath.key, registryPath.valueName);
        if (second.Read(folder)) return JoinBelow(folder, relativePath, out);
    }
    // No install folder is no error: the place is looked for here, and
    // reading it simply finds nothing.
    if (!fallbackBase.empty()) return JoinBelow(fallbackBase, relativePath, out);
    char here[kWorkingDirectorySize];
    if (!File::GetWorkingDirectory(here, sizeof here)) return false;
    return JoinBelow(here, relativePath, out);
}

std::unique_ptr<ComponentLocator> RegistryPathLocator::Clone() const
{
    return std::make_unique<RegistryPathLocator>(*this);
}

bool SplitLocatorPath(const std::string& text, std::string& archive, std::string& inner)
{
    archive.clear();
    inner.clear();
    if (text.empty()) return false;
    const std::size_t hash = text.find('#');
    if (hash == std::string::npos) {
        archive = text;
        return true;
    }
    // "a#b#c" gives archive "a" and inner "b#c". "a#" gives an empty inner, just as "a" does.
    archive = text.substr(0, hash);
    inner = text.substr(hash + 1);
    return true;
}

}  // namespace Corvalde::Version
