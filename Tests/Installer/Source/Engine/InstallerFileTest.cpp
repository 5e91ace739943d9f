/*
 * Exercises InstallerFile on real files in temporary folders: opening, creating, reading,
 * resizing, resource forks, files of four gigabytes, and Finder type, creator and flags. Results
 * are checked by code and by the step name in the message, then confirmed on disk. The Finder
 * tests run against two stores, extended attributes and a "._" sidecar file, chosen by a global
 * switch that has to be turned back on afterwards. A small parser here reads the sidecar without
 * using the code that writes it.
 */
#include "Engine/InstallerFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Platform/FinderInfo.h"
#include "Platform/ResourceFork.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::TempFolder;

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

bool Contains(const STL::String& text, const std::string& part) { return S(text).find(part) != std::string::npos; }

TEST(EngineInstallerFile, CreateWriteReopenReadWithBackslashPath)
{
    TempFolder folder;
    InstallerFile file;
    // An object that has not opened a file yet reports this placeholder as its name.
    EXPECT_EQ(S(file.GetName()), "<unknown>");
    // Mixes both separators. The name reported below is the path on disk, with a slash.
    std::string installerPath = folder.Path() + "\\a.txt";
    ASSERT_EQ(file.Create(installerPath.c_str()).code, 0);
    EXPECT_EQ(S(file.GetName()), folder.File("a.txt"));
    ASSERT_EQ(file.Overwrite(5, "hello").code, 0);
    ASSERT_EQ(file.Close().code, 0);
    EXPECT_FALSE(file.IsOpen());
    // Closing an object that is already closed succeeds.
    EXPECT_EQ(file.Close().code, 0);

    ASSERT_EQ(file.Open(installerPath.c_str()).code, 0);
    char bytes[5] = {};
    // Two reads of 2 and 3 bytes show that the position moves on. The next read starts at the end
    // and is an error, not a short read.
    ASSERT_EQ(file.Read(2, bytes).code, 0);
    ASSERT_EQ(file.Read(3, bytes + 2).code, 0);
    EXPECT_EQ(std::string(bytes, 5), "hello");
    const InstallerResult past = file.Read(1, bytes);
    EXPECT_EQ(past.code, 3);
    EXPECT_TRUE(Contains(past.message, "(InstallerFile::Read)"));
    uint32_t size = 0;
    EXPECT_EQ(file.GetFileSize(size).code, 0);
    EXPECT_EQ(size, 5u);
    ASSERT_EQ(file.Resize(2).code, 0);
    EXPECT_EQ(file.GetFileSize(size).code, 0);
    EXPECT_EQ(size, 2u);
}

TEST(EngineInstallerFile, OpenFailuresKeepTheObjectUsable)
{
    TempFolder folder;
    const std::string first = folder.Write("first", "1");
    const std::string second = folder.Write("second", "2");
    InstallerFile file;
    const InstallerResult missing = file.Open(folder.File("none").c_str());
    EXPECT_EQ(missing.code, 3);
    EXPECT_TRUE(Contains(missing.message, folder.File("none")));
    EXPECT_TRUE(Contains(missing.message, "(InstallerFile::Open)"));
    EXPECT_FALSE(file.IsOpen());

    ASSERT_EQ(file.Open(first.c_str()).code, 0);
    const InstallerResult twice = file.Open(second.c_str());
    EXPECT_EQ(twice.code, 3);
    EXPECT_TRUE(Contains(twice.message, "(InstallerFile::Open)"));
    // The refused second open leaves the first file held under its own name.
    EXPECT_EQ(S(file.GetName()), first);

    // The fork of an existing file opens (the resource-fork layer); that
    // of a missing file fails as a missing file does.
    Platform::ResourceFork::Install();
    InstallerFile fork;
    ASSERT_EQ(fork.OpenRF(first.c_str()).code, 0);
    EXPECT_EQ(fork.Overwrite(4, "RSRC").code, 0);
    EXPECT_EQ(fork.Resize(3).code, 0);
    EXPECT_EQ(fork.Close().code, 0);
    // Writing the fork must not touch the file's ordinary content.
    EXPECT_EQ(TempFolder::Read(first), "1");
    const std::string sidecar = TempFolder::Read(folder.File("._first"));
    // The sidecar ends with the fork's data, and "RSRC" cut to 3 bytes leaves "RSR".
    EXPECT_EQ(sidecar.substr(sidecar.size() - 3), "RSR");
    const InstallerResult rf = fork.OpenRF(folder.File("none").c_str());
    EXPECT_EQ(rf.code, 3);
    EXPECT_TRUE(Contains(rf.message, "(InstallerFile::Open)"));
    EXPECT_TRUE(Contains(rf.message, folder.File("none") + "/..namedfork/rsrc"));
    // This object still holds the file opened at the start, so opening a fork is refused just as a
    // second Open was.
    EXPECT_EQ(file.OpenRF(first.c_str()).code, 3);
}

TEST(EngineInstallerFile, ReadOnlyFileOpensThroughTheSecondAttempt)
{
    // Root passes the permission check, so the first attempt would succeed and the fallback would
    // not be tested.
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    TempFolder folder;
    const std::string path = folder.Write("ro", "data");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    InstallerFile file;
    EXPECT_EQ(file.Open(path.c_str()).code, 0);
}

TEST(EngineInstallerFile, CreateOnAnOpenObjectClosesTheHeldFileFirst)
{
    TempFolder folder;
    InstallerFile file;
    ASSERT_EQ(file.Create(folder.File("one").c_str()).code, 0);
    ASSERT_EQ(file.Overwrite(3, "abc").code, 0);
    ASSERT_EQ(file.Create(folder.File("two").c_str()).code, 0);
    // The object now holds the second file, yet the first must already have its content on disk.
    EXPECT_EQ(TempFolder::Read(folder.File("one")), "abc");
    EXPECT_EQ(S(file.GetName()), folder.File("two"));
}

TEST(EngineInstallerFile, CreateNewRefusesAnythingAtTheName)
{
    TempFolder folder;
    const std::string target = folder.Write("target", "keep me");
    ASSERT_EQ(symlink(target.c_str(), folder.File("link").c_str()), 0);
    InstallerFile file;
    // The link leads to a file that exists. It must be refused as a name in use, not followed.
    for (const std::string& name : {std::string("target"), std::string("link")}) {
        const InstallerResult result = file.CreateNew(folder.File(name).c_str());
        EXPECT_EQ(result.code, 3) << name;
        EXPECT_TRUE(Contains(result.message, "(InstallerFile::CreateNew)"));
    }
    EXPECT_EQ(TempFolder::Read(target), "keep me");
    // Create follows the link and truncates; CreateNew is the form for
    // working names.
    EXPECT_EQ(file.CreateNew(folder.File("fresh").c_str()).code, 0);
}

TEST(EngineInstallerFile, SizesAroundFourGigabytes)
{
    TempFolder folder;
    const std::string below = folder.File("f1");
    const std::string at = folder.File("f2");
    { InstallerFile make; ASSERT_EQ(make.Create(below.c_str()).code, 0); }
    { InstallerFile make; ASSERT_EQ(make.Create(at.c_str()).code, 0); }
    // Sets the length without writing data, so the files take little room where the file system
    // supports holes. 4294967295 is the largest uint32_t; the second file is one byte longer.
    ASSERT_EQ(truncate(below.c_str(), 4294967295ll), 0);
    ASSERT_EQ(truncate(at.c_str(), 4294967296ll), 0);

    InstallerFile file;
    uint32_t size = 0;
    ASSERT_EQ(file.Open(below.c_str()).code, 0);
    EXPECT_EQ(file.GetFileSize(size).code, 0);
    EXPECT_EQ(size, 4294967295u);
    file.Close();
    ASSERT_EQ(file.Open(at.c_str()).code, 0);
    const InstallerResult over = file.GetFileSize(size);
    EXPECT_EQ(over.code, 2);
    // Both files report the same number, so the code alone tells them apart: 0 for a true size, 2
    // for one that was cut to fit.
    EXPECT_EQ(size, 0xFFFFFFFFu);
    EXPECT_TRUE(Contains(over.message, "(InstallerFile::GetFileSize)"));
    file.Close();

    Util::Buffer<0, uint8_t> buffer;
    const InstallerResult whole = InstallerFile::ReadWholeFile(at.c_str(), buffer);
    EXPECT_EQ(whole.code, 3);
    EXPECT_TRUE(Contains(whole.message, "(InstallerFile::ReadWholeFile)"));
    // A file too long for the 32-bit size is refused, and the buffer stays empty.
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.data, nullptr);
}

TEST(EngineInstallerFile, ReadWholeFile)
{
    TempFolder folder;
    Util::Buffer<0, uint8_t> buffer;
    ASSERT_EQ(InstallerFile::ReadWholeFile(folder.Write("w", "whole file").c_str(), buffer).code, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size), "whole file");
    // The buffer still holds the previous file. An empty file has to leave it with size 0 and a
    // null pointer, not with the old bytes.
    ASSERT_EQ(InstallerFile::ReadWholeFile(folder.Write("e", "").c_str(), buffer).code, 0);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(InstallerFile::ReadWholeFile(folder.File("missing").c_str(), buffer).code, 3);
    EXPECT_EQ(buffer.size, 0u);
}

// The sidecar's Finder-info entry, parsed independently of the writer.
bool SidecarFinderInfo(const std::string& sidecar, std::string& info, uint32_t& entries)
{
    const std::string bytes = TempFolder::Read(sidecar);
    // Reads a big-endian number. Each byte is made unsigned first, since a char of 0x80 or more
    // could otherwise extend its sign into the higher bits.
    auto u32 = [&bytes](std::size_t at) {
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
               (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    // The length is tested first because the other tests index into the bytes. The fixed header
    // takes 26: 4 for the magic number, 4 for the version, 16 of filler and 2 for the entry count.
    if (bytes.size() < 26 || u32(0) != 0x00051607 || u32(4) != 0x00020000) return false;
    entries = (uint32_t(uint8_t(bytes[24])) << 8) | uint8_t(bytes[25]);
    for (uint32_t i = 0; i < entries; ++i) {
        // Each descriptor takes 12 bytes for id, offset and length, so the second one starts at
        // 38. Id 9 is the Finder info.
        const std::size_t d = 26 + 12 * i;
        if (u32(d) == 9) info = bytes.substr(u32(d + 4), u32(d + 8));
    }
    return true;
}

// Runs each test once per store: true selects extended attributes, false the sidecar.
class EngineFinderInfo : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { Platform::SetFinderInfoAttributesForTesting(GetParam()); }
    void TearDown() override { Platform::SetFinderInfoAttributesForTesting(true); }
};

TEST_P(EngineFinderInfo, TypeCreatorAndFlagsAreAReadModifyWrite)
{
    TempFolder folder;
    const std::string path = folder.Write("f", "x");
    Platform::FinderInfoRecord record;
    ASSERT_TRUE(Platform::ReadFinderInfo(path.c_str(), record));
    // A file without Finder info reads successfully and gives an empty record.
    EXPECT_EQ(record, Platform::FinderInfoRecord{});

    InstallerFile file;
    ASSERT_EQ(file.Open(path.c_str()).code, 0);
    const InstallerResult typed = file.SetTypeAndCreator(0x54455854, 0x74747874);
    // Some file systems have no user attributes, so a failure there skips the test; the sidecar
    // store has no such excuse.
    if (GetParam() && typed.code != 0) GTEST_SKIP() << "no user attributes here: " << S(typed.message);
    ASSERT_EQ(typed.code, 0) << S(typed.message);
    // The flags land in bytes 8 and 9, high byte first, as 0x04 and 0x00. Bytes 0 to 7 must still
    // hold the type and creator, which fails if the record is written without being read first.
    ASSERT_EQ(file.SetFinderFlags(0x0400).code, 0);
    ASSERT_TRUE(Platform::ReadFinderInfo(path.c_str(), record));
    const uint8_t expected[10] = {'T', 'E', 'X', 'T', 't', 't', 'x', 't', 0x04, 0x00};
    EXPECT_EQ(std::memcmp(record.data(), expected, 10), 0);

    std::string info;
    uint32_t entries = 0;
    const bool hasSidecar = SidecarFinderInfo(folder.File("._f"), info, entries);
    EXPECT_EQ(hasSidecar, !GetParam());
    if (!GetParam()) {
        EXPECT_EQ(entries, 1u);
        ASSERT_EQ(info.size(), 32u);
        EXPECT_EQ(info.substr(0, 10), std::string(reinterpret_cast<const char*>(expected), 10));
    }
}

INSTANTIATE_TEST_SUITE_P(Store, EngineFinderInfo, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Attribute" : "Sidecar"; });

TEST(EngineFinderInfoSidecar, KeepsOtherEntriesAndNeverOverwritesForeignFiles)
{
    Platform::SetFinderInfoAttributesForTesting(false);
    TempFolder folder;
    const std::string path = folder.Write("f", "x");
    // A sidecar holding only a resource fork (entry 2, "FORK").
    std::string sidecar("\x00\x05\x16\x07\x00\x02\x00\x00", 8);
    // Lengths are given for each piece because the data contains null bytes, which would end a
    // plain string literal early.
    sidecar += std::string(16, '\0');
    sidecar += std::string("\x00\x01", 2);
    // The data offset 0x26 is 38: the header of 26 bytes plus this one descriptor of 12. The
    // length is 4, for "FORK".
    sidecar += std::string("\x00\x00\x00\x02\x00\x00\x00\x26\x00\x00\x00\x04", 12);
    sidecar += "FORK";
    folder.Write("._f", sidecar);
    Platform::FinderInfoRecord record{};
    record[0] = 'A';
    ASSERT_TRUE(Platform::WriteFinderInfo(path.c_str(), record));
    std::string info;
    uint32_t entries = 0;
    ASSERT_TRUE(SidecarFinderInfo(folder.File("._f"), info, entries));
    // A second descriptor changes where the data lies, so the fork's content is searched for below
    // and not expected at its old offset.
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(info[0], 'A');
    EXPECT_NE(TempFolder::Read(folder.File("._f")).find("FORK"), std::string::npos);
    // A second write updates entry 9 in place.
    record[0] = 'B';
    ASSERT_TRUE(Platform::WriteFinderInfo(path.c_str(), record));
    ASSERT_TRUE(SidecarFinderInfo(folder.File("._f"), info, entries));
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(info[0], 'B');

    folder.Write("._g", "not an AppleDouble file");
    const std::string g = folder.Write("g", "");
    // The existing file does not start with the AppleDouble magic number, so the write is refused
    // and its text stays as it was.
    EXPECT_FALSE(Platform::WriteFinderInfo(g.c_str(), record));
    EXPECT_EQ(TempFolder::Read(folder.File("._g")), "not an AppleDouble file");
    // This test has no fixture to turn the switch back on for the tests that follow.
    Platform::SetFinderInfoAttributesForTesting(true);
}

TEST(EngineFinderInfoSidecar, FailuresUseTheStepTextsAndCodes)
{
    TempFolder folder;
    const std::string path = folder.Write("gone", "x");
    InstallerFile file;
    // With no file open, both setters fail with code 3.
    EXPECT_EQ(file.SetFinderFlags(1).code, 3);
    EXPECT_EQ(file.SetTypeAndCreator(1, 2).code, 3);
    ASSERT_EQ(file.Open(path.c_str()).code, 0);
    // The open descriptor stays valid after this, but the path no longer leads anywhere, and the
    // setters work through the path.
    ASSERT_EQ(unlink(path.c_str()), 0);
    const InstallerResult flags = file.SetFinderFlags(1);
    EXPECT_EQ(flags.code, 3);
    EXPECT_TRUE(Contains(flags.message, "(InstallerFile::SetFinderFlags/FSPathMakeRef)"));
    const InstallerResult typed = file.SetTypeAndCreator(1, 2);
    // For a vanished file this setter gives 2, a milder code than the 3 from SetFinderFlags,
    // although both give 3 when no file is open.
    EXPECT_EQ(typed.code, 2);
    EXPECT_TRUE(Contains(typed.message, "(InstallerFile::SetTypeAndCreator/FSPathMakeRef)"));
}

}  // namespace
}  // namespace Corvalde::Installer
