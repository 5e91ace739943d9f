/*
 * Finds the mounted volumes that sit on removable media, by matching device numbers from the
 * kernel's mount table with sysfs, and ejects them on request. The free functions forward to the
 * installed provider or else to the system one. A walk of the system provider saves a snapshot and
 * hands out positions in it, so asking for a root or an eject needs an earlier walk, and a later
 * walk renumbers. One mutex guards that snapshot and the caches of devices and labels. With a fake
 * root in the environment the same code reads a test tree, and ejecting edits files there.
 */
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
// Devices remembered between walks; more are forgotten all at once.
constexpr std::size_t kMaxKnownDevices = 256;

// Built at first use, so a call made while other static objects are still being set up finds it
// ready.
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
    // The environment is read at each call. A value of "/" loses its slash, becomes empty and so
    // means the machine itself.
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
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A first digit of at most 3 keeps the
        // result within one byte, "\377" being 255. A backslash without three such digits after it
        // is copied as it stands.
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

// Ten digits are enough for 4294967295, and the limit on the length keeps the 64-bit sum from
// overflowing before the range check. The value is left alone on failure.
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

// A sysfs entry's folder, by the entry's link text joined to its folder
// and folded without asking the disk (sysfs links are relative and their
// folders hold no further links).
bool BlockFolder(const std::string& entry, std::string& folder)
{
    char text[PATH_MAX];
    const ssize_t length = ::readlink(entry.c_str(), text, sizeof text - 1);
    // EINVAL means that the entry exists but is no link. A plain folder is then its own answer, so
    // a tree with folders in place of the links works as well.
    if (length < 0) {
        struct stat status;
        if (errno != EINVAL || ::stat(entry.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
        folder = entry;
        return true;
    }
    const std::string link(text, static_cast<std::size_t>(length));
    // For the entry "/sys/dev/block/8:17" with the link "../../devices/x/block/sdb/sdb1", the two
    // ".." fold away "block" and "dev", which leaves "/sys/devices/x/block/sdb/sdb1".
    std::string joined = link[0] == '/' ? link : entry.substr(0, entry.find_last_of('/') + 1) + link;
    // The parts are views into joined, which must not change until the folder has been put
    // together from them.
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < joined.size();) {
        std::size_t end = joined.find('/', at);
        if (end == std::string::npos) end = joined.size();
        const std::string_view part(joined.data() + at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    folder.clear();
    for (std::string_view part : parts) {
        folder += '/';
        folder += part;
    }
    return !folder.empty();
}

// The rule of whole ejectable media for a block device folder; name
// receives the device's own name (the partition's, for a partition).
bool WholeEjectableFolder(std::string folder, std::string* name)
{
    // Every block device folder has its numbers in "dev".
    if (!Exists(folder + "/dev")) return false;
    // The name is taken before the folder is cut back to the disk, so "sdb1" keeps its own name
    // although "sdb" answers for it below.
    if (name != nullptr) *name = LastComponent(folder);
    // Only a partition has this file. Its folder lies inside that of its disk, and the "removable"
    // flag belongs to the disk, so the last component is dropped: ".../sdb/sdb1" becomes
    // ".../sdb".
    if (Exists(folder + "/partition")) {
        folder.resize(folder.find_last_of('/'));
        if (!Exists(folder + "/dev")) return false;
    }
    std::string removable;
    return ReadFirstLine(folder + "/removable", removable) && removable == "1";
}

bool WholeEjectableAt(const std::string& entry)
{
    std::string folder;
    return BlockFolder(entry, folder) && WholeEjectableFolder(folder, nullptr);
}

std::string DeviceEntry(const std::string& root, uint32_t major, uint32_t minor)
{
    return root + "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

// The whole mount table, read as the kernel hands it out: in one go.
std::string ReadMountTable(const std::string& root)
{
    std::string text;
    const int fd = ::open((root + "/proc/self/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    // A large buffer keeps the number of reads low, because mounts may change between one read and
    // the next. The loop is still needed, since a single read may return only part of the table.
    // An error ends it with the text gathered so far.
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The lines are views into text, which must outlive their use. A last line without a line feed is
// still passed on, and a line feed at the end adds no empty line.
template <typename Function>
void ForEachLine(std::string_view text, Function function)
{
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        function(text.substr(at, end - at));
        at = end + 1;
    }
}

// The numbers of the third field, without parsing the rest.
bool MountNumbers(std::string_view line, uint32_t& major, uint32_t& minor)
{
    // From "36 35 8:17 / /media/x ..." this takes 8 and 17. It lets a walk drop lines cheaply
    // before the full parse. On failure major may already have been written, so neither number is
    // to be used then.
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    std::string_view numbers = line.substr(second + 1);
    numbers = numbers.substr(0, numbers.find(' '));
    const std::size_t colon = numbers.find(':');
    return colon != std::string_view::npos && ParseNumber(numbers.substr(0, colon), major) &&
           ParseNumber(numbers.substr(colon + 1), minor);
}

std::vector<std::pair<std::string, std::string>> ReadLabels(const std::string& folder)
{
    std::vector<std::pair<std::string, std::string>> labels;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return labels;
    while (const dirent* item = ::readdir(dir)) {
        if (item->d_name[0] == '.') continue;
        char target[PATH_MAX];
        // readlink adds no NUL, so one byte is held back for it.
        const ssize_t length = ::readlink((folder + "/" + item->d_name).c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        // A link such as "../../sdb1" is stored as "sdb1", the same form of name that
        // WholeEjectableFolder reports, so that LabelOf can compare the two directly.
        labels.emplace_back(DecodeLabelName(item->d_name), LastComponent(target));
    }
    ::closedir(dir);
    return labels;
}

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
        // The whole line must equal the one remembered by the walk. If the table has changed there
        // since, nothing is removed and the eject fails.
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
        // The inner block closes the file before the rename. The flush brings out write errors
        // while the old table is still in place.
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

// Returning false asks the walk to go on, so the list receives a reference for each volume
// reported.
bool CollectVolumeRef(VolumeReference reference, const char*, void* userData)
{
    static_cast<std::vector<VolumeReference>*>(userData)->push_back(reference);
    return false;
}

}  // namespace

// The result is built in a local entry and moved out at the end, so the caller's entry is
// unchanged when the line is rejected.
bool ParseMountInfoLine(std::string_view line, MountEntry& entry)
{
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE [SUPER]
    std::size_t at = 0;
    const auto next = [&](std::string_view& field) {
        // After the last field the position lies one past the end of the line, which is how the
        // next call knows that nothing is left.
        if (at > line.size()) return false;
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        field = line.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string_view fields[6];
    for (std::string_view& field : fields)
        if (!next(field)) return false;
    std::string_view field;
    // The number of optional fields varies and may be zero, so the type and source are found by
    // the lone "-" in front of them and not by counting.
    do {
        if (!next(field)) return false;
    } while (field != "-");
    std::string_view type;
    std::string_view source;
    if (!next(type) || !next(source) || type.empty()) return false;
    MountEntry parsed;
    if (!MountNumbers(line, parsed.major, parsed.minor)) return false;
    if (fields[4].empty() || fields[4][0] != '/') return false;
    // Decoding comes after the split. Done earlier, a space inside a folder's name would break one
    // field into two.
    parsed.mountPoint = DecodeOctal(fields[4]);
    parsed.fileSystem = std::string(type);
    parsed.source = DecodeOctal(source);
    entry = std::move(parsed);
    return true;
}

// Label links spell special characters as "\x" and two hex digits: "MY\x20DISC" becomes "MY DISC",
// with 2 * 16 + 0 = 32. An incomplete escape is copied unchanged.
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

// Takes "sdb" as well as "/dev/sdb". Names that still hold a slash, and "." and "..", are refused,
// so the lookup stays with a single entry of the block class folder.
bool IsWholeEjectableMedia(const char* device)
{
    if (device == nullptr) return false;
    std::string_view name = device;
    if (name.substr(0, 5) == "/dev/") name.remove_prefix(5);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
    return WholeEjectableAt(FakeRoot() + "/sys/class/block/" + std::string(name));
}

bool SystemVolumeProvider::Ejectable(const std::string& entry, std::string& device)
{
    // The kernel makes the entry anew for every device it adds, so the
    // entry's inode tells a known device from one that replaced it.
    struct stat status;
    // lstat, because the inode wanted is that of the entry and not of the device folder it points
    // to.
    if (::lstat(entry.c_str(), &status) != 0) return false;
    {
        std::lock_guard lock(mutex_);
        for (const KnownDevice& known : known_)
            if (known.inode == status.st_ino && known.entry == entry) {
                device = known.name;
                return known.ejectable;
            }
    }
    // The lock is not held while sysfs is read. Two threads may therefore both look up a new
    // device and both store it; the first record that matches answers from then on. A negative
    // answer is remembered too, so fixed disks are not examined again at each walk.
    KnownDevice known{entry, status.st_ino, std::string(), false};
    std::string folder;
    known.ejectable = BlockFolder(entry, folder) && WholeEjectableFolder(folder, &known.name);
    device = known.name;
    const bool ejectable = known.ejectable;
    std::lock_guard lock(mutex_);
    // Records of devices that were replaced no longer match but stay in the list. Clearing it at
    // the limit bounds its size at the cost of looking up the present devices once more.
    if (known_.size() >= kMaxKnownDevices) known_.clear();
    known_.push_back(std::move(known));
    return ejectable;
}

void SystemVolumeProvider::RefreshLabels(const std::string& folder)
{
    struct stat status;
    const bool listed = ::stat(folder.c_str(), &status) == 0;
    std::lock_guard lock(mutex_);
    // The folder changes whenever a label link comes or goes.
    if (!listed) {
        labels_.clear();
        labelFolder_.clear();
    } else if (folder != labelFolder_ || status.st_ino != labelInode_ ||
               status.st_mtim.tv_sec != labelTime_.tv_sec || status.st_mtim.tv_nsec != labelTime_.tv_nsec) {
        // The time stored below was taken before this listing. A link that comes or goes during
        // the listing normally gives the folder a newer time, so the next refresh reads it again.
        labels_ = ReadLabels(folder);
        labelFolder_ = folder;
        labelInode_ = status.st_ino;
        labelTime_ = status.st_mtim;
    }
}

// The names are compared exactly, and the first match wins when a device has several labels. An
// empty result makes the walk fall back on the mount point.
std::string SystemVolumeProvider::LabelOf(const std::string& device)
{
    std::lock_guard lock(mutex_);
    for (const auto& [label, target] : labels_)
        if (target == device) return label;
    return std::string();
}

// Works in two stages: the table is first turned into a complete list of discs and stored as the
// snapshot, and only then are the callbacks made. A reference is thus valid at the moment its
// callback receives it.
void SystemVolumeProvider::EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData)
{
    const std::string root = FakeRoot();
    const std::string table = ReadMountTable(root);
    // A device mounted at several places is looked up once a walk.
    struct Seen {
        uint32_t major;
        uint32_t minor;
        bool ejectable;
        std::string device;
    };
    std::vector<Seen> seen;
    std::vector<Disc> discs;
    bool labelsRefreshed = false;
    ForEachLine(table, [&](std::string_view line) {
        uint32_t major = 0;
        uint32_t minor = 0;
        // Major 0 numbers the devices that no block device backs.
        if (!MountNumbers(line, major, minor) || major == 0) return;
        auto known = seen.begin();
        while (known != seen.end() && (known->major != major || known->minor != minor)) ++known;
        if (known == seen.end()) {
            Seen device{major, minor, false, std::string()};
            device.ejectable = Ejectable(DeviceEntry(root, major, minor), device.device);
            known = seen.insert(seen.end(), std::move(device));
        }
        MountEntry entry;
        // The cheap tests come first, so the full parse is done only for lines on ejectable
        // devices. The limit keeps references, which count from 1, at 32767 or below.
        if (!known->ejectable || discs.size() == static_cast<std::size_t>(INT16_MAX) ||
            !ParseMountInfoLine(line, entry))
            return;
        Disc disc;
        disc.device = known->device;
        // Labels are refreshed at the first ejectable volume and not before, so a walk that finds
        // none leaves the label folder alone.
        if (!labelsRefreshed) RefreshLabels(root + "/dev/disk/by-label");
        labelsRefreshed = true;
        disc.name = LabelOf(disc.device);
        // Without a label, a volume mounted at "/media/u/DISC" is called "DISC".
        if (disc.name.empty()) disc.name = LastComponent(entry.mountPoint);
        disc.mountPoint = std::move(entry.mountPoint);
        disc.source = std::move(entry.source);
        // The raw line is kept because ejecting under a fake root finds the mount by its exact
        // text.
        disc.line = std::string(line);
        discs.push_back(std::move(disc));
    });
    // The names are copied because the discs move into the snapshot, which another walk may
    // replace while the callbacks are still running.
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
    // References count from 1, so 0, negative values and numbers beyond the latest walk are turned
    // down.
    if (reference < 1 || static_cast<std::size_t>(reference) > snapshot_.size()) return std::string();
    std::string root = snapshot_[static_cast<std::size_t>(reference) - 1].mountPoint;
    if (root.empty() || root.back() != '/') root += '/';
    // With its slash added, "/media/x" becomes "/media/x/". A root of more than 1023 characters
    // comes back empty, since a cut path would name a different folder.
    return root.size() <= kMaxRootLength ? root : std::string();
}

bool SystemVolumeProvider::EjectVolume(VolumeReference reference)
{
    // The disc is copied out so that the lock is free during the eject itself. The snapshot is not
    // changed by it; the volume keeps its reference until the next walk.
    Disc disc;
    {
        std::lock_guard lock(mutex_);
        if (reference < 1 || static_cast<std::size_t>(reference) > snapshot_.size()) return false;
        disc = snapshot_[static_cast<std::size_t>(reference) - 1];
    }
    const std::string root = FakeRoot();
    if (!root.empty()) return RemoveFakeMount(root, disc.line) && LogFakeEject(root, disc.source);
    // The mount's own source is used when it is a device path. Otherwise the path is made from the
    // kernel's name: "sr0" becomes "/dev/sr0".
    const std::string device = disc.source.rfind("/dev/", 0) == 0 ? disc.source : "/dev/" + disc.device;
    return EjectDiskThroughSystemBus(device.c_str());
}

// Looks for the mount that holds the path, which is the longest mount point above it, and then
// asks about that mount's device. For "/media/x/f", "/media/x" wins over "/". The table is read
// anew, so no earlier walk is needed.
bool SystemVolumeProvider::IsOnEjectableMedia(const char* path)
{
    char absolute[PATH_MAX];
    if (!File::MakeAbsolutePath(path, absolute, sizeof absolute)) return false;
    const std::string_view target = absolute;
    const std::string root = FakeRoot();
    const std::string table = ReadMountTable(root);
    MountEntry best;
    std::size_t bestLength = 0;
    bool found = false;
    ForEachLine(table, [&](std::string_view line) {
        MountEntry entry;
        if (!ParseMountInfoLine(line, entry)) return;
        std::string_view point = entry.mountPoint;
        while (point.size() > 1 && point.back() == '/') point.remove_suffix(1);
        // The character after the match must be a slash or the end, or "/media/x" would also claim
        // "/media/xy". The root is a case of its own because it already ends in the slash.
        const bool below = point == "/" || (target.substr(0, point.size()) == point &&
                                            (target.size() == point.size() || target[point.size()] == '/'));
        // A later mount at the same place hides the earlier one.
        if (below && (!found || point.size() >= bestLength)) {
            // The length is taken before the move below, since point is a view into the entry's
            // own text.
            bestLength = point.size();
            best = std::move(entry);
            found = true;
        }
    });
    if (!found || best.major == 0) return false;
    return WholeEjectableAt(DeviceEntry(root, best.major, best.minor));
}

// Returns the provider installed before, so a test can put it back; null stands for the system
// provider. Ownership stays with the caller, and the provider must live as long as it is
// installed.
VolumeProvider* SetVolumeProvider(VolumeProvider* provider) { return gProvider.exchange(provider); }

void EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData)
{
    if (callback != nullptr) Provider().EnumerateDiscVolumes(callback, userData);
}
std::string GetVolumeRootPath(VolumeReference reference) { return Provider().GetVolumeRootPath(reference); }
bool EjectVolume(VolumeReference reference) { return Provider().EjectVolume(reference); }
// Null is answered here, because the in-memory provider compares the path without checking it.
bool IsOnEjectableMedia(const char* path) { return path != nullptr && Provider().IsOnEjectableMedia(path); }

// The references are collected before the first eject, and with both providers here an eject does
// not renumber the volumes that remain. A volume that cannot be ejected does not keep the others
// from being tried.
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
    // The closing slash is what lets IsOnEjectableMedia compare plain prefixes and still stop at a
    // folder's boundary.
    if (folder.empty() || folder.back() != '/') folder += '/';
    volumes_.push_back(Volume{next_, name, folder});
    // References count downwards, and one freed by an eject is not given out again before Clear.
    return next_--;
}

void InMemoryVolumeProvider::Clear()
{
    std::lock_guard lock(mutex_);
    volumes_.clear();
    ejected_.clear();
    // Numbering starts over, so a reference kept from before Clear may name a volume added after
    // it.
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

// Unlike with the system provider, the volume is gone from the list at once, so a second eject
// with the same reference gives false. The loop must end after the erase, which leaves its
// iterator invalid.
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

// With the root "/Volumes/A/", the path "/Volumes/A/f" matches as a prefix, "/Volumes/A" only
// through the added slash, and "/Volumes/AB" not at all. The path must not be null.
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
