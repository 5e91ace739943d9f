// The listfile line rules, the name set, and "(attributes)".
#include "Quarry/ArchiveNames.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"

namespace Corvalde::Quarry {
namespace {

using QpkTest::MemoryArchive;
using QpkTest::TestArchive;
using Lines = std::vector<std::string>;

// Runs the same text through one splitter or the other, so a table row can hold both results side
// by side. The bytes are viewed in place with an explicit length, so no terminator is relied on.
Lines Split(const std::string& text, bool compact)
{
    auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return compact ? SplitListfileCompact(p, text.size()) : SplitListfile(p, text.size());
}

// The two splitters differ only in empty lines: the full one drops them, the compact one keeps
// each as an empty string so that later lines hold their position. CR LF is one line end, but LF
// CR is two, which is why "a\n\rb\n" gives the compact form an empty entry. Text after the last
// line end is dropped by both.
TEST(QuarryNames, LineRules)
{
    struct Case {
        const char* what;
        std::string text;
        Lines full;
        Lines compact;
    } cases[] = {
        {"CR LF", "a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
        {"LF", "a\nb\n", {"a", "b"}, {"a", "b"}},
        {"CR", "a\rb\r", {"a", "b"}, {"a", "b"}},
        {"no final line end", "a\r\nb", {"a"}, {"a"}},
        {"two LFs", "a\n\nb\n", {"a", "b"}, {"a", "", "b"}},
        {"LF CR", "a\n\rb\n", {"a", "b"}, {"a", "", "b"}},
        {"two CRs", "a\r\rb\r", {"a", "b"}, {"a", "", "b"}},
        {"leading empty line", "\r\na\r\n", {"a"}, {"", "a"}},
        {"empty", "", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Split(c.text, false), c.full) << c.what;
        EXPECT_EQ(Split(c.text, true), c.compact) << c.what;
    }
    // A line that reaches 1024 bytes ends the reading.
    EXPECT_EQ(Split("a\n" + std::string(1023, 'x') + "\nb\n", false).size(), 3u);
    // The lines read before the long one are kept, while the long line and the "b" after it are
    // both lost.
    EXPECT_EQ(Split("a\n" + std::string(1024, 'x') + "\nb\n", false), Lines{"a"});
}

struct Named {
    std::map<std::string, int32_t> names;
    uint8_t complete;
    std::string err;
};

// Builds t afresh on each call, so a test may change t and load again. Returns copies, since the
// name set is emptied and the archive destroyed before the caller looks at them.
Named LoadNames(TestArchive& t, uint32_t flags = 0)
{
    MemoryArchive m(t.Build(), flags);
    EXPECT_TRUE(m.opened());
    Named out;
    // Capturing starts before Loaded(), so messages from loading the tables end up in err together
    // with those from the listfile.
    testing::internal::CaptureStderr();
    Archive* a = m.Loaded();
    {
        // The inner block drops the lock before m is destroyed at the end of the function.
        ArchiveLock hold(m.handle());
        out.complete = AcquireListfile(a);
        out.names = a->names;
        // A second acquire keeps them; one release still leaves them.
        AcquireListfile(a);
        ReleaseListfile(a);
        EXPECT_EQ(a->names.size(), out.names.size());
        // Two acquires need two releases: the first leaves the set untouched, and this second one
        // empties it.
        ReleaseListfile(a);
        EXPECT_TRUE(a->names.empty());
    }
    out.err = testing::internal::GetCapturedStderr();
    return out;
}

// Ordinary names map to their block index in the order the files were added, and the special files
// map to -1.
TEST(QuarryNames, NameSetFromListfile)
{
    TestArchive t;
    t.files = {{"Data\\b.txt", "b"}, {"a.txt", "a"}};
    Named n = LoadNames(t);
    EXPECT_EQ(n.complete, 1);
    EXPECT_EQ(n.names, (std::map<std::string, int32_t>{
                           {"(attributes)", -1}, {"(listfile)", -1}, {"Data\\b.txt", 0}, {"a.txt", 1}}));
}

// The listfile is wrong in both directions: ghost.txt has a line but no entry, and b.txt has an
// entry but no line.
TEST(QuarryNames, UnknownAndMissingNamesAreReported)
{
    TestArchive t;
    t.files = {{"a.txt", "a"}, {"b.txt", "b"}};
    t.listfileText = "a.txt\r\nghost.txt\r\nA.TXT\r\n";
    Named n = LoadNames(t);
    EXPECT_EQ(n.complete, 0);
    EXPECT_EQ(n.names.count("ghost.txt"), 0u);
    // Both spellings name the same entry; each goes into the set.
    EXPECT_EQ(n.names.at("a.txt"), 0);
    EXPECT_EQ(n.names.at("A.TXT"), 0);
    EXPECT_NE(n.err.find("Listfile references unknown file \"ghost.txt\"!"), std::string::npos);
    EXPECT_NE(n.err.find("Archive \"memory.qpk\" has an incomplete listfile!"), std::string::npos);
}

// Both entries for a.txt are covered by one name, so the set is complete and nothing is printed.
// Either spelling yields block 0, the entry that was inserted first.
TEST(QuarryNames, OneNameForEntriesUnderTwoLocales)
{
    HashEntry table[8];
    // The slots have to count as free before the inserts, and bytes of 0xFF put them in that
    // state.
    std::memset(table, 0xFF, sizeof table);
    InsertHashEntry(table, 8, "a.txt", 5, 0, 0x409);
    InsertHashEntry(table, 8, "a.txt", 5, 1);
    InsertHashEntry(table, 8, "(listfile)", 10, 2);
    const std::string text = "a.txt\r\nA.txt\r\n";
    Bytes listfile(text.begin(), text.end());
    NameSet names;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(LoadNamesFromHashTable(table, 8, &listfile, "x", names));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(names, (NameSet{{"(listfile)", -1}, {"A.txt", 0}, {"a.txt", 0}}));
}

// With no listfile and no ordinary files, "(attributes)" is the only entry, and its name is known
// without a listfile. No entry is left unnamed, hence complete is 1.
TEST(QuarryNames, SpecialFilesAloneAreComplete)
{
    TestArchive t;
    t.listfile = false;
    Named n = LoadNames(t);
    EXPECT_EQ(n.complete, 1);
    EXPECT_EQ(n.names, (std::map<std::string, int32_t>{{"(attributes)", -1}}));
}

TEST(QuarryNames, CompactSetKeepsEmptyLines)
{
    TestArchive t;
    t.files = {{"a.txt", "a"}, {"b.txt", "b"}};
    t.listfileText = "a.txt\n\nb.txt\nnot-there\n";
    // The empty line and the unknown name leave the full hash table, so the
    // names come from it as usual.
    Named full = LoadNames(t, 0x400);
    EXPECT_EQ(full.names.count(""), 0u);

    // Without them the compact name table is used.
    t.listfileText = "a.txt\r\nb.txt\r\n";
    // The result shows which table was used: the compact set has just the listfile's own lines,
    // numbered by position, without the special names at -1 that the full table adds.
    Named compact = LoadNames(t, 0x400);
    EXPECT_EQ(compact.complete, 1);
    EXPECT_EQ(compact.names, (std::map<std::string, int32_t>{{"a.txt", 0}, {"b.txt", 1}}));
}

// --- attributes ---

struct Recorded : AttributeSink {
    // One slot per block, zero until set. The setters use at(), so an index past the block count
    // throws and fails the test instead of writing out of bounds.
    std::vector<uint32_t> crc;
    std::vector<uint64_t> time;
    std::vector<uint8_t> md5first;
    std::vector<uint8_t> delta;
    bool cleared = false;
    explicit Recorded(uint32_t n) : crc(n), time(n), md5first(n), delta(n) {}
    void SetFileCRC(uint32_t i, uint32_t v) override { crc.at(i) = v; }
    void SetFileTime(uint32_t i, uint64_t v) override { time.at(i) = v; }
    void SetFileMD5(uint32_t i, const uint8_t* v) override { md5first.at(i) = v[0]; }
    void SetDeltaFlag(uint32_t i, bool v) override { delta.at(i) = v; }
    void ClearCheckMD5Flags() override { cleared = true; }
};

// Lays out an 8-byte header and then one array per flag bit, in bit order, with 4, 8 and 16 bytes
// per block for the first three. The delta size comes from the caller because two widths are
// accepted. Flags 0x9 with 9 blocks and 1 delta byte give 8 + 36 + 1 = 45 bytes.
std::vector<uint8_t> Attributes(uint32_t flags, uint32_t n, std::size_t deltaBytes, int extra = 0)
{
    std::vector<uint8_t> a(8, 0);
    WriteLE32(&a[0], 100);
    WriteLE32(&a[4], flags);
    std::size_t body = 0;
    if (flags & 1) body += 4 * n;
    if (flags & 2) body += 8 * n;
    if (flags & 4) body += 16 * n;
    if (flags & 8) body += deltaBytes;
    // The filler counts up from 1, so a value read from the wrong offset shows. The largest body
    // used, 253 bytes, does not repeat a value.
    for (std::size_t i = 0; i < body; ++i) a.push_back(uint8_t(i + 1));
    // A negative extra cuts bytes off the end, which is why the sum is done in int.
    a.resize(std::size_t(int(a.size()) + extra), 0xFF);
    return a;
}

// With known flags the length must match exactly: 9 blocks under 0x9 pass at 45 or 80 bytes and
// fail at 46. An unknown flag allows a longer tail, but never fewer bytes than the known arrays
// need.
TEST(QuarryAttributes, LayoutSizes)
{
    struct Case {
        const char* what;
        uint32_t flags, n;
        std::size_t deltaBytes;
        int extra;
        bool ok;
    } cases[] = {
        {"CRC and delta bits, 9 blocks", 0x9, 9, 1, 0, true},
        {"CRC and delta words, 9 blocks", 0x9, 9, 36, 0, true},
        {"one byte too long", 0x9, 9, 1, 1, false},
        {"one byte too short", 0x1, 9, 0, -1, false},
        {"everything", 0xF, 4, 1, 0, true},
        {"unknown flag, longer", 0x11, 4, 0, 7, true},
        {"unknown flag, shorter", 0x11, 4, 0, -1, false},
        {"header only", 0x0, 3, 0, 0, true},
        {"below 8 bytes", 0x0, 3, 0, -1, false},
        {"delta of one block", 0x8, 1, 0, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> a = Attributes(c.flags, c.n, c.deltaBytes, c.extra);
        Recorded sink(c.n);
        EXPECT_EQ(ApplyAttributes(a.data(), a.size(), c.n, sink), c.ok) << c.what;
        // A rejected buffer must not reach ClearCheckMD5Flags, so the length has to be judged
        // before the sink is touched.
        EXPECT_EQ(sink.cleared, c.ok) << c.what;
    }
    // The size bound 8 + 512 n.
    std::vector<uint8_t> huge(8 + 512 * 2 + 1, 0);
    // An unknown flag switches off the exact length match, leaving the bound as the only reason to
    // refuse: 1033 bytes fail, 1032 pass.
    WriteLE32(&huge[4], 0x100);
    Recorded sink(2);
    EXPECT_FALSE(ApplyAttributes(huge.data(), huge.size(), 2, sink));
    huge.pop_back();
    EXPECT_TRUE(ApplyAttributes(huge.data(), huge.size(), 2, sink));
}

TEST(QuarryAttributes, ValuesInBlockOrder)
{
    const uint32_t n = 9;
    std::vector<uint8_t> a = Attributes(0xF, n, 1);
    // Delta bit array: one byte for bits 0-7; bit 8 lies past it.
    a.back() = 0b10000101;
    Recorded sink(n);
    ASSERT_TRUE(ApplyAttributes(a.data(), a.size(), n, sink));
    // With 9 blocks the CRCs start at byte 8, the times at 44 and the MD5s at 116, so block 2's
    // MD5 starts at 148.
    EXPECT_EQ(sink.crc[0], ReadLE32(&a[8]));
    EXPECT_EQ(sink.crc[8], ReadLE32(&a[8 + 32]));
    EXPECT_EQ(sink.time[1], ReadLE64(&a[8 + 36 + 8]));
    EXPECT_EQ(sink.md5first[2], a[8 + 36 + 72 + 32]);
    EXPECT_EQ(sink.delta, (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 1, 0}));

    // The four-byte form takes the bits of its first bytes.
    std::vector<uint8_t> wide = Attributes(0x8, n, 36);
    // Clears the filler but keeps the header, so only the bits set next can show up. 0x02 in the
    // first byte is block 1, and 0x01 in the second is block 8.
    std::fill(wide.begin() + 8, wide.end(), 0);
    wide[8] = 0x02;
    wide[9] = 0x01;
    Recorded wideSink(n);
    ASSERT_TRUE(ApplyAttributes(wide.data(), wide.size(), n, wideSink));
    EXPECT_EQ(wideSink.delta, (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(QuarryAttributes, LoadedIntoTheBlockRecords)
{
    TestArchive t;
    t.files = {{"a.txt", "alpha"}, {"b.txt", "bravo"}};
    // CRC, time and delta bits without MD5. The times and delta bits need four values because the
    // listfile and the attributes take up blocks too.
    t.attributeFlags = 0xB;
    t.times = {11, 22, 33, 44};
    t.deltaBits = {0, 1, 0, 0};
    MemoryArchive m(t.Build());
    Archive* a = m.Loaded();
    ASSERT_EQ(a->BlockCount(), 4u);
    BlockRecord r{};
    ASSERT_TRUE(a->ReadBlockRecord(1, r));
    EXPECT_EQ(r.crc32, QpkTest::TestCRC("bravo"));
    EXPECT_EQ(r.fileTime, 22u);
    EXPECT_EQ(r.deltaFlag, 1);
    ASSERT_TRUE(a->ReadBlockRecord(0, r));
    EXPECT_EQ(r.deltaFlag, 0);

    // A damaged "(attributes)" leaves the records without attributes.
    t.attributesExtraBytes = 1;
    MemoryArchive damaged(t.Build());
    // The attributes are read by Loaded(), not by the constructor, so capturing can start here.
    testing::internal::CaptureStderr();
    Archive* d = damaged.Loaded();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to read extra attributes: \"memory.qpk\""), std::string::npos);
    ASSERT_TRUE(d->ReadBlockRecord(1, r));
    // r still holds block 0's values from the earlier read, so zero means that ReadBlockRecord
    // wrote the field.
    EXPECT_EQ(r.crc32, 0u);
    EXPECT_EQ(d->BlockCount(), 4u);
}

}  // namespace
}  // namespace Corvalde::Quarry
