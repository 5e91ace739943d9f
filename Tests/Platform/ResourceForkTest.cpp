/*
 * Drives the File calls on paths ending in ..namedfork/rsrc and checks that the fork's bytes land
 * in the AppleDouble sidecar, which lies beside the file under its name with ._ in front. The
 * fixture installs the fork support before a test opens anything and provides a scratch folder.
 * Tests write through a handle, close it and read the entry back with the Sidecar functions, so
 * the two layers check one another. Others plant hand-built sidecars and expect unfit ones to be
 * refused untouched, or probe the size limit and the unsupported calls.
 */
#include "Platform/ResourceFork.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Platform/Sidecar.h"
#include "Support/TestFiles.h"

namespace File = Corvalde::File;
namespace ResourceFork = Corvalde::Platform::ResourceFork;
namespace Sidecar = Corvalde::Platform::Sidecar;
using Corvalde::Test::ReadAll;

namespace {

class ResourceForkFolder : public testing::Test {
protected:
    ResourceForkFolder()
    {
        ResourceFork::Install();
        // mkdtemp fills in the last six characters in place. On failure folder is empty, which the
        // tests assert on first, so that they do not write to names directly under the root.
        std::string pattern = (std::filesystem::temp_directory_path() / "fork-test-XXXXXX").string();
        folder = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~ResourceForkFolder() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
        return folder + "/" + name;
    }
    std::string Fork(const std::string& name) const { return folder + "/" + name + "/..namedfork/rsrc"; }
    // A failed read and a missing entry give the same marker text, so a comparison fails with
    // something readable.
    static std::string Entry(const std::string& file, uint32_t id)
    {
        std::vector<uint8_t> out;
        bool found = false;
        if (!Sidecar::ReadEntry(file.c_str(), id, out, found) || !found) return "<none>";
        return std::string(out.begin(), out.end());
    }
    std::string folder;
};

std::string Word(uint32_t value)
{
    uint8_t bytes[4];
    Sidecar::Put32(bytes, value);
    return std::string(reinterpret_cast<char*>(bytes), 4);
}

// The header has 26 bytes: 4 magic, 4 version, 16 zero bytes and a 2-byte count, high byte first.
// A descriptor takes 12, so data starts at 38 with one entry and at 50 with two. Offsets are
// written as given, which lets tests build broken files.
std::string Build(const std::vector<Sidecar::Entry>& entries, const std::string& data)
{
    std::string out = Word(Sidecar::kMagic) + Word(Sidecar::kVersion) + std::string(16, '\0');
    out += static_cast<char>(entries.size() >> 8);
    out += static_cast<char>(entries.size());
    for (const Sidecar::Entry& e : entries) out += Word(e.id) + Word(e.offset) + Word(e.length);
    return out + data;
}

}  // namespace

TEST_F(ResourceForkFolder, ResourceForkWritesGrowsAndReadsBack)
{
    ASSERT_FALSE(folder.empty());
    const std::string file = Write("f", "data fork");
    File::Handle fork = nullptr;
    // The data file must exist, but the sidecar need not: the writes below bring it into being.
    ASSERT_TRUE(File::Open(Fork("f").c_str(), File::kModeWriteExisting, fork));
    ASSERT_TRUE(File::WriteAtN(fork, "hello", 0, 5, 0));
    ASSERT_TRUE(File::WriteAtN(fork, " world", 5, 6, 0));
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(fork, info));
    EXPECT_EQ(info.size, 11u);
    ASSERT_TRUE(File::Flush(fork));
    ASSERT_TRUE(File::Close(fork));
    EXPECT_EQ(Entry(file, Sidecar::kResourceForkEntry), "hello world");
    EXPECT_EQ(ReadAll(file), "data fork");

    // Read back through the other separator, with a short read at the end.
    File::Handle reader = nullptr;
    const std::string back = folder + "/f\\..namedfork\\rsrc";
    ASSERT_TRUE(File::Open(back.c_str(), File::kModeReadExisting, reader));
    char text[32] = {};
    // The count goes in as the room and comes out as the bytes read. From offset 6 of 11 bytes 5
    // remain, so the call succeeds, with code 7 marking the short read.
    uint32_t count = sizeof text;
    ASSERT_TRUE(File::ReadAt(reader, text, 6, count, 0));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(File::GetLastError(), 7u);
    EXPECT_EQ(std::string(text, count), "world");
    ASSERT_TRUE(File::Close(reader));
    ASSERT_TRUE(File::GetFileInfoByPath(Fork("f").c_str(), info));
    EXPECT_EQ(info.size, 11u);

    // SetEndOfFile cuts the sidecar with the fork.
    ASSERT_TRUE(File::Open(Fork("f").c_str(), File::kModeWriteExisting, fork));
    ASSERT_TRUE(File::SetEndOfFile(fork, 4, File::kFromBeginning));
    ASSERT_TRUE(File::Close(fork));
    EXPECT_EQ(Entry(file, Sidecar::kResourceForkEntry), "hell");
    const std::string bytes = ReadAll(folder + "/._f");
    // The fork is last in the sidecar, so cutting it must shorten the sidecar too. Bytes left
    // behind would show here as another ending.
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "hell");

    // A file without a sidecar has an empty fork, and reading makes none.
    Write("g", "");
    ASSERT_TRUE(File::Open(Fork("g").c_str(), File::kModeReadExisting, reader));
    count = sizeof text;
    ASSERT_TRUE(File::ReadAt(reader, text, 0, count, 0));
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(File::Close(reader));
    EXPECT_FALSE(std::filesystem::exists(folder + "/._g"));
    // The file of the fork is as before, and Delete takes the sidecar along.
    ASSERT_TRUE(File::Delete(file.c_str()));
    EXPECT_FALSE(std::filesystem::exists(folder + "/._f"));
}

TEST_F(ResourceForkFolder, ResourceForkMovesTheForkLastAndKeepsFinderInfo)
{
    ASSERT_FALSE(folder.empty());
    const std::string file = Write("f", "");
    // The fork first, Finder info after it: the fork cannot grow in place.
    const std::string info(32, 'I');
    // Two descriptors end at 26 + 2 * 12 = 50, so the fork fills 50 to 54 and the Finder info 54
    // to 86. Growing the fork to 9 bytes in place would reach 59 and overwrite the first 5 bytes
    // of the info.
    Write("._f", Build({{2, 50, 4}, {9, 54, 32}}, "FORK" + info));
    File::Handle fork = nullptr;
    ASSERT_TRUE(File::Open(Fork("f").c_str(), File::kModeWriteExisting, fork));
    ASSERT_TRUE(File::WriteAtN(fork, "GROWN", 4, 5, 0));
    ASSERT_TRUE(File::Close(fork));
    EXPECT_EQ(Entry(file, Sidecar::kResourceForkEntry), "FORKGROWN");
    EXPECT_EQ(Entry(file, Sidecar::kFinderInfoEntry), info);
    // No entry 2 yet: one is added after entry 9.
    const std::string other = Write("g", "");
    // With one descriptor the info starts at 38. A second descriptor needs bytes 38 to 50, so the
    // info has to move to make room for it.
    Write("._g", Build({{9, 38, 32}}, info));
    ASSERT_TRUE(File::Open(Fork("g").c_str(), File::kModeWriteExisting, fork));
    ASSERT_TRUE(File::WriteAtN(fork, "NEW", 0, 3, 0));
    ASSERT_TRUE(File::Close(fork));
    EXPECT_EQ(Entry(other, Sidecar::kResourceForkEntry), "NEW");
    EXPECT_EQ(Entry(other, Sidecar::kFinderInfoEntry), info);
}

TEST_F(ResourceForkFolder, ResourceForkOpenRefusals)
{
    ASSERT_FALSE(folder.empty());
    const std::string victim = Write("victim", "keep");
    ASSERT_EQ(::mkdir((folder + "/dir").c_str(), 0777), 0);
    // The link leads to a regular file, yet its fork is refused: the name itself counts, not what
    // it points to.
    ASSERT_EQ(::symlink(victim.c_str(), (folder + "/link").c_str()), 0);
    File::Handle fork = nullptr;
    // No regular file there: code 2, whatever the mode.
    for (const char* name : {"missing", "dir", "link"}) {
        SCOPED_TRACE(name);
        for (uint32_t mode : {File::kModeWriteExisting, File::kModeReadExisting}) {
            EXPECT_FALSE(File::Open(Fork(name).c_str(), mode, fork));
            EXPECT_EQ(File::GetLastError(), 2u);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/._missing"));
    EXPECT_FALSE(std::filesystem::is_symlink(folder + "/._link"));

    // A refused sidecar: code 8, and nothing written into it.
    struct Case {
        const char* what;
        std::string bytes;  // empty: a link to the victim
    };
    // Entry 9 spans 38 to 70, so it covers the second descriptor at 38 to 50 as well as entry 2 at
    // 60 to 70. The entry past the end would reach 138 in a file of 43 bytes. The plain text is
    // longer than the 26-byte header, so it is its content that gets it refused.
    const std::vector<Case> cases = {
        {"a link at the name", ""},
        {"overlapping entries", Build({{9, 38, 32}, {2, 60, 10}}, std::string(40, 'x'))},
        {"an entry past the end", Build({{2, 38, 100}}, "short")},
        {"not AppleDouble", "just some text, long enough for a header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write("f", "data");
        // The old sidecar is unlinked before the next is written: the first case leaves a link to
        // the victim, and a stream opened on that name would follow it and overwrite the victim.
        const std::string sidecar = folder + "/._f";
        ::unlink(sidecar.c_str());
        if (c.bytes.empty())
            ASSERT_EQ(::symlink(victim.c_str(), sidecar.c_str()), 0);
        else
            Write("._f", c.bytes);
        for (uint32_t mode : {File::kModeWriteExisting, File::kModeReadExisting}) {
            EXPECT_FALSE(File::Open(Fork("f").c_str(), mode, fork));
            EXPECT_EQ(File::GetLastError(), 8u);
        }
        File::FileInfo info{};
        EXPECT_FALSE(File::GetFileInfoByPath(Fork("f").c_str(), info));
        EXPECT_EQ(ReadAll(victim), "keep");
        if (c.bytes.empty())
            EXPECT_TRUE(std::filesystem::is_symlink(sidecar));
        else
            EXPECT_EQ(ReadAll(sidecar), c.bytes);
    }
}

TEST_F(ResourceForkFolder, ResourceForkStopsShortOfFourGigabytes)
{
    ASSERT_FALSE(folder.empty());
    const std::string file = Write("f", "");
    File::Handle fork = nullptr;
    ASSERT_TRUE(File::Open(Fork("f").c_str(), File::kModeWriteExisting, fork));
    // The sidecar is sparse: only the last byte is written.
    ASSERT_TRUE(File::WriteAtN(fork, "z", 0xFFFFFFFEll, 1, 0));
    uint32_t count = 1;
    EXPECT_FALSE(File::WriteAt(fork, "z", 0xFFFFFFFFll, count, 0));
    EXPECT_EQ(File::GetLastError(), 8u);
    EXPECT_FALSE(File::SetEndOfFile(fork, 0x100000000ll, File::kFromBeginning));
    EXPECT_EQ(File::GetLastError(), 8u);
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(fork, info));
    EXPECT_EQ(info.size, 0xFFFFFFFFull);
    ASSERT_TRUE(File::Close(fork));
    // Looked up again with the handle closed. The fork starts at 38 or later, so its end lies
    // beyond 32 bits, and adding offset and length needs wider arithmetic.
    ASSERT_TRUE(File::GetFileInfoByPath(Fork("f").c_str(), info));
    EXPECT_EQ(info.size, 0xFFFFFFFFull);
}

TEST_F(ResourceForkFolder, ResourceForkOtherOperationsAreUnsupported)
{
    ASSERT_FALSE(folder.empty());
    const std::string file = Write("f", "data");
    const std::string path = Fork("f");
    File::Handle fork = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::kModeWriteExisting, fork));
    char byte = 0;
    uint32_t count = 1;
    // Transfers on a fork handle name their offset. Calls that rely on a current position fail
    // with code 9.
    EXPECT_FALSE(File::Read(fork, &byte, count));
    EXPECT_EQ(File::GetLastError(), 9u);
    EXPECT_FALSE(File::SetPosition(fork, 0, File::kFromBeginning));
    EXPECT_EQ(File::GetLastError(), 9u);
    ASSERT_TRUE(File::Close(fork));
    EXPECT_FALSE(File::Delete(path.c_str()));
    EXPECT_EQ(File::GetLastError(), 9u);
    EXPECT_FALSE(File::Move(file.c_str(), path.c_str()));
    EXPECT_EQ(File::GetLastError(), 9u);
    EXPECT_FALSE(File::CreateDirectory(path.c_str(), true));
    EXPECT_EQ(File::GetLastError(), 9u);
    EXPECT_EQ(ReadAll(file), "data");
    // The fork's file answers for it; the path texts pass down.
    EXPECT_EQ(File::GetPathType(path.c_str()), File::kPathFile);
    EXPECT_EQ(File::GetPathType(Fork("none").c_str()), File::kPathNone);
    EXPECT_TRUE(File::IsRootedPath(path.c_str()));
}
