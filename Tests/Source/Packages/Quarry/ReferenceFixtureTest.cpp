// The library against the independent reference reader: archives written
// by the reference writer must list the same names and block records, and
// damaged ones must give the expected outcome without touching the file.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"
#include "Quarry/Archive.h"

namespace Corvalde::Quarry {
namespace {

// Opens the fixture archives through the library and compares what it lists with text files stored
// beside them. ListArchive turns an open archive into two texts, names and block records; the
// parameterized test matches both against the .names and .records files. The damage test runs the
// same listing over the corrupt- archives with standard error captured, then checks the open
// result, the message, the table state and that the file's bytes stayed the same. Without
// junk-userdata.qpk the tests skip.
const std::filesystem::path kFixtures = QUARRY_FIXTURE_DIR;

// Binary mode keeps CR and LF bytes as stored, so comparisons are byte for byte. A file that
// cannot be opened gives an empty string, not an error.
std::string Slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Listings {
    std::string names;
    std::string records;
};

// The order matters: the tables are loaded under the lock, then the listfile is acquired, and the
// names are copied out before ReleaseListfile gives it back. If the lock cannot be had, both texts
// stay empty.
Listings ListArchive(ArchiveHandle h)
{
    Listings out;
    ArchiveLock hold(h);
    if (!hold) return out;
    LoadArchiveTables(hold.get());
    uint8_t complete = AcquireListfile(hold.get());
    for (const auto& [name, index] : hold->names) out.names += name + "\t" + std::to_string(index) + "\n";
    out.names += "complete=" + std::to_string(complete) + "\n";
    ReleaseListfile(hold.get());
    for (uint32_t i = 0; i < hold->BlockCount(); ++i) {
        BlockRecord r{};
        // An index whose record cannot be read gets no line. The other lines keep their own index,
        // so a gap shows in the comparison.
        if (hold->ReadBlockRecord(i, r)) out.records += FormatBlockRecordLine(i, r) + "\n";
    }
    return out;
}

class QuarryFormatReference : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so absent fixtures do not count
        // as failures.
        if (!std::filesystem::exists(kFixtures / "junk-userdata.qpk")) GTEST_SKIP() << "fixtures not built";
    }
};

TEST_P(QuarryFormatReference, ListingsAgree)
{
    const std::string name = GetParam();
    const uint32_t flags = name == "three-archives" ? 0x20 : 0;
    ArchiveHandle h = nullptr;
    // The capture spans both the open and the listing, since either may print. The text is dropped
    // here; this test compares only the listings.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(QFileOpenArchive((kFixtures / (name + ".qpk")).c_str(), 0, flags, &h)) << QFileGetLastError();
    Listings mine = ListArchive(h);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mine.names, Slurp(kFixtures / (name + ".names")));
    EXPECT_EQ(mine.records, Slurp(kFixtures / (name + ".records")));
    QFileCloseArchive(h);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, QuarryFormatReference,
                         testing::Values("junk-userdata", "version0", "version2", "compressed-hash",
                                         "compressed-block", "three-archives", "listfile-crlf", "listfile-lf",
                                         "listfile-cr", "listfile-missing", "listfile-incomplete",
                                         "listfile-duplicate", "listfile-empty-lines", "listfile-long-line",
                                         "listfile-no-final-eol"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "junk-userdata" becomes "junk_userdata".
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST(QuarryFormat, ReferenceArchiveStartsBehindUserData)
{
    if (!std::filesystem::exists(kFixtures / "junk-userdata.qpk")) GTEST_SKIP() << "fixtures not built";
    ArchiveHandle h = nullptr;
    ASSERT_TRUE(QFileOpenArchive((kFixtures / "junk-userdata.qpk").c_str(), 0, 0, &h));
    Archive* a = GetArchivePtr(h, false);
    EXPECT_EQ(a->archiveStart, 1536u);
    // The user data lies 500 bytes in front of the archive start (1536 - 1036), so mixing up the
    // two positions fails here.
    EXPECT_EQ(a->userDataPos, 1036u);
    QFileCloseArchive(h);
}

// Each damage: whether the open succeeds, the line on standard error, and
// what is left of the tables.
TEST(QuarryFormat, DamagedReferenceArchives)
{
    if (!std::filesystem::exists(kFixtures / "junk-userdata.qpk")) GTEST_SKIP() << "fixtures not built";
    struct Case {
        const char* name;
        bool opens;
        // Null means that no "Unable to read" message at all may appear.
        const char* line;
        bool damaged;
    } cases[] = {
        {"bad-hash-index", true, "Unable to read archive hash table: ", true},
        {"deleted-hash-entry", true, "Unable to read archive hash table: ", true},
        {"hc0", true, nullptr, false},
        {"hc3", true, "Unable to read archive hash table: ", true},
        {"hc-huge", true, "Unable to read archive hash table: ", true},
        {"userdata-offset0", false, nullptr, false},
        {"cut-block-table", true, "Unable to read archive block table: ", true},
        {"attributes-too-long", true, "Unable to read extra attributes: ", false},
        {"delta-n9", true, nullptr, false},
    };
    for (const Case& c : cases) {
        const std::filesystem::path path = kFixtures / (std::string("corrupt-") + c.name + ".qpk");
        // Taken before the open, so the last check of the loop covers everything that opening,
        // listing and closing might write.
        const std::string before = Slurp(path);
        ArchiveHandle h = nullptr;
        testing::internal::CaptureStderr();
        bool opened = QFileOpenArchive(path.c_str(), 0, 0x10 | 0x800, &h);
        Listings listed = opened ? ListArchive(h) : Listings{};
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened, c.opens) << c.name;
        if (!opened) {
            EXPECT_EQ(QFileGetLastError(), 108u) << c.name;
            continue;
        }
        Archive* a = GetArchivePtr(h, false);
        EXPECT_EQ(a->tablesDamaged, c.damaged) << c.name;
        if (c.line) {
            EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
        } else {
            EXPECT_EQ(err.find("Unable to read"), std::string::npos) << c.name << ": " << err;
        }
        if (c.damaged) {
            // Damage to either table leaves no records: the hash table cases must list none as
            // well.
            EXPECT_EQ(listed.records, "") << c.name;
        }
        // Bad attributes are milder than a bad table: the records are still listed, with checksum
        // and MD5 shown as zeros.
        if (std::string(c.name) == "attributes-too-long") {
            EXPECT_NE(listed.records.find("crc=0x00000000 md5=00000000000000000000000000000000"), std::string::npos);
        }
        EXPECT_TRUE(QFileCloseArchive(h)) << c.name;
        EXPECT_EQ(Slurp(path), before) << c.name;
    }
}

}  // namespace
}  // namespace Corvalde::Quarry
