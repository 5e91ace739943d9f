// One poll of the disc dialog: a walk of the disc volumes and a lookup of a
// disc by name and file, over a fake root whose mountinfo has 300 lines
// with 4 removable volumes among them, like a desktop with a few sticks and
// many virtual mounts. The baseline, measured in the same run, reads the
// same mountinfo with getline and splits its fields, without any sysfs
// look-up. "ratio" is the baseline time over ours; the target is at least
// 0.3.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "App/InstallerPaths.h"
#include "Platform/Volumes.h"

namespace {

namespace fs = std::filesystem;
namespace Installer = Corvalde::Installer;
namespace Platform = Corvalde::Platform;
using Clock = std::chrono::steady_clock;

// One line for the system disk, 4 for the discs and 20 bind mounts make 25; virtual mounts fill
// the other 275.
constexpr int kLines = 300;

class FakeRoot {
public:
    FakeRoot()
    {
        // On Linux /dev/shm is held in memory, which keeps disk speed out of the figures where it
        // exists.
        const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/volumesbench.XXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs the string's own
        // writable buffer.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        std::ofstream mounts = Open("proc/self/mountinfo");
        int line = 0;
        // Writes one mountinfo record and moves line on. The first is "20 1 8:1 / /
        // rw,nosuid,nodev,relatime shared:0 - ext4 /dev/sda1 rw,seclabel", which is 11 fields.
        auto add = [&](const std::string& numbers, const std::string& point, const std::string& type,
                       const std::string& source) {
            mounts << 20 + line << " 1 " << numbers << " / " << point << " rw,nosuid,nodev,relatime shared:" << line
                   << " - " << type << " " << source << " rw,seclabel\n";
            ++line;
        };
        Block("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", "8:1", true, 0);
        add("8:1", "/", "ext4", "/dev/sda1");
        const char* sticks[] = {"sdb", "sdc", "sdd", "sr0"};
        for (int i = 0; i < 4; ++i) {
            const std::string name = sticks[i];
            const bool optical = name == "sr0";
            // Linux gives each sd disk 16 minor numbers, so the first partitions of sdb, sdc and
            // sdd are 8:17, 8:33 and 8:49. The optical drive is mounted whole, as 11:0.
            const std::string numbers = optical ? "11:0" : "8:" + std::to_string(16 * (i + 1) + 1);
            const std::string device = optical ? name : name + "1";
            Block("pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(i + 1) + "/1-1:1.0/host" + std::to_string(6 + i) +
                      "/target6:0:0/6:0:0:0/block/" + (optical ? name : name + "/" + device),
                  numbers, !optical, 1);
            // The mount point is a real folder below the fake root, so a file on the disc can be
            // found through the path given in mountinfo.
            const std::string point = root_ + "/media/DISC" + std::to_string(i + 1);
            fs::create_directories(point + "/Data");
            std::ofstream(point + "/Data/Game.qpk") << "x";
            add(numbers, point, optical ? "iso9660" : "vfat", "/dev/" + device);
            fs::create_directories(root_ + "/dev/disk/by-label");
            // Label links write a space as \x20, so this label reads "Game Disc 1" and so on. The
            // device the link points to is not created; only the link is.
            fs::create_symlink("../../" + device, root_ + "/dev/disk/by-label/Game\\x20Disc\\x20" + std::to_string(i + 1));
        }
        // Bind mounts of the system disk and the virtual file systems.
        for (int i = 0; i < 20; ++i) add("8:1", "/var/lib/bind" + std::to_string(i), "ext4", "/dev/sda1");
        // add moves line on itself, which ends the loop at exactly kLines. No sysfs entry is made
        // for these 0:N device numbers.
        while (line < kLines)
            add("0:" + std::to_string(30 + line), "/sys/fs/cgroup/system.slice/unit" + std::to_string(line) + ".service",
                line % 3 ? "cgroup2" : "tmpfs", line % 3 ? "cgroup2" : "tmpfs");
        // Has to be set before the first volume call, so that the platform code looks below this
        // root. The mounts stream is flushed and closed when the constructor ends, before anyone
        // reads it.
        setenv(Platform::kPlatformRootVariable, root_.c_str(), 1);
    }
    ~FakeRoot() { fs::remove_all(root_); }
    std::string MountInfo() const { return root_ + "/proc/self/mountinfo"; }

private:
    std::ofstream Open(const std::string& relative)
    {
        const fs::path path = fs::path(root_) / relative;
        fs::create_directories(path.parent_path());
        return std::ofstream(path);
    }
    // Lays out one device as sysfs does: its folder with a dev file, and a link to that folder
    // under sys/dev/block named by its numbers. For a partition, folder is the partition's and the
    // disk is its parent.
    void Block(const std::string& folder, const std::string& numbers, bool partition, int removable)
    {
        const fs::path dir = fs::path(root_) / "sys/devices" / folder;
        fs::create_directories(dir);
        std::ofstream(dir / "dev") << numbers << "\n";
        fs::path disk = dir;
        if (partition) {
            std::ofstream(dir / "partition") << "1\n";
            disk = dir.parent_path();
            std::ofstream(disk / "dev") << numbers.substr(0, numbers.find(':')) << ":0\n";
        }
        // The flag belongs to the whole disk, so for sdb1 it is written in the folder of sdb.
        std::ofstream(disk / "removable") << removable << "\n";
        const fs::path link = fs::path(root_) / "sys/dev/block" / numbers;
        fs::create_directories(link.parent_path());
        // A relative link, as in the real sysfs, stays inside the fake root.
        fs::create_directory_symlink(fs::relative(dir, link.parent_path()), link);
    }
    std::string root_;
};

std::size_t BaselineRead(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string_view> fields;
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        // The views point into line, which the next getline overwrites, so no field may be kept
        // past its own round.
        fields.clear();
        std::string_view rest = line;
        for (std::size_t space; (space = rest.find(' ')) != std::string_view::npos; rest.remove_prefix(space + 1))
            fields.push_back(rest.substr(0, space));
        // The loop stops at the last space, so the text after it is added here: "a b c" gives two
        // fields above and the third now.
        fields.push_back(rest);
        count += fields.size();
    }
    return count;
}

bool CountDisc(Platform::VolumeReference, const char*, void* data)
{
    ++*static_cast<int*>(data);
    // BM_DiscPoll expects to count all four discs, so this result has to let the walk go on.
    return false;
}

void BM_DiscPoll(benchmark::State& state)
{
    // Static, so the tree is built once even if the library calls this function several times, and
    // is removed at exit.
    static FakeRoot root;
    Platform::SetVolumeProvider(nullptr);
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        // Both halves are timed by hand in the same round, so a change in machine load falls on
        // both. The time the library itself reports covers the two together.
        auto start = Clock::now();
        const std::size_t fields = BaselineRead(root.MountInfo());
        baseline += std::chrono::duration<double>(Clock::now() - start).count();
        if (fields < kLines * 10) state.SkipWithError("baseline read too little");

        start = Clock::now();
        int discs = 0;
        Platform::EnumerateDiscVolumes(&CountDisc, &discs);
        // Asks for the disc added last, in lower case and with a backslash, though the label is
        // "Game Disc 4" and the file Data/Game.qpk. The match therefore has to ignore case and
        // take either separator.
        const Corvalde::STL::String found = Installer::InstallerPaths::FindVolumeByName("game disc 4", "Data\\game.qpk");
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (discs != 4 || found.empty()) state.SkipWithError("the discs were not found");
    }
    // A value of 0.5 means that a poll takes twice as long as the plain read.
    state.counters["ratio"] = baseline / ours;
    state.counters["polls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) / ours);
}
BENCHMARK(BM_DiscPoll)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
