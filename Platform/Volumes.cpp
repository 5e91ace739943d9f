#include "Platform/Volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "Corvalde/Sys/File.h"
#include "Platform/DiskEject.h"

namespace Corvalde::Platform {
namespace {

// A root of at most this many characters, its trailing "/" included.
constexpr std::size_t kMaxRootLength = 1023;

SystemVolumeProvider& SystemProvider()
{
    static SystemVolumeProvider provider;
    return provider;
}
std::atomic<VolumeProvider*> gProvider{nullptr};

VolumeProvider& Provider()
{
    VolumeProvider* provider = gProvider.load();
    return provider != nullptr ? *provider : SystemProvider();
}

// The fake root of the tests, or "" for the machine itself.
std::string FakeRoot()
{
    const char* root = std::getenv(kPlatformRootVariable);
    std::string text = root != nullptr ? root : "";
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, line feed and backslash as "\ooo".
std::string DecodeOctal(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
            IsOctal(text[i + 3]) && text[i + 1] <= '3') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool ParseNumber(std::string_view text, uint32_t& value)
{
    if (text.empty() || text.size() > 10) return false;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number > UINT32_MAX) return false;
    value = static_cast<uint32_t>(number);
    return true;
}

bool ReadFirstLine(const std::string& path, std::string& line)
{
    std::ifstream in(path);
    return in && std::getline(in, line);
}

bool Exists(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

std::string LastComponent(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rule of whole ejectable media for a sysfs entry of a block device;
// name receives the device's own name (the partition's, for a partition).
bool WholeEjectableAt(const std::string& entry, std::string* name)
{
    char real[PATH_MAX];
    if (::realpath(entry.c_str(), real) == nullptr) return false;
    std::string folder = real;
    // Every block device folder has its numbers in "dev".
    if (!Exists(folder + "/dev")) return false;
    if (name != nullptr) *name = LastComponent(folder);
    if (Exists(folder + "/partition")) {
        folder.resize(folder.find_last_of('/'));
        if (!Exists(folder + "/dev")) return false;
    }
    std::string removable;
    return ReadFirstLine(folder + "/removable", removable) && removable == "1";
}

std::string DeviceEntry(const std::string& root, uint32_t major, uint32_t minor)
{
    return root + "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

struct MountLine {
    MountEntry entry;
    std::string text;
};

std::vector<MountLine> ReadMounts(const std::string& root)
{
    std::vector<MountLine> mounts;
    std::ifstream in(root + "/proc/self/mountinfo");
    MountLine mount;
    while (std::getline(in, mount.text))
        if (ParseMountInfoLine(mount.text, mount.entry)) mounts.push_back(mount);
    return mounts;
}

// Labels by device name, read once per walk and only when a disc needs one.
class Labels {
public:
    explicit Labels(std::string folder) : folder_(std::move(folder)) {}
    std::string For(const std::string& device)
    {
        if (!read_) Read();
        for (const auto& [label, target] : labels_)
            if (target == device) return label;
        return std::string();
    }

private:
    void Read()
    {
        read_ = true;
        DIR* dir = ::opendir(folder_.c_str());
        if (dir == nullptr) return;
        while (const dirent* item = ::readdir(dir)) {
            if (item->d_name[0] == '.') continue;
            char target[PATH_MAX];
            const ssize_t length = ::readlink((folder_ + "/" + item->d_name).c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            target[length] = '\0';
            labels_.emplace_back(DecodeLabelName(item->d_name), LastComponent(target));
        }
        ::closedir(dir);
    }
    std::string folder_;
    bool read_ = false;
    std::vector<std::pair<std::string, std::string>> labels_;
};

// Removes the first line equal to text from the fake mountinfo, through a
// new file that replaces the old one whole.
bool RemoveFakeMount(const std::string& root, const std::string& text)
{
    const std::string path = root + "/proc/self/mountinfo";
    std::ifstream in(path);
    if (!in) return false;
    std::string kept;
    bool removed = false;
    for (std::string line; std::getline(in, line);) {
        if (!removed && line == text) {
            removed = true;
            continue;
        }
        kept += line;
        kept += '\n';
    }
    in.close();
    if (!removed) return false;
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!(out << kept) || !out.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool LogFakeEject(const std::string& root, const std::string& source)
{
    std::ofstream log(root + "/ejected.log", std::ios::app);
    return static_cast<bool>(log << "eject " << source << "\n");
}

bool CollectVolumeRef(VolumeReference reference, const char*, void* userData)
{
    static_cast<std::vector<VolumeReference>*>(userData)->push_back(reference);
    return false;
}

}  // namespace

bool ParseMountInfoLine(std::string_view line, MountEntry& entry)
{
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE [SUPER]
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) return false;
    const std::string_view numbers = fields[2];
    const std::size_t colon = numbers.find(':');
    if (colon == std::string_view::npos) return false;
    MountEntry parsed;
    if (!ParseNumber(numbers.substr(0, colon), parsed.major) || !ParseNumber(numbers.substr(colon + 1), parsed.minor))
        return false;
    if (fields[4].empty() || fields[4][0] != '/') return false;
    parsed.mountPoint = DecodeOctal(fields[4]);
    parsed.fileSystem = std::string(fields[dash + 1]);
    parsed.source = DecodeOctal(fields[dash + 2]);
    if (parsed.fileSystem.empty()) return false;
    entry = std::move(parsed);
    return true;
}

std::string DecodeLabelName(std::string_view name)
{
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
            hex(name[i + 3]) >= 0) {
            out += static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3]));
            i += 3;
        } else {
            out += name[i];
        }
    }
    return out;
}

bool IsWholeEjectableMedia(const char* device)
{
    if (device == nullptr) return false;
    std::string_view name = device;
    if (name.substr(0, 5) == "/dev/") name.remove_prefix(5);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
    return WholeEjectableAt(FakeRoot() + "/sys/class/block/" + std::string(name), nullptr);
}

void SystemVolumeProvider::EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData)
{
    const std::string root = FakeRoot();
    Labels labels(root + "/dev/disk/by-label");
    // A device mounted at several places is looked up once.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> devices;
    std::vector<Disc> discs;
    for (MountLine& mount : ReadMounts(root)) {
        // Major 0 numbers the devices that no block device backs.
        if (mount.entry.major == 0) continue;
        const std::string entry = DeviceEntry(root, mount.entry.major, mount.entry.minor);
        auto known = devices.begin();
        while (known != devices.end() && known->first != entry) ++known;
        if (known == devices.end()) {
            std::string device;
            const bool ejectable = WholeEjectableAt(entry, &device);
            known = devices.insert(devices.end(), {entry, {ejectable, device}});
        }
        if (!known->second.first) continue;
        if (discs.size() == static_cast<std::size_t>(INT16_MAX)) break;
        Disc disc;
        disc.device = known->second.second;
        disc.name = labels.For(disc.device);
        if (disc.name.empty()) disc.name = LastComponent(mount.entry.mountPoint);
        disc.mountPoint = std::move(mount.entry.mountPoint);
        disc.source = std::move(mount.entry.source);
        disc.line = std::move(mount.text);
        discs.push_back(std::move(disc));
    }
    std::vector<std::string> names;
    names.reserve(discs.size());
    for (const Disc& disc : discs) names.push_back(disc.name);
    {
        std::lock_guard lock(mutex_);
        snapshot_ = std::move(discs);
    }
    // Called without the lock, so that a callback may ask for roots.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (callback(static_cast<VolumeReference>(i + 1), names[i].c_str(), userData)) return;
}

std::string SystemVolumeProvider::GetVolumeRootPath(VolumeReference reference)
{
    std::lock_guard lock(mutex_);
    if (reference < 1 || static_cast<std::size_t>(reference) > snapshot_.size()) return std::string();
    std::string root = snapshot_[static_cast<std::size_t>(reference) - 1].mountPoint;
    if (root.empty() || root.back() != '/') root += '/';
    return root.size() <= kMaxRootLength ? root : std::string();
}

bool SystemVolumeProvider::EjectVolume(VolumeReference reference)
{
    Disc disc;
    {
        std::lock_guard lock(mutex_);
        if (reference < 1 || static_cast<std::size_t>(reference) > snapshot_.size()) return false;
        disc = snapshot_[static_cast<std::size_t>(reference) - 1];
    }
    const std::string root = FakeRoot();
    if (!root.empty()) return RemoveFakeMount(root, disc.line) && LogFakeEject(root, disc.source);
    const std::string device = disc.source.rfind("/dev/", 0) == 0 ? disc.source : "/dev/" + disc.device;
    return EjectDiskThroughSystemBus(device.c_str());
}

bool SystemVolumeProvider::IsOnEjectableMedia(const char* path)
{
    char absolute[PATH_MAX];
    if (!File::MakeAbsolutePath(path, absolute, sizeof absolute)) return false;
    const std::string_view target = absolute;
    const std::string root = FakeRoot();
    const MountEntry* best = nullptr;
    std::size_t bestLength = 0;
    const std::vector<MountLine> mounts = ReadMounts(root);
    for (const MountLine& mount : mounts) {
        std::string_view point = mount.entry.mountPoint;
        while (point.size() > 1 && point.back() == '/') point.remove_suffix(1);
        const bool below = point == "/" || (target.substr(0, point.size()) == point &&
                                            (target.size() == point.size() || target[point.size()] == '/'));
        // A later mount at the same place hides the earlier one.
        if (below && (best == nullptr || point.size() >= bestLength)) {
            best = &mount.entry;
            bestLength = point.size();
        }
    }
    if (best == nullptr || best->major == 0) return false;
    return WholeEjectableAt(DeviceEntry(root, best->major, best->minor), nullptr);
}

VolumeProvider* SetVolumeProvider(VolumeProvider* provider) { return gProvider.exchange(provider); }

void EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData)
{
    if (callback != nullptr) Provider().EnumerateDiscVolumes(callback, userData);
}
std::string GetVolumeRootPath(VolumeReference reference) { return Provider().GetVolumeRootPath(reference); }
bool EjectVolume(VolumeReference reference) { return Provider().EjectVolume(reference); }
bool IsOnEjectableMedia(const char* path) { return path != nullptr && Provider().IsOnEjectableMedia(path); }

void EjectAllDiscs()
{
    std::vector<VolumeReference> references;
    EnumerateDiscVolumes(&CollectVolumeRef, &references);
    for (VolumeReference reference : references) (void)EjectVolume(reference);
}

VolumeReference InMemoryVolumeProvider::Add(const std::string& name, const std::string& root)
{
    std::lock_guard lock(mutex_);
    std::string folder = root;
    if (folder.empty() || folder.back() != '/') folder += '/';
    volumes_.push_back(Volume{next_, name, folder});
    return next_--;
}

void InMemoryVolumeProvider::Clear()
{
    std::lock_guard lock(mutex_);
    volumes_.clear();
    ejected_.clear();
    next_ = -1;
}

std::vector<std::string> InMemoryVolumeProvider::EjectedNames() const
{
    std::lock_guard lock(mutex_);
    return ejected_;
}

void InMemoryVolumeProvider::EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData)
{
    std::vector<Volume> copy;
    {
        std::lock_guard lock(mutex_);
        copy = volumes_;
    }
    // Called without the lock, so that a callback may ask for roots.
    for (const Volume& volume : copy)
        if (callback(volume.reference, volume.name.c_str(), userData)) return;
}

std::string InMemoryVolumeProvider::GetVolumeRootPath(VolumeReference reference)
{
    std::lock_guard lock(mutex_);
    for (const Volume& volume : volumes_)
        if (volume.reference == reference) return volume.root;
    return std::string();
}

bool InMemoryVolumeProvider::EjectVolume(VolumeReference reference)
{
    std::lock_guard lock(mutex_);
    for (auto it = volumes_.begin(); it != volumes_.end(); ++it) {
        if (it->reference != reference) continue;
        ejected_.push_back(it->name);
        volumes_.erase(it);
        return true;
    }
    return false;
}

bool InMemoryVolumeProvider::IsOnEjectableMedia(const char* path)
{
    std::lock_guard lock(mutex_);
    for (const Volume& volume : volumes_)
        if (std::strncmp(path, volume.root.c_str(), volume.root.size()) == 0 ||
            std::string(path) + "/" == volume.root)
            return true;
    return false;
}

}  // namespace Corvalde::Platform
