// One value of the settings store that records a product's install folder.
#pragma once

#include <cstdint>
#include <string>

namespace Corvalde::Version {

class RegistryPath {
public:
    // Roots this platform reads: the user's values and the machine-wide ones.
    // Every other root reads nothing (6 is the "no second root" mark).
    static constexpr int32_t kCurrentUser = 1;
    static constexpr int32_t kLocalMachine = 2;
    static constexpr int32_t kNoRoot = 6;

    // The key is stored with backslashes: every "/" given becomes "\".
    RegistryPath(int32_t root, const std::string& key, const std::string& valueName);
    RegistryPath(const RegistryPath& other);
    // Copies root, key and value name; the target keeps its own result.
    RegistryPath& operator=(const RegistryPath& other);

    // The preset result when there is one; otherwise the store's alias
    // record for (key, value name) resolved to a path. False, with out
    // empty, when nothing is recorded or the root cannot be read.
    bool Read(std::string& out) const;

    int32_t root;
    std::string key;
    std::string valueName;
    std::string result;  // a preset answer, when not empty

private:
    static std::string StoredKey(const std::string& key);
};

}  // namespace Corvalde::Version
