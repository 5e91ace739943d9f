/*
 * Walks the interface folder below the root held in an atomic pointer, reads each entry's small
 * text files and returns the list sorted by index. The primary-address search runs over that
 * sorted list, so its answer does not depend on the order readdir gives. Nothing is cached: each
 * call reads the tree again, and a changed root applies from the next call.
 */
#include "Platform/NetInterfaces.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Corvalde::Platform {
namespace {

std::atomic<const char*> g_root{nullptr};

std::string NetFolder()
{
    std::string s;
    const char* root = g_root.load(std::memory_order_acquire);
    if (root != nullptr) s = root;
    while (!s.empty() && s.back() == '/') s.pop_back();
    // Trailing slashes are gone by now, so "/tmp/x/" gives "/tmp/x/sys/class/net", and both "/"
    // and null give "/sys/class/net".
    return s + "/sys/class/net";
}

bool ReadFirstLine(const std::string& path, std::string& out)
{
    std::ifstream in(path);
    return in && std::getline(in, out);
}

bool ReadInteger(const std::string& path, long long low, long long high, long long& out)
{
    std::string line;
    if (!ReadFirstLine(path, line) || line.empty()) return false;
    // strtoll reports overflow through errno but never clears it, so a stale value would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(line.c_str(), &end, 10);
    if (errno != 0 || end == line.c_str() || (*end != '\0' && *end != '\n') || value < low || value > high)
        return false;
    out = value;
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "aa:bb:cc": pairs of hex digits joined by ':'. Anything else is no address.
std::vector<uint8_t> ParseAddress(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::size_t i = 0;
    while (i + 1 < text.size()) {
        int high = HexDigit(text[i]);
        int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        i += 2;
        if (i == text.size()) return bytes;
        if (text[i] != ':') return {};
        ++i;
    }
    // Reached for empty text, a lone last character or a trailing colon: "aa:" stops with i at 3
    // and yields no bytes.
    return {};
}

}  // namespace

std::vector<NetInterface> ListNetInterfaces()
{
    std::vector<NetInterface> list;
    const std::string folder = NetFolder();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return list;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string base = folder + "/" + entry->d_name + "/";
        long long index = 0;
        long long type = 0;
        // An entry without both numbers is skipped, not reported, so one that vanishes during the
        // walk does not spoil the list.
        if (!ReadInteger(base + "ifindex", 1, INT32_MAX, index) || !ReadInteger(base + "type", 0, UINT16_MAX, type))
            continue;
        NetInterface item;
        item.name = entry->d_name;
        item.index = static_cast<int32_t>(index);
        item.type = static_cast<uint16_t>(type);
        std::string address;
        // An unreadable address leaves the vector empty but keeps the interface.
        if (ReadFirstLine(base + "address", address)) item.address = ParseAddress(address);
        list.push_back(std::move(item));
    }
    closedir(dir);
    std::sort(list.begin(), list.end(), [](const NetInterface& a, const NetInterface& b) {
        // The name breaks ties, which keeps the order fixed if two entries show the same index.
        return a.index != b.index ? a.index < b.index : a.name < b.name;
    });
    return list;
}

bool GetPrimaryEthernetAddress(uint8_t out[6])
{
    std::memset(out, 0, 6);
    for (const NetInterface& item : ListNetInterfaces()) {
        // The size test must come before the six-byte copy below.
        if (item.name == "lo" || item.type != kArpTypeEthernet || item.address.size() != 6) continue;
        if (std::all_of(item.address.begin(), item.address.end(), [](uint8_t b) { return b == 0; })) continue;
        std::memcpy(out, item.address.data(), 6);
        return true;
    }
    return false;
}

void SetNetInterfacesRootForTesting(const char* root) { g_root.store(root, std::memory_order_release); }

}  // namespace Corvalde::Platform
