/*
 * Resolves the install folder recorded under one root, key and value name by asking
 * QRegLoadAliasPath. Both constructors and the assignment pass the key through StoredKey, so the
 * key they leave behind already has its backslash form when Read hands it on. A non-empty result
 * answers Read at once, without touching the store.
 */
#include "Version/RegistryPath.h"

#include <vector>

#include "Corvalde/Sys/String.h"
#include "QRegCompat/QRegCompat.h"

namespace Corvalde::Version {
namespace {

// The store's own limit for a value path; it refuses longer ones.
constexpr uint32_t kPathBufferSize = 1025;

}  // namespace

std::string RegistryPath::StoredKey(const std::string& key)
{
    // One byte beyond the key leaves room for the terminating zero.
    std::vector<char> copy(key.size() + 1);
    String::CopyPathWindows(key.c_str(), copy.data(), copy.size());
    return copy.data();
}

RegistryPath::RegistryPath(int32_t root, const std::string& key, const std::string& valueName)
    : root(root), key(StoredKey(key)), valueName(valueName)
{
}

RegistryPath::RegistryPath(const RegistryPath& other)
    : root(other.root), key(StoredKey(other.key)), valueName(other.valueName), result(other.result)
{
}

RegistryPath& RegistryPath::operator=(const RegistryPath& other)
{
    if (this == &other) return *this;
    root = other.root;
    key = StoredKey(other.key);
    valueName = other.valueName;
    return *this;
}

bool RegistryPath::Read(std::string& out) const
{
    if (!result.empty()) {
        out = result;
        return true;
    }
    // Cleared before the root is checked, so every failing return leaves out empty.
    out.clear();
    uint32_t flags = 0;
    if (root == kCurrentUser) flags = kQRegCurrentUser;
    else if (root == kLocalMachine) flags = kQRegLocalMachine;
    else return false;
    char path[kPathBufferSize];
    if (!QRegLoadAliasPath(key.c_str(), valueName.c_str(), flags, path, sizeof path)) return false;
    out = path;
    // An empty recorded path counts as nothing recorded.
    return !out.empty();
}

}  // namespace Corvalde::Version
