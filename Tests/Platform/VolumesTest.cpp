/*
 * Checks the mountinfo parser, the label decoder and the disc volume functions built on them. The
 * first two groups pass strings straight in. The fixture builds a small root of sysfs folders, a
 * mount table and label links, and names it to the provider through an environment variable. A
 * volume test first describes its block devices, then mounts them, and then lists, ejects or looks
 * up paths, so what counts as a disc follows from the removable flag and the mount lines it wrote.
 */
#include "Platform/Volumes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Support/TestFiles.h"

namespace Platform = Corvalde::Platform;
namespace fs = std::filesystem;

namespace {

TEST(VolumesMountInfo, ParsesTheFieldsOfEachLine)
{
    struct Case {
        const char* line;
        bool parsed;
        uint32_t major, minor;
        const char* mountPoint;
        const char* type;
        const char* source;
    };
    // The number of optional fields before the lone hyphen varies, so type and source are found
    // from the hyphen and not at a fixed position. In the first line master:1 is the one optional
    // field, then ext3 is the type and /dev/root the source. Major 4294967296 is one more than 32
    // bits hold and must refuse the line, not wrap to 0.
    const Case cases[] = {
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", true, 98, 0, "/mnt2", "ext3",
         "/dev/root"},
        // No optional field, several of them, and no super options.
        {"22 1 8:17 / /media/u/stick rw - vfat /dev/sdb1 rw", true, 8, 17, "/media/u/stick", "vfat", "/dev/sdb1"},
        {"22 1 8:17 / /a rw shared:3 master:2 propagate_from:1 unbindable - vfat /dev/sdb1", true, 8, 17, "/a", "vfat",
         "/dev/sdb1"},
        // The kernel's escapes for space, tab, line feed and backslash.
        {"30 1 11:0 / /media/My\\040Disc\\011x\\012y\\134z rw - iso9660 /dev/sr0 ro", true, 11, 0,
         "/media/My Disc\tx\ny\\z", "iso9660", "/dev/sr0"},
        // A backslash that starts no escape stays; so does "\\8".
        {"30 1 11:0 / /a\\b\\800 rw - udf /dev/sr0 ro", true, 11, 0, "/a\\b\\800", "udf", "/dev/sr0"},
        {"30 1 259:65536 / / rw - ext4 /dev/nvme0n1p2 rw", true, 259, 65536, "/", "ext4", "/dev/nvme0n1p2"},
        {"25 1 0:22 / /proc rw - proc proc rw", true, 0, 22, "/proc", "proc", "proc"},
        {"40 1 0:50 / /srv/with\\040space rw - fuse.sshfs user@host:/a\\040b rw", true, 0, 50, "/srv/with space",
         "fuse.sshfs", "user@host:/a b"},
        // Odd lines.
        {"", false, 0, 0, "", "", ""},
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 ext3 /dev/root rw", false, 0, 0, "", "", ""},
        {"36 35 98:0 /mnt1 - ext3 /dev/root rw", false, 0, 0, "", "", ""},
        {"36 35 98:0 /mnt1 /mnt2 rw -", false, 0, 0, "", "", ""},
        {"36 35 98:0 /mnt1 /mnt2 rw - ext3", false, 0, 0, "", "", ""},
        {"36 35 98-0 /mnt1 /mnt2 rw - ext3 /dev/root rw", false, 0, 0, "", "", ""},
        {"36 35 98:x /mnt1 /mnt2 rw - ext3 /dev/root rw", false, 0, 0, "", "", ""},
        {"36 35 4294967296:0 /mnt1 /mnt2 rw - ext3 /dev/root rw", false, 0, 0, "", "", ""},
        {"36 35 :0 /mnt1 /mnt2 rw - ext3 /dev/root rw", false, 0, 0, "", "", ""},
        {"36 35 8:1 /mnt1 relative rw - ext3 /dev/root rw", false, 0, 0, "", "", ""},
        {"36 35 8:1 /mnt1 /mnt2 rw -  /dev/root rw", false, 0, 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Platform::MountEntry entry;
        // The marker shows that a refused line leaves the entry alone. A parser that stored fields
        // as it went would fail here on lines whose fault comes after the mount point, such as the
        // one that ends in "- ext3".
        entry.mountPoint = "unchanged";
        ASSERT_EQ(Platform::ParseMountInfoLine(c.line, entry), c.parsed);
        if (!c.parsed) {
            EXPECT_EQ(entry.mountPoint, "unchanged");
            continue;
        }
        EXPECT_EQ(entry.major, c.major);
        EXPECT_EQ(entry.minor, c.minor);
        EXPECT_EQ(entry.mountPoint, c.mountPoint);
        EXPECT_EQ(entry.fileSystem, c.type);
        EXPECT_EQ(entry.source, c.source);
    }
}

TEST(VolumesLabels, DecodesHexEscapes)
{
    EXPECT_EQ(Platform::DecodeLabelName("My\\x20Disc"), "My Disc");
    // The input holds four-character escapes with hex digits in either case; each becomes one
    // byte, so two of them make one UTF-8 character.
    EXPECT_EQ(Platform::DecodeLabelName("\\xc3\\xa9t\\xC3\\xA9"), "\xc3\xa9t\xc3\xa9");
    // An escape with one digit, with wrong digits or cut off at the end stays as it is written.
    EXPECT_EQ(Platform::DecodeLabelName("a\\x2"), "a\\x2");
    EXPECT_EQ(Platform::DecodeLabelName("a\\xzz\\"), "a\\xzz\\");
}

// A fake platform root: sysfs folders, mountinfo lines and label links
// written by the test, named to the provider through the environment.
class VolumesFakeRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The empty table is made first, so a test that mounts nothing still has one to read, and
        // the variable is set before the provider is reset.
        fs::create_directories(root_ + "/proc/self");
        std::ofstream(root_ + "/proc/self/mountinfo");
        setenv(Platform::kPlatformRootVariable, root_.c_str(), 1);
        Platform::SetVolumeProvider(nullptr);
    }
    void TearDown() override { unsetenv(Platform::kPlatformRootVariable); }
    static void Write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static void Link(const fs::path& target, const fs::path& link)
    {
        fs::create_directories(link.parent_path());
        // Creating a link fails if the name exists, and a disk is linked once for each of its
        // partitions, so the old link goes first. The target is relative to the link's folder:
        // sys/dev/block/8:17 leads to ../../devices/pci0/usb1/block/sdb/sdb1.
        fs::remove(link);
        fs::create_directory_symlink(fs::relative(target, link.parent_path()), link);
    }
    // A block device folder below sys/devices; a partition's disk is its
    // parent folder, which gets the removable flag.
    void AddBlock(const std::string& folder, const std::string& numbers, bool partition, int removable)
    {
        const fs::path dir = fs::path(root_) / "sys/devices" / folder;
        Write(dir / "dev", numbers + "\n");
        fs::path disk = dir;
        if (partition) {
            Write(dir / "partition", "1\n");
            disk = dir.parent_path();
            // The disk's number is the partition's major with minor 0, so "8:17" gives "8:0". The
            // disk gets no link under sys/dev/block; it is reached by its name in sys/class/block
            // or as the partition's parent folder.
            Write(disk / "dev", numbers.substr(0, numbers.find(':')) + ":0\n");
            Link(disk, fs::path(root_) / "sys/class/block" / disk.filename());
        }
        // For a whole device, disk is still the device's own folder, so the flag lies beside its
        // dev file.
        Write(disk / "removable", std::to_string(removable) + "\n");
        Link(dir, fs::path(root_) / "sys/dev/block" / numbers);
        Link(dir, fs::path(root_) / "sys/class/block" / dir.filename());
    }
    // Mounts numbers at root/relative (made); the escaped form goes into
    // mountinfo.
    std::string Mount(const std::string& numbers, const std::string& relative, const std::string& source)
    {
        // An empty relative path stands for the real "/", not for the fake root, and no folder is
        // made for it.
        const std::string point = relative.empty() ? "/" : root_ + "/" + relative;
        if (!relative.empty()) fs::create_directories(point);
        std::string escaped;
        // Fields in mountinfo are separated by spaces, so "m/My Disc" must be written as
        // "m/My\040Disc" or the line would have one field too many. Only spaces are escaped here,
        // so test paths must not hold tabs, line feeds or backslashes.
        for (char c : point) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        std::ofstream(root_ + "/proc/self/mountinfo", std::ios::app)
            << ++mounts_ << " 1 " << numbers << " / " << escaped << " rw shared:1 - auto " << source << " rw\n";
        return point;
    }
    void Label(const std::string& escapedLabel, const std::string& device)
    {
        fs::create_directories(root_ + "/dev/disk/by-label");
        // Seen from dev/disk/by-label, "../../sr0" is dev/sr0 under the fake root. That node is
        // never made, so the link dangles and can be matched only by where it points.
        fs::create_symlink("../../" + device, root_ + "/dev/disk/by-label/" + escapedLabel);
    }
    // "REF NAME ROOT" of every listed disc.
    static std::vector<std::string> List()
    {
        std::vector<std::string> out;
        Platform::EnumerateDiscVolumes(
            [](Platform::VolumeReference reference, const char* name, void* data) {
                // The root path is asked for inside the callback, so a reference must already be
                // usable while the walk is still running.
                static_cast<std::vector<std::string>*>(data)->push_back(std::to_string(reference) + " " + name + " " +
                                                                        Platform::GetVolumeRootPath(reference));
                // Returning false lets the walk go on to the next disc.
                return false;
            },
            &out);
        return out;
    }
    std::string MountInfo() const { return Corvalde::Test::ReadAll(root_ + "/proc/self/mountinfo"); }
    // Members are initialised in the order of declaration, so folder_ must stay above root_, which
    // takes its path.
    Corvalde::Test::TemporaryFolder folder_{"volumes"};
    const std::string root_ = folder_.Path();
    int mounts_ = 20;
};

TEST_F(VolumesFakeRoot, WholeEjectableMediaByDeviceName)
{
    AddBlock("pci0/usb1/block/sdb/sdb1", "8:17", true, 1);  // a partition of a removable disk
    AddBlock("pci0/ata2/block/sr0", "11:0", false, 1);      // a whole removable disk
    AddBlock("virtual/block/loop0", "7:0", false, 0);       // a loop device
    AddBlock("pci0/ata1/block/sda/sda1", "8:1", true, 0);   // a fixed disk
    fs::create_directories(root_ + "/sys/class/block/notblock");  // no "dev": not a block device
    Write(fs::path(root_) / "sys/class/block/notblock/removable", "1\n");
    // A partition takes the flag of its disk, and a leading "/dev/" is accepted. Other names with
    // a slash are refused: "sdb/sdb1" would lead to a real folder through the disk's link, yet it
    // is no device name.
    const struct {
        const char* device;
        bool ejectable;
    } cases[] = {
        {"sdb1", true}, {"/dev/sdb1", true}, {"sdb", true},  {"sr0", true},       {"loop0", false},
        {"sda1", false}, {"sda", false},     {"nosuch", false}, {"notblock", false}, {"", false},
        {"../sdb", false}, {"sdb/sdb1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Platform::IsWholeEjectableMedia(c.device), c.ejectable) << c.device;
    EXPECT_FALSE(Platform::IsWholeEjectableMedia(nullptr));
}

TEST_F(VolumesFakeRoot, ListsOnlyDiscsWithLabelOrFolderName)
{
    AddBlock("pci0/usb1/block/sdb/sdb1", "8:17", true, 1);
    AddBlock("pci0/ata2/block/sr0", "11:0", false, 1);
    AddBlock("virtual/block/loop0", "7:0", false, 0);
    AddBlock("pci0/ata1/block/sda/sda1", "8:1", true, 0);
    Mount("0:22", "proc", "proc");
    Mount("8:1", "", "/dev/sda1");
    const std::string stick = Mount("8:17", "m/My Disc", "/dev/sdb1");
    const std::string cd = Mount("11:0", "m/cd", "/dev/sr0");
    Mount("7:0", "m/img", "/dev/loop0");
    Mount("9:9", "m/gone", "/dev/md9");  // no sysfs entry
    // An escape takes exactly two hex digits, so "\x202" is a space followed by the digit 2 and
    // the name becomes "Game Disc 2".
    Label("Game\\x20Disc\\x202", "sr0");
    // A label alone does not make a disc: the fixed disk has one and must stay out of the list.
    Label("ROOT", "sda1");
    // The same stick bound a second time is a second volume.
    const std::string bound = Mount("8:17", "m/bound", "/dev/sdb1");

    // Only listed discs are numbered. The second stick mount is the seventh line of the table but
    // gets reference 3. The stick has no label, so each of its mounts is named after the last
    // folder of its mount point.
    EXPECT_EQ(List(), (std::vector<std::string>{"1 My Disc " + stick + "/", "2 Game Disc 2 " + cd + "/",
                                                "3 bound " + bound + "/"}));
    // Valid references here are 1 to 3, so 0, 4 and -1 lie outside and give an empty path.
    EXPECT_EQ(Platform::GetVolumeRootPath(0), "");
    EXPECT_EQ(Platform::GetVolumeRootPath(4), "");
    EXPECT_EQ(Platform::GetVolumeRootPath(-1), "");

    // A reference is the index into the latest walk.
    const std::string before = MountInfo();
    // Keeps what follows the first line with 8:17, which also drops the two lines before it;
    // neither was a listed disc. The table had to be read beforehand, because opening it with
    // trunc empties it.
    std::ofstream(root_ + "/proc/self/mountinfo", std::ios::trunc) << before.substr(before.find('\n', before.find("8:17")) + 1);
    EXPECT_EQ(List(), (std::vector<std::string>{"1 Game Disc 2 " + cd + "/", "2 bound " + bound + "/"}));
}

TEST_F(VolumesFakeRoot, EjectAllRemovesTheDiscsOnly)
{
    AddBlock("pci0/usb1/block/sdb/sdb1", "8:17", true, 1);
    AddBlock("pci0/ata2/block/sr0", "11:0", false, 1);
    AddBlock("virtual/block/loop0", "7:0", false, 0);
    AddBlock("pci0/ata1/block/sda/sda1", "8:1", true, 0);
    Mount("8:17", "m/stick", "/dev/sdb1");
    Mount("7:0", "m/img", "/dev/loop0");
    Mount("11:0", "m/cd", "/dev/sr0");
    Mount("8:1", "", "/dev/sda1");
    Platform::EjectAllDiscs();
    // Under a fake root an eject is recorded in this log. The lines follow the mount order, and
    // the loop device mounted between the two discs is skipped.
    EXPECT_EQ(Corvalde::Test::ReadAll(root_ + "/ejected.log"), "eject /dev/sdb1\neject /dev/sr0\n");
    EXPECT_TRUE(List().empty());
    const std::string left = MountInfo();
    // The spaces make the search match a whole field; without them "8:1" would also be found in
    // "8:17".
    EXPECT_NE(left.find(" 7:0 "), std::string::npos);
    EXPECT_NE(left.find(" 8:1 "), std::string::npos);
    EXPECT_EQ(left.find(" 8:17 "), std::string::npos);
    // A reference of a walk whose disc is gone ejects nothing.
    EXPECT_FALSE(Platform::EjectVolume(1));
}

TEST_F(VolumesFakeRoot, PathOnEjectableMediaByLongestMountPoint)
{
    AddBlock("pci0/ata2/block/sr0", "11:0", false, 1);
    AddBlock("pci0/ata1/block/sda/sda1", "8:1", true, 0);
    AddBlock("pci0/ata1/block/sda/sda2", "8:2", true, 0);
    Mount("8:1", "", "/dev/sda1");
    const std::string cd = Mount("11:0", "m/cd", "/dev/sr0");
    // A fixed disk mounted inside the disc's folder hides that part of it.
    const std::string inner = Mount("8:2", "m/cd/inner", "/dev/sda2");
    // The longest mount point that holds the path decides. inner + "/file" lies below "/", the
    // disc and inner, and inner is on a fixed disk, so the answer is false. The folder root_ +
    // "/m" has only "/" above it, which is fixed as well.
    const struct {
        std::string path;
        bool ejectable;
    } cases[] = {
        {cd, true},
        {cd + "/", true},
        {cd + "/Data/missing.qpk", true},  // need not exist
        {cd + "/Data/../x", true},
        {cd + "x/file", false},            // a mount point is a whole component
        {inner + "/file", false},
        {root_ + "/m", false},
        {"/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Platform::IsOnEjectableMedia(c.path.c_str()), c.ejectable) << c.path;
    // A relative path is taken against the working folder.
    const fs::path here = fs::current_path();
    fs::current_path(cd);
    EXPECT_TRUE(Platform::IsOnEjectableMedia("Data/file"));
    // The working folder belongs to the whole process, so it is put back for later tests and
    // before the temporary folder is removed. The check above is an EXPECT, so this line runs even
    // if it fails.
    fs::current_path(here);
    // A disc mounted again over the same place hides the earlier mount.
    Mount("8:1", "m/cd", "/dev/sda1");
    // Both mounts have the same length, so the longest match alone does not settle it; the later
    // line of the table must win.
    EXPECT_FALSE(Platform::IsOnEjectableMedia((cd + "/Data").c_str()));
}

TEST_F(VolumesFakeRoot, ARootThatDoesNotFitIsNoRoot)
{
    AddBlock("pci0/ata2/block/sr0", "11:0", false, 1);
    std::string relative = "m";
    while (root_.size() + 1 + relative.size() < 1022) relative += "/" + std::string(40, 'd');
    // The mount point becomes 1022 characters: root_, one "/" and the rest. With its closing "/"
    // and the NUL it fills 1024 bytes, and the extra "x" below goes one past that.
    relative.resize(1022 - root_.size() - 1);  // the root with its "/" is 1023 characters
    const std::string fits = Mount("11:0", relative, "/dev/sr0");
    ASSERT_EQ(fits.size(), 1022u);
    const std::string tooLong = Mount("11:0", relative + "x", "/dev/sr0");
    const std::vector<std::string> listed = List();
    // The disc whose root is too long is still listed and keeps its reference; only its path comes
    // back empty, not cut short.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(Platform::GetVolumeRootPath(1), fits + "/");
    EXPECT_EQ(Platform::GetVolumeRootPath(2), "");
}

}  // namespace
