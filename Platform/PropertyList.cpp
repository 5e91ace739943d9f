#include "Platform/PropertyList.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace Corvalde::Platform {
namespace {

// Property lists of the core are small; a larger file is not one of ours.
constexpr std::size_t kMaximumSize = 16u << 20;

struct Node {
    plist_t node = nullptr;
    ~Node()
    {
        if (node != nullptr) plist_free(node);
    }
};

bool ParseDictionary(const void* data, std::size_t size, Node& root)
{
    if (data == nullptr || size == 0 || size > kMaximumSize) return false;
    plist_from_memory(static_cast<const char*>(data), static_cast<uint32_t>(size), &root.node);
    return root.node != nullptr && plist_get_node_type(root.node) == PLIST_DICT;
}

// A string holding a NUL is no text of ours and counts as missing. (libplist's
// copying getter stops the process on one, so the stored bytes are read.)
bool StringOf(plist_t item, std::string& out)
{
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return false;
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(item, &length);
    if (value == nullptr || std::memchr(value, 0, length) != nullptr) return false;
    out.assign(value, length);
    return true;
}

bool ReadFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

bool ParseStringDictionary(const void* data, std::size_t size, StringDictionary& out)
{
    out.clear();
    Node root;
    if (!ParseDictionary(data, size, root)) return false;
    // The library's iteration asserts on a value where a key belongs, so each
    // pair's key node is checked before its key is read.
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root.node, &it);
    if (it == nullptr) return false;
    const uint32_t count = plist_dict_get_size(root.node);
    bool whole = true;
    for (uint32_t i = 0; i < count && whole; ++i) {
        plist_t value = nullptr;
        plist_dict_next_item(root.node, it, nullptr, &value);
        const plist_t keyNode = value != nullptr ? plist_dict_item_get_key(value) : nullptr;
        if (keyNode == nullptr || plist_get_node_type(keyNode) != PLIST_KEY) {
            whole = false;
            break;
        }
        // A key holding a NUL (a binary list can encode one) also makes the
        // key getter assert; its XML form shows the key whole, so a NUL
        // there leaves the pair out, as for strings.
        char* xml = nullptr;
        uint32_t xmlLength = 0;
        plist_to_xml(keyNode, &xml, &xmlLength);
        if (xml == nullptr) {
            whole = false;
            break;
        }
        const bool holdsNul = std::memchr(xml, 0, xmlLength) != nullptr;
        plist_to_xml_free(xml);
        if (holdsNul) continue;
        char* key = nullptr;
        plist_get_key_val(keyNode, &key);
        if (key == nullptr) {
            whole = false;
            break;
        }
        std::string text;
        if (StringOf(value, text)) out[key] = text;
        std::free(key);
    }
    std::free(it);
    if (!whole) out.clear();
    return whole;
}

bool WriteXmlStringDictionary(const StringDictionary& dictionary, std::string& xml)
{
    Node root;
    root.node = plist_new_dict();
    if (root.node == nullptr) return false;
    for (const auto& [key, value] : dictionary) plist_dict_set_item(root.node, key.c_str(), plist_new_string(value.c_str()));
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.node, &text, &length);
    if (text == nullptr) return false;
    xml.assign(text, length);
    plist_to_xml_free(text);
    return true;
}

bool ReadStringValue(const std::string& path, const char* key, std::string& out)
{
    std::string data;
    if (key == nullptr || !ReadFile(path, data) || data.size() > kMaximumSize) return false;
    Node root;
    if (!ParseDictionary(data.data(), data.size(), root)) return false;
    return StringOf(plist_dict_get_item(root.node, key), out);
}

}  // namespace Corvalde::Platform
