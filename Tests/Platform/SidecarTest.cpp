/*
 * Checks the reading and writing of single entries in an AppleDouble sidecar. One test writes two
 * entries through the Sidecar functions, then parses the raw file to see where they lie and
 * whether an update kept the same file. The other builds malformed sidecars byte by byte and
 * expects both reading and writing to refuse them, with the sidecar and a file it may link to left
 * unchanged. The fixture supplies the scratch folder in which this happens.
 */
#include "Platform/Sidecar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Support/TestFiles.h"

namespace Sidecar = Corvalde::Platform::Sidecar;
using Corvalde::Test::ReadAll;

namespace {

class SidecarFolder : public testing::Test {
protected:
    SidecarFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sidecar-test-XXXXXX").string();
        folder = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~SidecarFolder() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
        return folder + "/" + name;
    }
    std::string folder;
};

std::string Word(uint32_t value)
{
    uint8_t bytes[4];
    Sidecar::Put32(bytes, value);
    return std::string(reinterpret_cast<char*>(bytes), 4);
}

// A sidecar with the given descriptors, followed by filler up to size.
std::string Build(const std::vector<Sidecar::Entry>& entries, std::size_t size)
{
    // The fixed part takes 4 + 4 + 16 + 2 = 26 bytes and a descriptor 12, so the first free offset
    // is 38 for one entry and 50 for two.
    std::string out = Word(Sidecar::kMagic) + Word(Sidecar::kVersion) + std::string(16, '\0');
    out += static_cast<char>(entries.size() >> 8);
    out += static_cast<char>(entries.size());
    for (const Sidecar::Entry& e : entries) out += Word(e.id) + Word(e.offset) + Word(e.length);
    // Only ever adds bytes: a size below the end of the descriptors cuts nothing, so a truncated
    // sidecar has to be made with substr.
    if (out.size() < size) out += std::string(size - out.size(), 'z');
    return out;
}

std::vector<Sidecar::Entry> Descriptors(const std::string& bytes)
{
    std::vector<Sidecar::Entry> entries;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    // The whole file is in memory, so its length serves for both size arguments. The check is an
    // EXPECT because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(Sidecar::ParseHeader(p, bytes.size(), bytes.size(), entries));
    return entries;
}

}  // namespace

TEST_F(SidecarFolder, SidecarEntriesKeepEachOtherAndTheForkLast)
{
    ASSERT_FALSE(folder.empty());
    const std::string file = Write("f", "data");
    const std::string fork = "FORK-BYTES";
    ASSERT_TRUE(Sidecar::WriteEntry(file.c_str(), Sidecar::kResourceForkEntry,
                                    reinterpret_cast<const uint8_t*>(fork.data()), uint32_t(fork.size())));
    const std::string info(32, 'I');
    // Written after the fork on purpose: the new entry must be placed ahead of the fork that is
    // already there.
    ASSERT_TRUE(Sidecar::WriteEntry(file.c_str(), Sidecar::kFinderInfoEntry,
                                    reinterpret_cast<const uint8_t*>(info.data()), 32));
    std::vector<uint8_t> out;
    bool found = false;
    ASSERT_TRUE(Sidecar::ReadEntry(file.c_str(), Sidecar::kResourceForkEntry, out, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(std::string(out.begin(), out.end()), fork);
    ASSERT_TRUE(Sidecar::ReadEntry(file.c_str(), Sidecar::kFinderInfoEntry, out, found));
    EXPECT_EQ(std::string(out.begin(), out.end()), info);
    const std::string bytes = ReadAll(folder + "/._f");
    const std::vector<Sidecar::Entry> entries = Descriptors(bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.back().id, Sidecar::kResourceForkEntry);
    // The fork ends exactly where the file does, so nothing follows it that growth would have to
    // move.
    EXPECT_EQ(entries.back().offset + entries.back().length, bytes.size());

    // Same length: in place, the same file.
    struct stat before, after;
    ASSERT_EQ(stat((folder + "/._f").c_str(), &before), 0);
    const std::string other(32, 'J');
    ASSERT_TRUE(Sidecar::WriteEntry(file.c_str(), Sidecar::kFinderInfoEntry,
                                    reinterpret_cast<const uint8_t*>(other.data()), 32));
    ASSERT_EQ(stat((folder + "/._f").c_str(), &after), 0);
    // Replacing the sidecar by a new file would change the inode number, so an equal one shows
    // that the bytes were overwritten in place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    ASSERT_TRUE(Sidecar::ReadEntry(file.c_str(), Sidecar::kFinderInfoEntry, out, found));
    EXPECT_EQ(std::string(out.begin(), out.end()), other);

    // Nothing there: found is false, and that is no failure.
    const std::string lone = Write("g", "");
    // The flag is still true from the read above, so the call has to reset it.
    ASSERT_TRUE(Sidecar::ReadEntry(lone.c_str(), Sidecar::kFinderInfoEntry, out, found));
    EXPECT_FALSE(found);
}

TEST_F(SidecarFolder, SidecarHostileOnesAreRefusedAndLeftAlone)
{
    ASSERT_FALSE(folder.empty());
    const std::string victim = Write("victim", "keep");
    struct Case {
        const char* what;
        std::string bytes;  // empty: a link to the victim
        int error;
    };
    // Apart from the link and the plain text, each case breaks one rule. Entry 9 starts right
    // after the descriptors at 50 and runs to 82, over entry 2 at 60. An end of 138 lies outside
    // 60 bytes. Offset 10 falls inside the 26-byte header. The last file is cut to 30 bytes
    // although its one descriptor needs bytes 26 to 38.
    const std::vector<Case> cases = {
        {"a link at the name", "", ELOOP},
        {"not AppleDouble", "not an AppleDouble file at all", EINVAL},
        {"overlapping entries", Build({{9, 50, 32}, {2, 60, 10}}, 100), EINVAL},
        {"an entry past the end", Build({{2, 38, 100}}, 60), EINVAL},
        {"an entry over the descriptors", Build({{2, 10, 4}}, 60), EINVAL},
        {"descriptors past the end", Build({{2, 50, 4}}, 54).substr(0, 30), EINVAL},
    };
    const std::string info(32, 'I');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = Write("f", "data");
        // What the last case left is unlinked first, since writing through its link would change
        // the victim.
        const std::string sidecar = folder + "/._f";
        ::unlink(sidecar.c_str());
        if (c.bytes.empty())
            ASSERT_EQ(::symlink(victim.c_str(), sidecar.c_str()), 0);
        else
            Write("._f", c.bytes);
        std::vector<uint8_t> out;
        // Preset to true, so a refusal must clear it and not just leave it alone.
        bool found = true;
        errno = 0;
        EXPECT_FALSE(Sidecar::ReadEntry(file.c_str(), Sidecar::kFinderInfoEntry, out, found));
        EXPECT_EQ(errno, c.error);
        EXPECT_FALSE(found);
        EXPECT_FALSE(Sidecar::WriteEntry(file.c_str(), Sidecar::kFinderInfoEntry,
                                         reinterpret_cast<const uint8_t*>(info.data()), 32));
        EXPECT_EQ(ReadAll(victim), "keep");
        struct stat st;
        // lstat looks at the name itself. stat would follow the link and could not tell whether it
        // had been replaced.
        ASSERT_EQ(lstat(sidecar.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.bytes.empty());
        if (!c.bytes.empty()) {
            EXPECT_EQ(ReadAll(sidecar), c.bytes);
        }
    }
}
