/*
 * Drives TorrentStorage against real files in a temporary folder and checks both what it reports
 * and what it leaves on disk. Most tests initialize a storage over a list of paths and lengths,
 * which it treats as one continuous byte range, then read or write by offset. Many keep the
 * storage in an inner scope, because its destructor puts the trailer back and the files are
 * inspected afterwards. Fault, sleep and streaming hooks are process-wide, so a test that installs
 * one also takes it out again.
 */
#include "TorrentStorage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Thread.h"
#include "LayerStateTestLayer.h"
#include "LogFolderScope.h"
#include "Support/FaultLayer.h"
#include "TempFolder.h"

namespace Corvalde::Downloader {
namespace {

namespace fs = std::filesystem;
using Installer::Testing::TempFolder;
using Testing::LayerStateTestLayer;
using Entries = std::vector<MetaInfo::FileEntry>;

// Tests that want a trailer recognised pass this hash to SetTrailerOwner() before Initialize();
// Block() writes the same hash by default.
const std::array<uint8_t, 20> kOwner = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Byte i is i * 7 + seed modulo 256, so seed 1 gives 1, 8, 15 and so on. The sequence repeats only
// after 256 bytes, so data written at a wrong offset shows up in a comparison.
std::string Pattern(std::size_t size, uint8_t seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

// A missing file gives UINT64_MAX, so comparing with 0 proves that an empty file exists.
uint64_t SizeOf(const std::string& path) { return fs::exists(path) ? fs::file_size(path) : UINT64_MAX; }

// The folder's entries (relative path, then "/" for a folder or the size).
std::map<std::string, std::string> Listing(const std::string& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries[fs::relative(entry.path(), root).string()] =
            entry.is_directory() ? "/" : std::to_string(entry.file_size());
    return entries;
}

// A trailer block: magic, info hash, filler, footer.
std::string Block(uint32_t size, const std::array<uint8_t, 20>& owner = kOwner, bool magic = true)
{
    std::string block(size, 'f');
    if (magic) std::memcpy(block.data(), kMetaMagic.data(), kMetaMagicSize);
    std::memcpy(block.data() + kMetaInfoHashOffset, owner.data(), owner.size());
    // The footer holds the block's length without the 8 footer bytes, as a negative number: a
    // block of 4096 stores -4088. Readers find it in the last 4 bytes, after the trailer magic.
    const int32_t length = -static_cast<int32_t>(size - 8);
    const uint32_t footer[2] = {kTrailerMagic, static_cast<uint32_t>(length)};
    std::memcpy(block.data() + size - 8, footer, 8);
    return block;
}

// SetTrailer() is handed an owning pointer, so each call needs its own copy while the test keeps
// the string for comparison.
std::unique_ptr<uint8_t[]> Held(const std::string& block)
{
    auto held = std::make_unique<uint8_t[]>(block.size());
    std::memcpy(held.get(), block.data(), block.size());
    return held;
}

class TorrentStorageTest : public ::testing::Test {
protected:
    std::string P(const std::string& name) const { return folder_.File(name); }
    // a (100 bytes), hidden (50), empty (0), c/d (300): pieces of 64 cross every boundary.
    Entries ThreeFiles() const
    {
        // In the joined range a.bin covers 0 to 99, the hidden file 100 to 149 and c.bin 150 to
        // 449. The empty file sits at 150 and takes no bytes.
        return {{P("t/a.bin"), 100}, {P("t/x.hidden_file__"), 50}, {P("t/empty"), 0}, {P("t/sub/c.bin"), 300}};
    }
    std::string LogText() const { return TempFolder::Read(logFolder_.File("storageinitlog.log")); }

    TempFolder folder_;
    TempFolder logFolder_;
    // Declared after logFolder_, so it is set up once the folder exists and undone before the
    // folder is removed.
    Testing::LogFolderScope logs_{logFolder_.Path()};
};

// Each row lists what lies at the final path and at its ".part" before Initialize() with a length
// of 100, and what must lie there afterwards. A file of the full length keeps its final name and
// drives out a leftover part. A short one is moved to the ".part", unless a part is already there:
// then the part "defg" stays and the short "abc" goes.
TEST_F(TorrentStorageTest, PrepareTableLeavesTheExpectedFiles)
{
    const struct {
        const char* name;
        std::string file;  // content at the path, "dir" for a folder, "" for nothing
        std::string part;
        bool ok;
        std::string fileAfter;  // "-" for nothing, "dir" for a folder
        std::string partAfter;
        bool complete;
    } cases[] = {
        {"nothing", "", "", true, "-", "", false},
        {"finished file", Pattern(100, 1), "", true, Pattern(100, 1), "-", true},
        {"finished file and leftover part", Pattern(100, 1), "old", true, Pattern(100, 1), "-", true},
        {"short file only", "abc", "", true, "-", "abc", false},
        {"part only", "", "abc", true, "-", "abc", false},
        {"full part only", "", Pattern(100, 2), true, "-", Pattern(100, 2), true},
        {"short file and part", "abc", "defg", true, "-", "defg", false},
        {"folder at the path", "dir", "", false, "dir", "-", false},
        {"folder at the part", "", "dir", false, "-", "dir", false},
        {"oversize part", "", Pattern(150, 3), true, "-", Pattern(100, 3), false},
    };
    // The case name becomes a folder name, which keeps the cases apart and lets the log checks
    // below name the exact path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P(std::string("prep/") + c.name + "/f.bin");
        fs::create_directories(fs::path(path).parent_path());
        auto place = [](const std::string& at, const std::string& content) {
            if (content == "dir")
                fs::create_directory(at);
            else if (!content.empty())
                std::ofstream(at, std::ios::binary) << content;
        };
        place(path, c.file);
        place(path + ".part", c.part);
        {
            TorrentStorage storage;
            EXPECT_EQ(storage.Initialize({{path, 100}}, false, false), c.ok);
            if (c.ok) {
                const StorageFileRecord& record = storage.GetFiles().at(path);
                // The oversize part is cut from 150 to 100 bytes yet does not count as complete,
                // while a part found with exactly 100 bytes does.
                EXPECT_EQ(record.complete, c.complete);
                EXPECT_NE(record.handle, nullptr);
            }
        }
        auto check = [](const std::string& at, const std::string& expected) {
            if (expected == "-")
                EXPECT_FALSE(fs::exists(at)) << at;
            else if (expected == "dir")
                EXPECT_TRUE(fs::is_directory(at)) << at;
            else
                EXPECT_EQ(TempFolder::Read(at), expected) << at;
        };
        // Checked after the storage is destroyed, so closing the files must not change the outcome
        // either.
        check(path, c.fileAfter);
        check(path + ".part", c.partAfter);
    }
    // The log must name the path where the folder really sits: the final name in one case, the
    // ".part" in the other.
    EXPECT_NE(LogText().find("There is a directory where a file was expected: " + P("prep/folder at the path/f.bin")),
              std::string::npos);
    EXPECT_NE(LogText().find("There is a directory where a file was expected: " +
                             P("prep/folder at the part/f.bin.part")),
              std::string::npos);
}

TEST_F(TorrentStorageTest, ReadsAndWritesAcrossFileBoundaries)
{
    const Entries files = ThreeFiles();
    const std::string data = Pattern(450, 9);
    {
        TorrentStorage storage;
        ASSERT_TRUE(storage.Initialize(files, false, false));
        EXPECT_EQ(storage.GetTotalLength(), 450u);
        EXPECT_FALSE(storage.HasExistingData());
        EXPECT_TRUE(fs::is_regular_file(P("t/empty")));
        EXPECT_FALSE(fs::exists(P("t/empty.part")));
        EXPECT_FALSE(fs::exists(P("t/x.hidden_file__")));
        EXPECT_FALSE(fs::exists(P("t/x.hidden_file__.part")));
        EXPECT_TRUE(fs::exists(P("t/a.bin.part")));
        // Steps of 64 give a last write at 448 with only 2 bytes. The write at 64 runs from a.bin
        // into the hidden file and must succeed, although the hidden file's bytes are stored
        // nowhere.
        for (uint64_t at = 0; at < 450; at += 64)
            ASSERT_TRUE(storage.Write(at, data.data() + at, static_cast<uint32_t>(std::min<uint64_t>(64, 450 - at))));

        std::string expected = data;
        std::fill(expected.begin() + 100, expected.begin() + 150, '\0');  // the hidden file reads as zeros
        std::string all(450, 'x');
        ASSERT_EQ(storage.Read(0, all.data(), 450, 0), 450);
        EXPECT_EQ(all, expected);
        EXPECT_EQ(storage.ReadString(90, 100, 0), expected.substr(90, 100));

        // The 100 bytes from 90 split into 10 of a.bin (90 to 100), all 50 of the hidden file and
        // the first 40 of c.bin. The hidden file keeps its segment, so the offsets behind it stay
        // right.
        const std::vector<StorageSegment> segments = storage.GetSegments(90, 100);
        ASSERT_EQ(segments.size(), 3u);
        EXPECT_EQ(segments[0].fileBegin, 90u);
        EXPECT_EQ(segments[0].fileEnd, 100u);
        EXPECT_EQ(segments[2].path, P("t/sub/c.bin"));
        EXPECT_EQ(segments[2].fileEnd, 40u);

        // Past the end: no segments, and reads and writes fail.
        EXPECT_TRUE(storage.GetSegments(400, 51).empty());
        EXPECT_TRUE(storage.GetSegments(451, 1).empty());
        EXPECT_TRUE(storage.GetSegments(UINT64_MAX, 2).empty());
        EXPECT_EQ(storage.Read(449, all.data(), 2, 0), -1);
        EXPECT_FALSE(storage.Write(450, data.data(), 1));
        // ReadString() has no error value: a failed range comes back as zeros in the requested
        // length, where Read() returns -1.
        EXPECT_EQ(storage.ReadString(449, 2, 0), std::string(2, '\0'));
        EXPECT_FALSE(storage.IsRangeOnDisk(449, 2));

        uint64_t offset = 0;
        // c.bin begins at 150, so its byte 5 is byte 155 of the whole. A null handle belongs to no
        // file and gives false.
        ASSERT_TRUE(storage.FindFileOffset(storage.GetFiles().at(P("t/sub/c.bin")).handle, 5, offset));
        EXPECT_EQ(offset, 155u);
        EXPECT_FALSE(storage.FindFileOffset(nullptr, 0, offset));
    }
    EXPECT_EQ(TempFolder::Read(P("t/a.bin.part")), data.substr(0, 100));
    EXPECT_EQ(TempFolder::Read(P("t/sub/c.bin.part")), data.substr(150));

    // A second run finds the unfinished data, and the size on disk.
    TorrentStorage again;
    ASSERT_TRUE(again.Initialize(files, false, false));
    EXPECT_TRUE(again.HasExistingData());
    EXPECT_TRUE(again.GetFiles().at(P("t/a.bin")).complete);  // a full ".part" opens read-only
    // The hidden file's 50 bytes are part of this range and count as present, though no such file
    // exists. Otherwise a full download with hidden files would never look fully stored.
    EXPECT_TRUE(again.IsRangeOnDisk(0, 450));
    EXPECT_EQ(again.ReadString(0, 100, 0), data.substr(0, 100));
    // Writing into it reopens the ".part" read-write.
    ASSERT_TRUE(again.Write(10, "ZZ", 2));
    // The write takes the complete mark away again, even though the file still has its full
    // length.
    EXPECT_FALSE(again.GetFiles().at(P("t/a.bin")).complete);
    EXPECT_EQ(again.ReadString(10, 2, 0), "ZZ");
}

TEST_F(TorrentStorageTest, MakeCompleteRenamesAndLaterWritesReopen)
{
    const Entries files = ThreeFiles();
    const std::string data = Pattern(450, 4);
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize(files, false, false));
    // One write over all 450 bytes fills every file, so MakeComplete() has nothing left unfinished
    // to rename.
    ASSERT_TRUE(storage.Write(0, data.data(), 450));
    storage.MakeComplete();
    for (const auto& entry : fs::recursive_directory_iterator(P("t")))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    EXPECT_EQ(TempFolder::Read(P("t/sub/c.bin")), data.substr(150));
    // The empty and the hidden file have records too and must end in the same state as those that
    // were renamed.
    for (const auto& [path, record] : storage.GetFiles()) {
        EXPECT_TRUE(record.complete) << path;
        EXPECT_FALSE(record.inPart) << path;
    }
    // A piece found bad after completion is written again under the final name.
    ASSERT_TRUE(storage.Write(60, "bad piece again", 15));
    EXPECT_EQ(TempFolder::Read(P("t/a.bin")).substr(60, 15), "bad piece again");
    EXPECT_FALSE(fs::exists(P("t/a.bin.part")));
}

TEST_F(TorrentStorageTest, PreallocateSetsTheEndAndCutsOversizeParts)
{
    std::ofstream(P("big.bin.part"), std::ios::binary) << Pattern(500, 1);
    TorrentStorage storage;
    // The second argument asks for preallocation, the third for background mode. new.bin grows to
    // its full 4096 bytes before any write, and the part of big.bin shrinks from 500 to 300.
    ASSERT_TRUE(storage.Initialize({{P("new.bin"), 4096}, {P("big.bin"), 300}}, true, false));
    EXPECT_EQ(SizeOf(P("new.bin.part")), 4096u);
    EXPECT_EQ(SizeOf(P("big.bin.part")), 300u);
    // The bytes within the file's length stay for the start-up check to hash.
    EXPECT_EQ(TempFolder::Read(P("big.bin.part")), Pattern(500, 1).substr(0, 300));
    // 4096 + 300 bytes. The range counts as on disk by file size alone, so it says nothing about
    // whether the content is right.
    EXPECT_TRUE(storage.IsRangeOnDisk(0, 4396));
}

TEST_F(TorrentStorageTest, TrailerRoundTripRestoresTheDataLength)
{
    const Entries files = {{P("host.bin"), 100}, {P("other.bin"), 20}};
    const std::string block = Block(4096);
    {
        TorrentStorage storage;
        storage.SetTrailerOwner(kOwner);
        ASSERT_TRUE(storage.Initialize(files, false, false));
        // 120 bytes fill both files, 100 and 20, so the trailer is appended behind finished data.
        ASSERT_TRUE(storage.Write(0, Pattern(120, 5).data(), 120));
        storage.SetTrailer(Held(block), 4096);
    }
    // The trailer reaches the file only when the storage is destroyed, hence the check outside the
    // scope.
    EXPECT_EQ(SizeOf(P("host.bin.part")), 100u + 4096u);
    {
        TorrentStorage storage;
        storage.SetTrailerOwner(kOwner);
        ASSERT_TRUE(storage.Initialize(files, false, false));
        // Initialize() has taken the trailer off the file and into memory. The host is back at 100
        // bytes, the length at which it counts as complete; with the trailer still on it would be
        // 4196.
        ASSERT_EQ(storage.GetTrailerLength(), 4096u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage.GetTrailer()), 4096), block);
        EXPECT_EQ(SizeOf(P("host.bin.part")), 100u);
        EXPECT_TRUE(storage.GetFiles().at(P("host.bin")).complete);
        // Destruction appends it again, reopening the complete host read-write.
    }
    EXPECT_EQ(SizeOf(P("host.bin.part")), 100u + 4096u);
}

TEST_F(TorrentStorageTest, TrailerHostIsTheFirstFileThatHoldsData)
{
    // Sorted lists often begin with an empty or a hidden file.
    const Entries files = {{P("a/empty.txt"), 0}, {P("a/b.hidden_file__"), 10}, {P("a/data.bin"), 50}};
    // The first run finds no trailer and leaves one; the second finds those 500 bytes. In both the
    // host is empty while the storage is open, and the final size of 500 shows that the second
    // trailer replaced the first instead of following it.
    for (int run = 0; run < 2; ++run) {
        TorrentStorage storage;
        storage.SetTrailerOwner(kOwner);
        ASSERT_TRUE(storage.Initialize(files, false, false));
        EXPECT_EQ(storage.GetMetaHostPath(), P("a/data.bin"));
        EXPECT_EQ(storage.GetTrailerLength(), run == 0 ? 0u : 500u);
        EXPECT_EQ(SizeOf(P("a/data.bin.part")), 0u);
        storage.SetTrailer(Held(Block(500)), 500);
    }
    EXPECT_EQ(SizeOf(P("a/empty.txt")), 0u);
    EXPECT_FALSE(fs::exists(P("a/empty.txt.part")));
    EXPECT_EQ(SizeOf(P("a/data.bin.part")), 500u);
}

TEST_F(TorrentStorageTest, BlocksThatAreNotOursStayOnTheFile)
{
    // Each case puts a block with one defect behind 5000 data bytes. Such a tail has to be treated
    // as file data, since cutting it off would destroy part of a download.
    const std::string data = Pattern(5000, 6);
    std::string wrongLength = Block(256);
    // The length field is the last 4 bytes, at 252 in a block of 256. A valid one is negative.
    const uint32_t positive = 100;
    std::memcpy(wrongLength.data() + 252, &positive, 4);
    std::string tooLong = Block(256);
    // Claims 6000 bytes plus the footer, but data and tail together are only 5256, so the block
    // would begin before the file does.
    const int32_t beyond = -6000;
    std::memcpy(tooLong.data() + 252, &beyond, 4);
    std::string tooShort = Block(256);
    const int32_t small = -100;  // a block of 108 bytes cannot hold magic and hash
    std::memcpy(tooShort.data() + 252, &small, 4);
    const struct {
        const char* name;
        std::string tail;
    } cases[] = {
        {"no magic text", Block(256, kOwner, false)},
        {"other info hash", Block(256, std::array<uint8_t, 20>{9})},
        {"positive length", wrongLength},
        {"longer than the file", tooLong},
        {"too short for a header", tooShort},
        {"ATEM and zero length", std::string("ATEM\0\0\0\0", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host = P(std::string("n/") + c.name + ".bin");
        fs::create_directories(P("n"));
        const std::string content = data + c.tail;
        std::ofstream(host + ".part", std::ios::binary) << content;
        {
            TorrentStorage storage;
            storage.SetTrailerOwner(kOwner);
            // The declared length is far above the content, so the part is merely unfinished. With
            // a shorter one it would be cut as oversize and the tail lost for another reason.
            ASSERT_TRUE(storage.Initialize({{host, 100000}}, false, false));
            EXPECT_EQ(storage.GetTrailerLength(), 0u);
        }
        // Compared after destruction, so this also catches a trailer being appended where none was
        // found.
        EXPECT_EQ(TempFolder::Read(host + ".part"), content);
    }
}

TEST_F(TorrentStorageTest, ExplicitMetaHostKeepsOneTrailerAcrossRuns)
{
    const std::string host = P("Installer.tor");
    std::ofstream(host, std::ios::binary) << "metainfo bytes";
    const Entries files = {{P("data.bin"), 64}};
    {
        TorrentStorage storage;
        storage.SetTrailerOwner(kOwner);
        // Has to be set before Initialize(), which reads the trailer from the host file. The host
        // is not in the file list, so its 14 bytes of text count towards no offset.
        storage.SetMetaHostFile(host);
        ASSERT_TRUE(storage.Initialize(files, false, false));
        storage.SetTrailer(Held(Block(300)), 300);
    }
    ASSERT_EQ(SizeOf(host), 14u + 300u);
    // In each run the host shrinks from 314 to 14 bytes at Initialize() and is back at 314 after
    // destruction. Three rounds would expose a trailer that is doubled or lost.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        TorrentStorage storage;
        storage.SetTrailerOwner(kOwner);
        storage.SetMetaHostFile(host);
        ASSERT_TRUE(storage.Initialize(files, false, false));
        EXPECT_EQ(storage.GetTrailerLength(), 300u);
        EXPECT_EQ(SizeOf(host), 14u);
        // Finishing the data file in the middle run must not move the trailer there: at the end
        // data.bin.part has exactly its 64 bytes.
        if (run == 1) {
            ASSERT_TRUE(storage.Write(0, Pattern(64, 1).data(), 64));  // the data file completes
        }
    }
    EXPECT_EQ(SizeOf(host), 14u + 300u);
    EXPECT_EQ(SizeOf(P("data.bin.part")), 64u);
}

TEST_F(TorrentStorageTest, WriteFailureRecordsTheErrorAndKeepsEarlierData)
{
    const Entries files = ThreeFiles();
    const std::string data = Pattern(450, 2);
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize(files, false, false));
    ASSERT_TRUE(storage.Write(0, data.data(), 64));
    {
        Corvalde::Test::FaultScope faults;
        // Makes the first positioned write in this scope fail with code 128, which GetLastError()
        // must hand on unchanged.
        Corvalde::Test::FaultLayer::FailNth(File::kOpWriteAt, 1, 28 + 100);
        EXPECT_FALSE(storage.Write(64, data.data() + 64, 200));
    }
    EXPECT_EQ(storage.GetLastError(), 128u);
    // Read back after the fault scope has ended: the first 64 bytes come from the earlier write
    // and must survive the failed one.
    EXPECT_EQ(storage.ReadString(0, 64, 0), data.substr(0, 64));
}

TEST_F(TorrentStorageTest, ShortReadOfALaterFileFailsTheRead)
{
    const Entries files = {{P("r/one.bin"), 100}, {P("r/two.bin"), 100}};
    const std::string data = Pattern(200, 3);
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize(files, false, false));
    ASSERT_TRUE(storage.Write(0, data.data(), 200));
    std::string buffer(150, 'x');
    {
        Corvalde::Test::FaultScope faults;
        // The read takes 50 bytes from one.bin and 100 from two.bin; the second file read delivers
        // only 10. Read() has to return -1 and not 60, or a caller could take stale buffer bytes
        // for data.
        Corvalde::Test::FaultLayer::ShortTransfer(File::kOpReadAt, 2, 10, 7);
        EXPECT_EQ(storage.Read(50, buffer.data(), 150, 0), -1);
    }
    {
        // A fresh scope starts the count again, so that the second file read is once more the
        // short one.
        Corvalde::Test::FaultScope faults;
        Corvalde::Test::FaultLayer::ShortTransfer(File::kOpReadAt, 2, 10, 7);
        // ReadString puts every segment at its own place.
        const std::string got = storage.ReadString(50, 150, 0);
        // The first 60 bytes are the 50 of one.bin and the 10 that arrived from two.bin; the 90
        // that are missing read as zeros.
        EXPECT_EQ(got.substr(0, 60), data.substr(50, 60));
        EXPECT_EQ(got.substr(60, 90), std::string(90, '\0'));
    }
    EXPECT_EQ(storage.Read(50, buffer.data(), 150, 0), 150);
    EXPECT_EQ(buffer, data.substr(50));
}

// Globals, because the sleep hook is a plain function pointer and cannot carry state. The test
// resets them before it starts.
uint32_t gSleeps = 0;
uint64_t gSleptMicroseconds = 0;
void CountSleep(uint64_t microseconds)
{
    ++gSleeps;
    gSleptMicroseconds += microseconds;
}

TEST_F(TorrentStorageTest, BackgroundModePausesBetweenFileOperations)
{
    gSleeps = 0;
    gSleptMicroseconds = 0;
    // Installed for the whole process, so the previous hook is put back at the end; otherwise
    // later tests would never really sleep.
    Thread::SleepPrimitive previous = Thread::SetSleepPrimitiveForTesting(&CountSleep);
    std::ofstream(P("done.bin"), std::ios::binary) << Pattern(10, 1);
    {
        TorrentStorage quiet;
        ASSERT_TRUE(quiet.Initialize({{P("done.bin"), 10}}, false, false));
        quiet.FlushAll();
        quiet.MakeComplete();
    }
    // Read after the scope, so outside background mode destruction must not pause either.
    EXPECT_EQ(gSleeps, 0u);
    {
        TorrentStorage storage;
        // Pass one: 3 files. Pass two: the hidden and the finished one (a new file opens at once).
        ASSERT_TRUE(storage.Initialize({{P("done.bin"), 10}, {P("new.bin"), 10}, {P("h.hidden_file__"), 5}}, false,
                                       true));
        EXPECT_EQ(gSleeps, 5u);
        storage.FlushAll();  // two handles
        EXPECT_EQ(gSleeps, 7u);
        storage.MakeComplete();  // three records
        EXPECT_EQ(gSleeps, 10u);
    }
    // Eight pauses of 20 ms fit the five of Initialize() and three of MakeComplete(), two of 50 ms
    // the handles of FlushAll(): 260 ms in all. Since the storage is already gone, a pause in its
    // destructor would show up here too.
    EXPECT_EQ(gSleptMicroseconds, (8 * 20 + 2 * 50) * 1000u);
    Thread::SetSleepPrimitiveForTesting(previous);
}

// Lets the test switch the reported layer off and on while the same probe stays installed.
bool gStreamingRunning = true;
bool StreamingRunning() { return gStreamingRunning; }
uint32_t BlockSize() { return 16384; }

TEST_F(TorrentStorageTest, StreamingModeUsesTheLayersFilesWithTheFillInFlag)
{
    const StreamingLayerProbe previous = SetStreamingLayerProbe({&StreamingRunning, &BlockSize});
    {
        TorrentStorage off;
        // Refused because the second argument is not a multiple of the block size, then because
        // 4096 is not the block size the probe reports, and last because the layer is not running.
        EXPECT_FALSE(off.SetStreamingMode(16384, 16384 * 16 + 1));
        EXPECT_FALSE(off.SetStreamingMode(4096, 16384 * 16));
        gStreamingRunning = false;
        EXPECT_FALSE(off.SetStreamingMode(16384, 16384 * 16));
        gStreamingRunning = true;
    }
    // The streaming layer's files are there at their full size.
    std::ofstream(P("s.stream"), std::ios::binary) << std::string(100, 'a');
    std::ofstream(P("plain.bin"), std::ios::binary) << std::string(100, 'b');
    LayerStateTestLayer::Arm(".stream");
    {
        TorrentStorage storage;
        ASSERT_TRUE(storage.SetStreamingMode(16384, 16384 * 16));
        EXPECT_TRUE(storage.IsStreaming());
        // Preallocation is asked for, yet streaming mode must use the files under their final
        // names and create no ".part".
        ASSERT_TRUE(storage.Initialize({{P("plain.bin"), 100}, {P("s.stream"), 100}}, true, false));
        std::string buffer(200, '\0');
        ASSERT_EQ(storage.Read(0, buffer.data(), 200, 2), 200);
        // plain.bin takes the first 100 bytes, so 150 is offset 50 of s.stream. That is why the
        // bytes from 49 read "azza" later.
        ASSERT_TRUE(storage.Write(150, "zz", 2));
        storage.MakeComplete();  // does nothing in streaming mode
        EXPECT_FALSE(storage.GetFiles().at(P("plain.bin")).complete);
    }
    // The 2 passed to Read() arrives joined with 0x80, while the write carries 0x80 alone. There
    // is one entry although the read covered both files, so plain.bin, which the layer was not
    // armed for, adds none.
    EXPECT_EQ(LayerStateTestLayer::ReadFlags(), std::vector<uint32_t>{0x82});
    EXPECT_EQ(LayerStateTestLayer::WriteFlags(), std::vector<uint32_t>{0x80});
    EXPECT_FALSE(fs::exists(P("plain.bin.part")));
    EXPECT_EQ(TempFolder::Read(P("s.stream")).substr(49, 4), "azza");
    // Streaming mode does not repair or create files: one that is a byte longer than declared and
    // one that is absent both fail Initialize(), and the absent one stays absent.
    for (const MetaInfo::FileEntry& entry : Entries{{P("s.stream"), 99}, {P("nothing.stream"), 1}}) {
        TorrentStorage wrong;
        ASSERT_TRUE(wrong.SetStreamingMode(16384, 16384));
        EXPECT_FALSE(wrong.Initialize({entry}, false, false));
    }
    EXPECT_FALSE(fs::exists(P("nothing.stream")));
    LayerStateTestLayer::Disarm();
    SetStreamingLayerProbe(previous);
}

TEST_F(TorrentStorageTest, StampFollowsHostSizeAndOtherModificationTimes)
{
    const Entries files = {{P("host.bin"), 10}, {P("b.bin"), 10}};
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize(files, false, false));
    const uint32_t first = storage.ComputeStamp();
    // Without a change in between, a second call must give the same stamp, or the comparisons
    // below would prove nothing.
    EXPECT_EQ(first, storage.ComputeStamp());
    ASSERT_TRUE(storage.Write(0, "0123456789", 10));
    const uint32_t grown = storage.ComputeStamp();
    EXPECT_NE(grown, first);
    // UTIME_OMIT leaves the access time alone; only the modification time moves, to a fixed moment
    // long past, so the test need not wait for the clock to advance.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, P("b.bin.part").c_str(), times, 0), 0);
    // Closes the files before a second storage opens the same paths. host.bin still has 10 bytes,
    // so the changed time of b.bin has to show in the stamp.
    storage.CloseAll();
    TorrentStorage again;
    ASSERT_TRUE(again.Initialize(files, false, false));
    EXPECT_NE(again.ComputeStamp(), grown);
}

TEST_F(TorrentStorageTest, FailedInitializeCreatesNothingOutsideItsFolder)
{
    // Paths come joined to the download folder; Initialize creates the folders they name.
    fs::create_directories(P("dl"));
    TorrentStorage storage;
    // A plain file stands where a folder is needed, so the folder for inner.bin cannot be created
    // and Initialize() has to fail.
    std::ofstream(P("dl/blocker"), std::ios::binary) << "x";
    EXPECT_FALSE(storage.Initialize({{P("dl/blocker/inner.bin"), 10}}, false, false));
    // The whole tree is compared, so any stray folder or ".part" left by the failed attempt would
    // show, as would a change to the blocker's single byte.
    EXPECT_EQ(Listing(folder_.Path()), (std::map<std::string, std::string>{{"dl", "/"}, {"dl/blocker", "1"}}));
}

}  // namespace
}  // namespace Corvalde::Downloader
