// Mounted disc volumes: listing them by volume reference, the root folder
// of one, ejecting, and whether a path lies on ejectable media.
//
// A replaceable provider answers every call. Until one is installed the
// system provider answers from the machine's mount table; tests install the
// in-memory provider or point the system provider at a fake root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Corvalde::Platform {

using VolumeReference = int16_t;
// Answers true to end the walk.
using DiscVolumeCallback = bool (*)(VolumeReference reference, const char* name, void* userData);

class VolumeProvider {
public:
    virtual ~VolumeProvider() = default;
    // Every mounted disc, in the platform's order.
    virtual void EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData) = 0;
    // The volume's root folder ending in "/"; empty when there is none.
    virtual std::string GetVolumeRootPath(VolumeReference reference) = 0;
    virtual bool EjectVolume(VolumeReference reference) = 0;
    virtual bool IsOnEjectableMedia(const char* path) = 0;
};

// Installs provider (which must outlive its installation) and returns the
// previous one; null restores the system provider.
VolumeProvider* SetVolumeProvider(VolumeProvider* provider);

void EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData);
std::string GetVolumeRootPath(VolumeReference reference);
bool EjectVolume(VolumeReference reference);
bool IsOnEjectableMedia(const char* path);
// Ejects every listed disc in order, ignoring refusals.
void EjectAllDiscs();

// Volumes held in memory: each added volume gets the next reference
// (-1, -2, ...), as the platform numbers mounted volumes. Ejecting
// removes a volume from the list.
class InMemoryVolumeProvider : public VolumeProvider {
public:
    VolumeReference Add(const std::string& name, const std::string& root);
    void Clear();
    std::vector<std::string> EjectedNames() const;

    void EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData) override;
    std::string GetVolumeRootPath(VolumeReference reference) override;
    bool EjectVolume(VolumeReference reference) override;
    // True for a path below the root of a listed volume.
    bool IsOnEjectableMedia(const char* path) override;

private:
    struct Volume {
        VolumeReference reference;
        std::string name;
        std::string root;  // ends in "/"
    };
    mutable std::mutex mutex_;
    std::vector<Volume> volumes_;
    std::vector<std::string> ejected_;
    VolumeReference next_ = -1;
};

// The system provider (Linux):
// 1. The mounted volumes are the lines of /proc/self/mountinfo in file
//    order; each walk takes a new snapshot of the disc volumes among them,
//    and a volume reference is the 1-based index into the latest snapshot.
// 2. A mount is a disc when its block device lies on whole ejectable
//    media: /sys/dev/block/MAJ:MIN resolves to a block device folder whose
//    disk (the folder itself, or its parent for a partition) has
//    "removable" set to 1. Loop devices report 0, so mounted images are
//    never listed nor ejected.
// 3. A disc's name is the label under /dev/disk/by-label that links to its
//    device, else the last component of its mount point.
// 4. Ejecting unmounts without force and then ejects the drive, through
//    UDisks2 on the system bus (DiskEject.h).
// With CORVALDE_PLATFORM_ROOT=DIR (tests only) every one of those files is
// read below DIR, and ejecting removes the volume's line from the fake
// mountinfo and appends "eject SOURCE" to DIR/ejected.log.
inline constexpr const char* kPlatformRootVariable = "CORVALDE_PLATFORM_ROOT";

struct MountEntry {
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string mountPoint;  // octal escapes decoded
    std::string fileSystem;
    std::string source;      // octal escapes decoded
};

// One line of mountinfo. False for a line without the fields that every
// mount has (a torn or foreign line), which the walk then passes over.
bool ParseMountInfoLine(std::string_view line, MountEntry& entry);
// A name of /dev/disk/by-label with its "\xNN" escapes decoded.
std::string DecodeLabelName(std::string_view name);
// Whether the block device NAME (or /dev/NAME) of /sys/class/block lies on
// whole ejectable media, by the rule above.
bool IsWholeEjectableMedia(const char* device);

class SystemVolumeProvider : public VolumeProvider {
public:
    void EnumerateDiscVolumes(DiscVolumeCallback callback, void* userData) override;
    // "" for a reference outside the latest snapshot and for a mount point
    // too long to be a root of at most 1023 characters.
    std::string GetVolumeRootPath(VolumeReference reference) override;
    bool EjectVolume(VolumeReference reference) override;
    // The path made absolute, the mount whose mount point is its longest
    // prefix, and the rule applied to that mount's device. The path need
    // not exist.
    bool IsOnEjectableMedia(const char* path) override;

private:
    struct Disc {
        std::string name;
        std::string mountPoint;
        std::string source;
        std::string device;  // its name below /sys/class/block
        std::string line;    // as mountinfo has it, to find it again
    };
    // The sysfs verdict of a device, kept while its entry stays the same.
    struct KnownDevice {
        std::string entry;  // /sys/dev/block/MAJ:MIN
        ino_t inode;        // of the entry itself
        std::string name;
        bool ejectable;
    };
    bool Ejectable(const std::string& entry, std::string& device);
    // The label links of folder, read again only when the folder has
    // changed; LabelOf answers from them.
    void RefreshLabels(const std::string& folder);
    std::string LabelOf(const std::string& device);

    std::mutex mutex_;
    std::vector<Disc> snapshot_;
    std::vector<KnownDevice> known_;
    std::vector<std::pair<std::string, std::string>> labels_;  // label, device
    std::string labelFolder_;
    ino_t labelInode_ = 0;
    timespec labelTime_{};
};

}  // namespace Corvalde::Platform
