/*
 * Checks how alias records are built, parsed and resolved. Make builds a record and Resolve turns
 * the outcome into a string, so that success and failure can be compared in one line. The first
 * test fixes the byte layout; the second resolves real paths and then damages a good record one
 * field at a time.
 */
#include "Platform/AliasRecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace Platform = Corvalde::Platform;

namespace {

std::vector<uint8_t> Make(const char* volume, const char* path)
{
    // With a null buffer the call only returns the size needed, and 0 means that the input was
    // refused. The second call fills the buffer and must report the same size.
    std::vector<uint8_t> record(Platform::MakeAliasRecord(volume, path, nullptr, 0));
    if (!record.empty()) {
        EXPECT_EQ(Platform::MakeAliasRecord(volume, path, record.data(), record.size()), record.size());
    }
    return record;
}

std::string Resolve(const std::vector<uint8_t>& record, std::size_t outSize = 1024)
{
    // The filler shows whether a failed call emptied the output: an untouched buffer would still
    // start with 'x'.
    std::string out(outSize, 'x');
    if (!Platform::ResolveAliasRecord(record.data(), record.size(), out.data(), out.size()))
        return out[0] == '\0' ? "<failed>" : "<failed, not emptied>";
    return out.c_str();
}

}  // namespace

TEST(AliasRecord, LayoutIsLittleEndianWithBothLengths)
{
    const std::vector<uint8_t> record = Make("Disk", "/a");
    // Four bytes of magic, a 16-bit version (1), a 16-bit volume length (4) and a 32-bit path
    // length (2) make a 12-byte header; the two strings follow without terminators.
    const std::vector<uint8_t> expected = {'C', 'V', 'A', 'L', 1, 0, 4, 0, 2, 0, 0, 0, 'D', 'i', 's', 'k', '/', 'a'};
    EXPECT_EQ(record, expected);
    EXPECT_EQ(Platform::MakeAliasRecord("Disk", "relative", nullptr, 0), 0u);
    Platform::AliasRecordParts parts;
    ASSERT_TRUE(Platform::ParseAliasRecord(record.data(), record.size(), parts));
    EXPECT_EQ(std::string(parts.volumeName, parts.volumeNameLength), "Disk");
    EXPECT_EQ(std::string(parts.path, parts.pathLength), "/a");
}

TEST(AliasRecord, ResolvesOnlyWhatExistsAndWhatIsWellFormed)
{
    std::string folder = std::filesystem::temp_directory_path().string() + "/alias.XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string link = folder + "/dangling";
    ASSERT_EQ(::symlink("/nonexistent/target", link.c_str()), 0);

    EXPECT_EQ(Resolve(Make("", folder.c_str())), folder);
    EXPECT_EQ(Resolve(Make("V", link.c_str())), link) << "links are not followed";
    EXPECT_EQ(Resolve(Make("V", (folder + "/missing").c_str())), "<failed>");
    // The buffer has room for the characters of the path but not for the terminating NUL.
    EXPECT_EQ(Resolve(Make("V", folder.c_str()), folder.size()), "<failed>") << "does not fit";

    // "Volume" has six characters, so the path starts at 12 + 6 = 18. Bytes 7 and 11 are the high
    // bytes of the two lengths, which makes them far larger than the record; 11 bytes is one short
    // of a header.
    std::vector<uint8_t> good = Make("Volume", folder.c_str());
    struct {
        const char* what;
        void (*spoil)(std::vector<uint8_t>&);
    } spoiled[] = {
        {"short", [](std::vector<uint8_t>& r) { r.pop_back(); }},
        {"header only", [](std::vector<uint8_t>& r) { r.resize(11); }},
        {"magic", [](std::vector<uint8_t>& r) { r[0] = 'X'; }},
        {"version", [](std::vector<uint8_t>& r) { r[4] = 2; }},
        {"volume length", [](std::vector<uint8_t>& r) { r[7] = 0xFF; }},
        {"path length", [](std::vector<uint8_t>& r) { r[11] = 0x80; }},
        {"relative", [](std::vector<uint8_t>& r) { r[12 + 6] = 'x'; }},
        {"NUL in path", [](std::vector<uint8_t>& r) { r.back() = 0; }},
    };
    for (const auto& s : spoiled) {
        // Each case starts from a fresh copy, so only one defect is present at a time.
        std::vector<uint8_t> record = good;
        s.spoil(record);
        EXPECT_EQ(Resolve(record), "<failed>") << s.what;
    }
    good.push_back('!');
    EXPECT_EQ(Resolve(good), folder) << "trailing bytes are ignored";
    std::filesystem::remove_all(folder);
}
