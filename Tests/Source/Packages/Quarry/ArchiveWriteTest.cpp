// Writing archives: creation, the sector and raw writers, the append token,
// the commit and its backup, copies and the detached compressor. Archives
// written here are also checked by the independent reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "IOTestSupport.h"
#include "ProcessSupport.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"
#include "Source/Packages/Util/Patch/PatchBuilders.h"
#include "Support/FaultLayer.h"

namespace {

using QuarryTest::ScratchFolder;
using Bytes = std::vector<unsigned char>;

// The same size, seed and mode give the same bytes on each call, so a test can rebuild the
// expected content instead of keeping it. Random mode takes the low byte of each generator value,
// which hardly compresses. Text mode repeats a letter seven times before moving on, which
// compresses well: with seed 1, bytes 0 to 6 are 'b' and bytes 7 to 13 are 'c'.
Bytes Content(std::size_t size, uint32_t seed, bool text = false)
{
    Bytes out(size);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = text ? static_cast<unsigned char>('a' + (i / 7 + seed) % 26) : static_cast<unsigned char>(random());
    return out;
}

// Runs a separate Python reader over the container and takes exit status 0 as success. It sees
// just what is in the file, so the tests call it after the writing handle has been closed.
bool RefVerify(const std::string& archive)
{
    return QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpkref.py", "verify", archive}) == 0;
}

// Writes data in pieces of `piece` bytes.
bool AddFile(ArchiveHandle a, const char* name, const Bytes& data, uint32_t flags, std::size_t piece = 1u << 20)
{
    // The size is declared in full before the first byte is written. Empty data skips the write
    // loop, so the file is then made by create, flush and close alone.
    QFileHandle* f = nullptr;
    if (!QFileCreateFile(a, name, data.size(), flags, &f)) return false;
    bool ok = true;
    // The last piece is cut to what remains: 9000 bytes in pieces of 4096 go out as 4096, 4096 and
    // 808. A failed write ends the loop.
    for (std::size_t done = 0; ok && done < data.size(); done += piece)
        ok = QFileWriteFile(f, data.data() + done, uint32_t(std::min(piece, data.size() - done)));
    // The flush stands left of && so that it runs even after a failed write; the other way round,
    // a false ok would skip it. Its own failure also makes the result false.
    ok = IOUnitFlush(f) && ok;
    QFileCloseFile(f);
    return ok;
}

// Failures come back as short marker contents instead of an error: {1, 2, 3} when the file does
// not open, {4, 5, 6} when the read fails or comes up short. A failed comparison then shows which
// step broke, and a test can expect {1, 2, 3} for a file that must be absent.
Bytes ReadBack(ArchiveHandle a, const char* name)
{
    QFileHandle* f = nullptr;
    if (QFileOpenFile(a, name, 0, &f) != 1) return {1, 2, 3};
    Bytes out(std::size_t(QFileGetFileSize(f)));
    uint32_t read = 0;
    // An empty file skips the read and returns an empty vector, which matches Content(0, ...).
    if (!out.empty() && (!IOUnitReadAt(f, out.data(), 0, uint32_t(out.size()), &read) || read != out.size()))
        out = {4, 5, 6};
    QFileCloseFile(f);
    return out;
}

// Opens the container afresh for each call, so the result rests on what was stored and not on what
// a writing handle still has in memory. Close the writer first: an open is refused while changes
// are pending. {7, 8, 9} means the archive itself did not open. The open also deals with a backup
// left beside the container, which the commit and backup tests rely on.
Bytes Reopened(const std::string& path, const char* name)
{
    ArchiveHandle a = nullptr;
    if (!QFileOpenArchive(path.c_str(), 0, 0, &a)) return {7, 8, 9};
    Bytes out = ReadBack(a, name);
    QFileCloseArchive(a);
    return out;
}

// Sets checksum flags 5 on each new archive; a test that wants other sums sets them again on the
// returned handle. A failed creation is recorded as a test failure and returns null.
ArchiveHandle Create(const std::string& path, uint32_t sector = 4096, uint32_t userData = 0)
{
    Corvalde::Quarry::ArchiveCreationOptions options;
    options.sectorSize = sector;
    ArchiveHandle a = nullptr;
    EXPECT_TRUE(QFileCreateArchive(path.c_str(), 0, userData, &a, &options));
    if (a) QFileSetChecksumFlags(a, 5);
    return a;
}

// ---------------------------------------------------------------------------

TEST(QuarryCreate, UserDataPlacesTheHeader)
{
    ScratchFolder folder;
    // Each pair is the user data size and the expected archive start. The starts agree with adding
    // 12 bytes and rounding up to a multiple of 512: 500 + 12 fills 512 exactly, while 501 + 12 is
    // one byte over and moves the start to 1024. No user data leaves the start at 0.
    const std::pair<uint32_t, uint64_t> cases[] = {{0, 0}, {100, 512}, {500, 512}, {501, 1024}};
    for (const auto& [userData, start] : cases) {
        const std::string path = folder.File("u" + std::to_string(userData) + ".qpk");
        ArchiveHandle a = Create(path, 4096, userData);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->archiveStart, start);
        ASSERT_TRUE(AddFile(a, "x", Content(5000, 1), 0x200));
        ASSERT_TRUE(QFileCloseArchive(a));
        EXPECT_TRUE(RefVerify(path)) << userData;
        EXPECT_EQ(Reopened(path, "x"), Content(5000, 1));
    }
}

// A refusal has to come before the path is touched: a bad sector size must not leave a new file,
// and a file that is already there must keep its bytes.
TEST(QuarryCreate, RefusedCreationsLeaveNothingBehind)
{
    ScratchFolder folder;
    // 4095 and 6000 are not powers of two. 256 is one and is still refused, so there is a lower
    // bound as well.
    for (uint32_t sector : {0u, 256u, 4095u, 6000u}) {
        Corvalde::Quarry::ArchiveCreationOptions options;
        options.sectorSize = sector;
        ArchiveHandle a = nullptr;
        EXPECT_FALSE(QFileCreateArchive(folder.File("s.qpk").c_str(), 0, 0, &a, &options)) << sector;
        EXPECT_EQ(QFileGetLastError(), 110u);
        EXPECT_FALSE(std::filesystem::exists(folder.File("s.qpk")));
    }
    // The path is taken by a file that is not even an archive; creation refuses it instead of
    // overwriting it, with the same error as for bad options.
    QuarryTest::WriteFile(folder.File("old"), {1, 2, 3});
    ArchiveHandle a = nullptr;
    EXPECT_FALSE(QFileCreateArchive(folder.File("old").c_str(), 0, 0, &a, nullptr));
    EXPECT_EQ(QFileGetLastError(), 110u);
    EXPECT_EQ(QuarryTest::ReadFile(folder.File("old")), (Bytes{1, 2, 3}));
}

// A fixed table holds exactly its entries while the archive is open; the
// commit still finds room for its own files and sizes the stored table.
TEST(QuarryCreate, FixedHashTableRefusesTheFileThatFindsItFull)
{
    ScratchFolder folder;
    // 3 and 12 are not powers of two; 2 is one but too small. 16 is accepted below.
    for (uint32_t size : {3u, 12u, 2u}) {
        Corvalde::Quarry::ArchiveCreationOptions options;
        options.hashTableSize = size;
        ArchiveHandle a = nullptr;
        EXPECT_FALSE(QFileCreateArchive(folder.File("bad.qpk").c_str(), 0, 0, &a, &options)) << size;
        EXPECT_EQ(QFileGetLastError(), 110u);
    }
    const std::string path = folder.File("fixed.qpk");
    Corvalde::Quarry::ArchiveCreationOptions options;
    options.hashTableSize = 16;
    ArchiveHandle a = nullptr;
    ASSERT_TRUE(QFileCreateArchive(path.c_str(), 0, 0, &a, &options));
    EXPECT_EQ(a->HashCount(), 16u);
    // Sixteen names take all 16 entries, so the next create must fail. The count is checked again
    // after it because a table that grew to make room would hide the error.
    for (uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(AddFile(a, ("f" + std::to_string(i)).c_str(), Content(50, i), 0x200));
    QFileHandle* f = nullptr;
    EXPECT_FALSE(QFileCreateFile(a, "one too many", 10, 0x200, &f));
    EXPECT_EQ(a->HashCount(), 16u);
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_TRUE(RefVerify(path));
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(Reopened(path, ("f" + std::to_string(i)).c_str()), Content(50, i));

    // Reopened, the stored table fits its 18 blocks; fixed again at 32 it
    // takes 16 more names (the special files leave at the first change).
    const std::vector<unsigned char> before = QuarryTest::ReadFile(path);
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0x10, &a));
    // 16 entries cannot hold the 18 blocks, which are the 16 files and the two special ones, so
    // that size is refused and 32 is taken.
    EXPECT_FALSE(QFileFixHashTableSize(a, 16));
    ASSERT_TRUE(QFileFixHashTableSize(a, 32));
    ASSERT_TRUE(QFileCloseArchive(a));
    // Fixing the table size is not a change by itself: closing with nothing else done leaves the
    // container byte for byte the same. The size is not kept either, so the next open fixes it
    // again before adding files.
    EXPECT_EQ(QuarryTest::ReadFile(path), before);
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0x10, &a));
    ASSERT_TRUE(QFileFixHashTableSize(a, 32));
    for (uint32_t i = 16; i < 32; ++i) ASSERT_TRUE(AddFile(a, ("f" + std::to_string(i)).c_str(), Content(50, i), 0x200));
    EXPECT_FALSE(QFileCreateFile(a, "one too many", 10, 0x200, &f));
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_TRUE(RefVerify(path));
    EXPECT_EQ(Reopened(path, "f31"), Content(50, 31));
}

// Covers the rules for names in one archive: both slashes name the same file, a taken name needs
// the replace bit, and removed or marked names must not open afterwards.
TEST(QuarryCreate, NamesReplaceRemoveAndMarkers)
{
    ScratchFolder folder;
    const std::string path = folder.File("n.qpk");
    ArchiveHandle a = Create(path);
    ASSERT_TRUE(AddFile(a, "dir/a", Content(9000, 1), 0x200));
    QFileHandle* f = nullptr;
    // "dir\a" is the name already added as "dir/a", so a plain create is refused. The other three
    // fail on a line break in the name, on flag 0x100, and on a size of 2^32, one more than 32
    // bits can hold.
    EXPECT_FALSE(QFileCreateFile(a, "dir\\a", 10, 0x200, &f));
    EXPECT_FALSE(QFileCreateFile(a, "bad\nname", 10, 0x200, &f));
    EXPECT_FALSE(QFileCreateFile(a, "imploded", 10, 0x100, &f));
    EXPECT_FALSE(QFileCreateFile(a, "huge", uint64_t(1) << 32, 0x200, &f));
    // 0x201 is 0x200 with the lowest bit added, and that bit lets the new content take the place
    // of the old under the same name.
    ASSERT_TRUE(AddFile(a, "dir\\a", Content(7000, 2), 0x201));
    ASSERT_TRUE(AddFile(a, "b", Content(100, 3), 0x200));
    ASSERT_TRUE(AddFile(a, "c", Content(100, 4), 0x200));
    EXPECT_EQ(QFileRemoveFile(a, "b", 0), 1);
    // The second removal finds nothing and returns 0. The last error is read straight after it,
    // before another call can set a different one.
    EXPECT_EQ(QFileRemoveFile(a, "b", 0), 0);
    EXPECT_EQ(QFileGetLastError(), 2u);
    EXPECT_TRUE(QFileCreateDeleteMarker(a, "gone"));
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_TRUE(RefVerify(path));
    EXPECT_EQ(Reopened(path, "dir\\a"), Content(7000, 2));
    EXPECT_EQ(Reopened(path, "c"), Content(100, 4));
    ArchiveHandle r = nullptr;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &r));
    {
        // The tables are loaded under the lock before the blocks are counted. The inner scope ends
        // the lock before the handle is used for opening files and then closed.
        Corvalde::Quarry::ArchiveLock hold(r);
        Corvalde::Quarry::LoadArchiveTables(hold.get());
        // a, c, the marker, the listfile and the attributes; b and the old a are gone.
        EXPECT_EQ(hold->BlockCount(), 5u);
    }
    QFileHandle* g = nullptr;
    // The marker takes up a block, yet opening its name finds no file, just as for the removed
    // "b".
    EXPECT_EQ(QFileOpenFile(r, "gone", 0, &g), 0);
    EXPECT_EQ(QFileOpenFile(r, "b", 0, &g), 0);
    QFileCloseArchive(r);
}

// ---------------------------------------------------------------------------

// A patch file written beside its base reads back patched, its header and
// record satisfy the independent reader, and the file after it keeps its
// own bytes (the patch data got all the room it took).
TEST(QuarryCreate, PatchFilesReadBackPatched)
{
    ScratchFolder folder;
    const Bytes base = Content(20000, 11);
    Bytes target = base;
    // Every 97th byte is changed and 3000 bytes are added at the end, so the patch has to carry
    // both differences against the base and new data.
    for (std::size_t i = 0; i < target.size(); i += 97) target[i] ^= 0x5A;
    target.resize(23000, 7);
    const Bytes patch = PatchTest::V2("BSDP", base, target, PatchTest::SimpleBsdiff(base, target));
    // The patch must be longer than three sectors; a shorter one would not take the sectored
    // writer through several sectors.
    ASSERT_GT(patch.size(), 3 * 4096u);
    struct Case {
        // Pieces of 5000 and 3000 bytes do not line up with the 4096-byte sectors, so writes end
        // in mid-sector; the piece of 1 << 20 hands over the patch in one write.
        uint32_t flags;  // sectored and deflated, raw
        std::size_t piece;
    } cases[] = {{0x00100200, 5000}, {0x00100200, 1u << 20}, {0x00100000, 3000}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = folder.File("p" + std::to_string(n++) + ".qpk");
        ArchiveHandle a = Create(path);
        ASSERT_TRUE(AddFile(a, "base.bin", base, 0x200));
        ASSERT_TRUE(AddFile(a, "new.bin", patch, c.flags, c.piece)) << c.flags;
        ASSERT_TRUE(AddFile(a, "after.bin", Content(9000, 12), 0x200));
        ASSERT_TRUE(QFileCloseArchive(a));
        EXPECT_TRUE(RefVerify(path)) << c.flags;
        EXPECT_EQ(Reopened(path, "new.bin"), target) << c.flags;
        EXPECT_EQ(Reopened(path, "after.bin"), Content(9000, 12)) << c.flags;
        // Opened for its raw patch data, the file is the patch as written.
        ArchiveHandle raw = nullptr;
        ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, uint32_t(Corvalde::Quarry::ArchiveOpenFlags::RawPatchData), &raw));
        EXPECT_EQ(ReadBack(raw, "new.bin"), patch) << c.flags;
        QFileCloseArchive(raw);
    }
    // A first write without the patch's chunks is refused.
    ArchiveHandle a = Create(folder.File("bad.qpk"));
    QFileHandle* f = nullptr;
    // The create succeeds, since nothing is known of the content yet; the check comes with the
    // first write. The refused file must not spoil the archive, which still commits and verifies
    // without it.
    ASSERT_TRUE(QFileCreateFile(a, "bad.bin", 5000, 0x00100200, &f));
    const Bytes junk = Content(5000, 13);
    EXPECT_FALSE(QFileWriteFile(f, junk.data(), uint32_t(junk.size())));
    QFileCloseFile(f);
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_TRUE(RefVerify(folder.File("bad.qpk")));
    EXPECT_EQ(Reopened(folder.File("bad.qpk"), "bad.bin"), (Bytes{1, 2, 3}));  // not there
}

// Writes every size in every piece length under each flag set, then reads all of them back from
// the closed archive. One archive per flag set holds 21 files, seven sizes times three pieces.
TEST(QuarrySectorWrite, RoundTripsEverySizeAndPieceAndCipher)
{
    ScratchFolder folder;
    // The sizes sit on the sector edges: nothing, one byte, exactly one sector, one byte more, and
    // several sectors with a short last one. 70000 bytes are 17 full sectors and 368 bytes.
    const std::size_t sizes[] = {0, 1, 511, 4096, 4097, 12000, 70000};
    // 1000 does not divide a sector, 4096 is one sector per write, and 1 << 20 is longer than any
    // of the sizes, so it writes the file in one go.
    const std::size_t pieces[] = {1000, 4096, 1u << 20};
    const uint32_t flagSets[] = {0x200, 0x10200, 0x30200, 0x0};
    int round = 0;
    for (uint32_t flags : flagSets) {
        const std::string path = folder.File("w" + std::to_string(round++) + ".qpk");
        ArchiveHandle a = Create(path);
        const uint8_t methods[] = {0x02, 0, 0x20, 0};
        QFileSetArchiveCompression(a, 2, methods);
        int n = 0;
        for (std::size_t size : sizes)
            for (std::size_t piece : pieces) {
                // The name takes n before it is raised, the content takes it after: "f0" gets seed
                // 1 and random bytes, "f1" gets seed 2 and text. The reading loop has to count in
                // the same order or it compares against the wrong content.
                const std::string name = "f" + std::to_string(n++);
                ASSERT_TRUE(AddFile(a, name.c_str(), Content(size, uint32_t(n), n % 2 == 0), flags, piece))
                    << size << " " << piece;
            }
        ASSERT_TRUE(QFileCloseArchive(a));
        EXPECT_TRUE(RefVerify(path)) << std::hex << flags;
        n = 0;
        for (std::size_t size : sizes)
            for (std::size_t piece : pieces) {
                const std::string name = "f" + std::to_string(n++);
                EXPECT_EQ(Reopened(path, name.c_str()), Content(size, uint32_t(n), n % 2 == 0))
                    << std::hex << flags << std::dec << " " << size << " " << piece;
            }
    }
}

// The declared size is an upper limit: a file may be closed with fewer bytes and then has the size
// written, but it cannot take more. Writes must follow one another without gaps.
TEST(QuarrySectorWrite, WriteRulesAndShortFlush)
{
    ScratchFolder folder;
    const std::string path = folder.File("r.qpk");
    ArchiveHandle a = Create(path);
    const Bytes data = Content(10000, 9);
    QFileHandle* f = nullptr;
    ASSERT_TRUE(QFileCreateFile(a, "short", 20000, 0x200, &f));
    // Nothing has been written yet, so position 5 would leave a gap. The refusal does no harm to
    // the file, which then takes its 10000 bytes from the start.
    EXPECT_FALSE(IOUnitWriteAt(f, data.data(), 5, 10));  // not where the last write ended
    ASSERT_TRUE(QFileWriteFile(f, data.data(), 10000));
    ASSERT_TRUE(QFileCloseFile(f));
    // 20000 declared bytes would need five sectors, but 100 are written. That it ends up as a
    // single unit shows that the layout follows the bytes written and not the size declared.
    ASSERT_TRUE(QFileCreateFile(a, "one", 20000, 0x200, &f));
    ASSERT_TRUE(QFileWriteFile(f, data.data(), 100));
    ASSERT_TRUE(QFileCloseFile(f));
    ASSERT_TRUE(QFileCreateFile(a, "over", 50, 0x200, &f));
    // One byte beyond the declared 50 refuses the write, and the archive must still commit with
    // the other two files intact.
    EXPECT_FALSE(QFileWriteFile(f, data.data(), 51));
    QFileCloseFile(f);
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_TRUE(RefVerify(path));
    EXPECT_EQ(Reopened(path, "short"), data);
    EXPECT_EQ(Reopened(path, "one"), Bytes(data.begin(), data.begin() + 100));
    ArchiveHandle r = nullptr;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &r));
    ASSERT_EQ(QFileOpenFile(r, "one", 0, &f), 1);
    EXPECT_TRUE(IOUnitBlockRecord(f)->flags & 0x01000000);  // one sector: a single unit
    QFileCloseFile(f);
    QFileCloseArchive(r);
}

// ---------------------------------------------------------------------------

// A sectored file rewritten into its old place: a new content that fits
// replaces it; one that does not fit, or a write that is not of the whole
// file, fails and leaves the old content.
TEST(QuarrySectorWrite, InPlaceRewriteFitsOrLeavesTheFile)
{
    ScratchFolder folder;
    const std::string path = folder.File("inplace.qpk");
    const Bytes original = Content(100000, 21, true);
    ArchiveHandle a = Create(path);
    ASSERT_TRUE(AddFile(a, "f", original, 0x200));
    ASSERT_TRUE(AddFile(a, "ciphered", original, 0x30200));
    ASSERT_TRUE(QFileCloseArchive(a));
    // The cases run in order on one container, so each starts from what the last one left: after
    // the first, "f" holds 90000 bytes. The random content has that same length and fails only
    // because it does not compress into the old place.
    struct Case {
        const char* name;
        Bytes data;
        uint64_t position;
        bool fits;
    } cases[] = {{"f", Content(90000, 22, true), 0, true},
                 {"ciphered", Content(100000, 23, true), 0, true},
                 {"f", Content(90000, 24), 0, false},  // incompressible: larger than the old stored bytes
                 {"f", Content(1000, 25, true), 10, false},
                 {"f", Content(200000, 26, true), 0, false}};  // beyond the file size
    for (const Case& c : cases) {
        // Read anew for each case, since an earlier rewrite may have changed the file; a refused
        // write is compared with the current content and not with the original.
        const Bytes before = Reopened(path, c.name);
        ArchiveHandle h = nullptr;
        ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, uint32_t(Corvalde::Quarry::ArchiveOpenFlags::Writable), &h));
        QFileHandle* f = nullptr;
        // Both openings ask for writing, the archive with Writable and the file with 0x200. This
        // 0x200 is an open flag and has nothing to do with the storage flags of the same number
        // given to AddFile.
        ASSERT_EQ(QFileOpenFile(h, c.name, 0x200, &f), 1);
        EXPECT_EQ(IOUnitWriteAt(f, c.data.data(), c.position, uint32_t(c.data.size())), c.fits) << c.name;
        QFileCloseFile(f);
        ASSERT_TRUE(QFileCloseArchive(h));
        EXPECT_TRUE(RefVerify(path)) << c.name;
        EXPECT_EQ(Reopened(path, c.name), c.fits ? c.data : before) << c.name << " " << c.data.size();
    }
}

// A started file belongs to no particular thread: one may begin it, another go on and a third
// close it. The joins keep the writes in order, as each must start where the last one ended.
TEST(QuarrySpace, FileStartedOnOneThreadFinishedOnAnother)
{
    ScratchFolder folder;
    const std::string path = folder.File("t.qpk");
    ArchiveHandle a = Create(path);
    const Bytes data = Content(50000, 3);
    QFileHandle* f = nullptr;
    ASSERT_TRUE(QFileCreateFile(a, "moved", data.size(), 0x200, &f));
    // 20000 bytes are four sectors and 3616 bytes, so the second thread goes on in the middle of a
    // sector.
    std::thread first([&] { EXPECT_TRUE(QFileWriteFile(f, data.data(), 20000)); });
    first.join();
    std::thread second([&] { EXPECT_TRUE(QFileWriteFile(f, data.data() + 20000, 30000)); });
    second.join();
    QFileCloseFile(f);
    // The token went with the finished file: this thread may append again.
    ASSERT_TRUE(AddFile(a, "after", data, 0x200));
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_TRUE(RefVerify(path));
    EXPECT_EQ(Reopened(path, "moved"), data);
    EXPECT_EQ(Reopened(path, "after"), data);
}

// The token is taken with the first write and not by the create, which is why "second" can be
// created while "held" is still being written. Its write has to fail instead of waiting, as the
// thread would be waiting for itself.
TEST(QuarrySpace, TwoWritersAndTheHoldingThread)
{
    ScratchFolder folder;
    const std::string path = folder.File("two.qpk");
    ArchiveHandle a = Create(path);
    QFileHandle* held = nullptr;
    ASSERT_TRUE(QFileCreateFile(a, "held", 30000, 0x200, &held));
    const Bytes data = Content(30000, 4);
    ASSERT_TRUE(QFileWriteFile(held, data.data(), 10000));
    // A second file on the thread holding the token fails at once.
    QFileHandle* second = nullptr;
    ASSERT_TRUE(QFileCreateFile(a, "second", 30000, 0x200, &second));
    EXPECT_FALSE(QFileWriteFile(second, data.data(), 10000));
    QFileCloseFile(second);
    // The refused write must leave the holder alone: "held" goes on at byte 10000 as if nothing
    // had happened.
    ASSERT_TRUE(QFileWriteFile(held, data.data() + 10000, 20000));
    // Has to be closed before the writers start, because until then the token is not free for
    // them.
    QFileCloseFile(held);
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Pieces of 3000 bytes mean three or four writes per file, so the two threads meet
                // while files are half written. Seeds 0 to 9 and 100 to 109 give each file its own
                // content, and data that got mixed up would show.
                EXPECT_TRUE(AddFile(a, name.c_str(), Content(9000 + i, uint32_t(t * 100 + i)), 0x200, 3000));
            }
        });
    for (auto& w : writers) w.join();
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_TRUE(RefVerify(path));
    EXPECT_EQ(Reopened(path, "held"), data);
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 10; ++i) {
            const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(Reopened(path, name.c_str()), Content(9000 + i, uint32_t(t * 100 + i))) << name;
        }
}

// ---------------------------------------------------------------------------

TEST(QuarryCommit, RemovalDropsTheBlockAndTrailingDataGoes)
{
    ScratchFolder folder;
    const std::string path = folder.File("c.qpk");
    ArchiveHandle a = Create(path);
    // Replaces the flags set by Create. They are set again on the handle after the reopening
    // below, before the change that leads to the second commit.
    QFileSetChecksumFlags(a, 0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(AddFile(a, ("f" + std::to_string(i)).c_str(), Content(3000, i), 0x200));
    ASSERT_TRUE(QFileCloseArchive(a));
    {
        // The bytes are added while no handle is open, so the archive meets them at its next
        // opening and the commit has to cut them off.
        std::FILE* out = std::fopen(path.c_str(), "ab");
        std::fputs("trailing bytes", out);
        std::fclose(out);
    }
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0x10, &a));
    QFileSetChecksumFlags(a, 0);
    EXPECT_EQ(QFileRemoveFile(a, "f1", 0), 1);
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_TRUE(RefVerify(path));
    ArchiveHandle r = nullptr;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &r));
    {
        Corvalde::Quarry::ArchiveLock hold(r);
        Corvalde::Quarry::LoadArchiveTables(hold.get());
        // f0, f2, f3, the listfile and the attributes (the listfile's CRC-32).
        EXPECT_EQ(hold->BlockCount(), 5u);
        // A negative index means that the name has no block. The file size is then compared with
        // the archive end, which would differ if the trailing bytes were still there.
        EXPECT_LT(hold->FindBlockIndex("f1", 2), 0);
        EXPECT_EQ(uint64_t(std::filesystem::file_size(path)), hold->archiveEnd);
    }
    QFileCloseArchive(r);
    EXPECT_EQ(Reopened(path, "f3"), Content(3000, 3));
}

// A commit that breaks off between its two tables must leave enough behind for the next open to
// bring back the old archive.
TEST(QuarryCommit, FailedBlockTableWriteKeepsTheOldState)
{
    ScratchFolder folder;
    const std::string path = folder.File("f.qpk");
    ArchiveHandle a = Create(path);
    ASSERT_TRUE(AddFile(a, "old", Content(6000, 1), 0x200));
    ASSERT_TRUE(QFileCloseArchive(a));
    Corvalde::Test::FaultScope faults;
    static std::string container;
    container = path;
    // The fault is armed only when the commit reports that the hash table is written. Armed
    // sooner, it would stop an earlier write and the container would not be left half changed.
    Corvalde::Quarry::SetCommitProbe([](const char* point) {
        if (std::strcmp(point, "hash-table-written") == 0)
            Corvalde::Test::FaultLayer::FailFrom(Corvalde::File::kOpWriteAt, 1, 8, "f.qpk");
    });
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0x10, &a));
    ASSERT_TRUE(AddFile(a, "new", Content(6000, 2), 0x200));
    EXPECT_FALSE(QFileCloseArchive(a));
    // Probe and fault go before the container is opened again, since the recovery needs working
    // writes.
    Corvalde::Quarry::SetCommitProbe(nullptr);
    Corvalde::Test::FaultLayer::Reset();
    // Checked before the first reopening, which uses the backup up: that open restores the old
    // content and then removes the file.
    EXPECT_TRUE(std::filesystem::exists(path + ".writeCacheBackup"));
    EXPECT_EQ(Reopened(path, "old"), Content(6000, 1));
    EXPECT_FALSE(std::filesystem::exists(path + ".writeCacheBackup"));
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &a));
    QFileHandle* f = nullptr;
    EXPECT_EQ(QFileOpenFile(a, "new", 0, &f), 0);
    QFileCloseArchive(a);
    EXPECT_TRUE(RefVerify(path));
}

TEST(QuarryCommit, DiscardRestoresAndDamagedTablesAreRefused)
{
    ScratchFolder folder;
    const std::string path = folder.File("d.qpk");
    ArchiveHandle a = Create(path);
    ASSERT_TRUE(AddFile(a, "old", Content(6000, 1), 0x200));
    ASSERT_TRUE(QFileCloseArchive(a));
    const Bytes before = QuarryTest::ReadFile(path);
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0x10, &a));
    ASSERT_TRUE(AddFile(a, "new", Content(6000, 2), 0x200));
    // Drops the pending changes instead of committing them. The container must then equal its old
    // bytes exactly, and not just still hold the old file.
    QFileCloseArchiveDiscardCache(a);
    EXPECT_EQ(Reopened(path, "old"), Content(6000, 1));
    EXPECT_EQ(QuarryTest::ReadFile(path), before);
    // A hash table that cannot be read: no change may touch the archive.
    Bytes damaged = before;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &a));
    // The table's position is taken from the opened header, so the damage hits the table wherever
    // the commit placed it.
    const uint64_t hashPos = a->header.HashTablePosition();
    QFileCloseArchive(a);
    // XOR with a value other than zero changes each of the 16 bytes, whatever they were.
    for (int i = 0; i < 16; ++i) damaged[hashPos + i] ^= 0x5A;
    QuarryTest::WriteFile(path, damaged);
    // The archive still opens with the damaged table; the refusal comes with the first change. The
    // close after it must not commit anything either.
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0x10, &a));
    QFileHandle* f = nullptr;
    EXPECT_FALSE(QFileCreateFile(a, "x", 10, 0x200, &f));
    QFileCloseArchive(a);
    EXPECT_EQ(QuarryTest::ReadFile(path), damaged);
}

// ---------------------------------------------------------------------------

TEST(QuarryBackup, HostileAndStaleBackups)
{
    ScratchFolder folder;
    const std::string path = folder.File("x.qpk");
    ArchiveHandle a = Create(path);
    ASSERT_TRUE(AddFile(a, "old", Content(6000, 1), 0x200));
    ASSERT_TRUE(QFileCloseArchive(a));
    // A link planted where the backup goes: its target stays untouched.
    QuarryTest::WriteFile(folder.File("victim"), {9, 9, 9});
    ASSERT_EQ(::symlink(folder.File("victim").c_str(), (path + ".writeCacheBackup").c_str()), 0);
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0x10, &a));
    ASSERT_TRUE(AddFile(a, "new", Content(6000, 2), 0x200));
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_EQ(QuarryTest::ReadFile(folder.File("victim")), (Bytes{9, 9, 9}));
    EXPECT_EQ(Reopened(path, "new"), Content(6000, 2));
    // A record that cannot be right is left alone, and so is the container.
    const Bytes container = QuarryTest::ReadFile(path);
    // Both records here are 24 bytes followed by as many as byte 8 says. This one leaves byte 12
    // at zero; the stale one below has 44 in both places.
    Bytes record(24 + 99, 0);
    record[8] = 99;
    QuarryTest::WriteFile(path + ".writeCacheBackup", record);
    // The leftover record does not stop the archive from opening and reading normally.
    EXPECT_EQ(Reopened(path, "old"), Content(6000, 1));
    EXPECT_TRUE(std::filesystem::exists(path + ".writeCacheBackup"));
    EXPECT_EQ(QuarryTest::ReadFile(path), container);
    // A stale backup beside an intact archive goes at the next open.
    Bytes stale(24 + 44, 0);
    stale[8] = 44;
    stale[12] = 44;
    QuarryTest::WriteFile(path + ".writeCacheBackup", stale);
    EXPECT_EQ(Reopened(path, "old"), Content(6000, 1));
    EXPECT_FALSE(std::filesystem::exists(path + ".writeCacheBackup"));
    EXPECT_EQ(QuarryTest::ReadFile(path), container);
}

// From the first change until the close, the container belongs to the handle that changes it: even
// an opening for reading is refused, so that nobody sees a half-written state.
TEST(QuarryBackup, PendingChangesKeepOthersOut)
{
    ScratchFolder folder;
    const std::string path = folder.File("p.qpk");
    ArchiveHandle a = Create(path);
    ASSERT_TRUE(AddFile(a, "old", Content(6000, 1), 0x200));
    ASSERT_TRUE(QFileCloseArchive(a));
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0x10, &a));
    ASSERT_TRUE(AddFile(a, "new", Content(6000, 2), 0x200));
    ArchiveHandle other = nullptr;
    EXPECT_FALSE(QFileOpenArchive(path.c_str(), 0, 0, &other));
    EXPECT_EQ(QFileGetLastError(), 108u);
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_EQ(Reopened(path, "new"), Content(6000, 2));
    EXPECT_FALSE(std::filesystem::exists(path + ".writeCacheBackup"));
}

// An archive whose unit has no path has no container to back up: its name
// is only a label and must not become a file in the working folder.
TEST(QuarryBackup, UnitWithoutPathWritesNoBackup)
{
    ScratchFolder folder;
    const std::filesystem::path before = std::filesystem::current_path();
    // A backup named after the label would land in the working folder, so that is moved to the
    // empty scratch folder for the length of the test. It is a setting of the whole process and
    // has to be put back.
    std::filesystem::current_path(folder.path());
    QFileHandle* unit = nullptr;
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&unit, nullptr));
    ArchiveHandle a = nullptr;
    Corvalde::Quarry::ArchiveCreationOptions options;
    ASSERT_TRUE(QFileCreateArchiveOnIOUnit(unit, "label", 0, 0, &a, &options));
    EXPECT_TRUE(AddFile(a, "f", Content(6000, 3), 0x200));
    // Read through the handle that wrote it and before any commit: a finished file can be read
    // while its archive still has pending changes.
    EXPECT_EQ(ReadBack(a, "f"), Content(6000, 3));
    // The archive goes before the unit it works on.
    QFileCloseArchiveDiscardCache(a);
    QFileCloseFile(unit);
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// ---------------------------------------------------------------------------

// The caller learns which side failed even after the half-made copy was
// removed: a source that cannot be read, or a write that cannot go on
// because this thread still streams another file into the target.
TEST(QuarryCopy, AFailedCopyKeepsItsReadOrWriteErrorAndLeavesNoFile)
{
    ScratchFolder folder;
    const std::string from = folder.File("from.qpk");
    ArchiveHandle a = Create(from);
    ASSERT_TRUE(AddFile(a, "plain", Content(300000, 1), 0x200));
    ASSERT_TRUE(QFileCloseArchive(a));
    struct Case {
        uint32_t sector;  // 4096 copies the stored bytes, 16384 the data
        bool readFails;
        uint32_t error;
    };
    using Corvalde::Quarry::QFILE_ERROR_COPY_READ_FAILED;
    using Corvalde::Quarry::QFILE_ERROR_COPY_WRITE_FAILED;
    const Case cases[] = {{4096, true, QFILE_ERROR_COPY_READ_FAILED},
                          {16384, true, QFILE_ERROR_COPY_READ_FAILED},
                          {4096, false, QFILE_ERROR_COPY_WRITE_FAILED},
                          {16384, false, QFILE_ERROR_COPY_WRITE_FAILED}};
    Corvalde::Test::FaultScope faults;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sector) + (c.readFails ? " read" : " write"));
        const std::string to = folder.File("failed" + std::to_string(n++) + ".qpk");
        ArchiveHandle t = Create(to, c.sector);
        ArchiveHandle s = nullptr;
        ASSERT_TRUE(QFileOpenArchive(from.c_str(), 0, 0, &s));
        QFileHandle* f = nullptr;
        ASSERT_EQ(QFileOpenFile(s, "plain", 0, &f), 1);
        QFileHandle* streaming = nullptr;
        if (c.readFails) {
            // Armed only after the source is open, as opening needs reads too. The name limits the
            // fault to the source, so a failure cannot come from the target. Both kinds of read
            // are covered, whichever the copy uses.
            for (uint32_t op : {Corvalde::File::kOpReadAt, Corvalde::File::kOpRead})
                Corvalde::Test::FaultLayer::FailFrom(op, 1, 5, "from.qpk");
        } else {
            const Bytes half = Content(40000, 3, true);
            // Half of the declared 80000 bytes are written and the file stays open, which keeps
            // the token with this thread. The copy's own write then runs into the rule that a
            // thread can stream one file at a time.
            ASSERT_TRUE(QFileCreateFile(t, "streaming", 80000, 0x200, &streaming));
            ASSERT_TRUE(QFileWriteFile(streaming, half.data(), uint32_t(half.size())));
        }
        // The flags of the stored record are handed on without their top bit.
        const uint32_t flags = IOUnitBlockRecord(f)->flags & ~0x80000000u;
        EXPECT_FALSE(QFileCopyFile(f, t, "copy", flags, 0));
        EXPECT_EQ(QFileGetLastError(), c.error);
        Corvalde::Test::FaultLayer::Reset();
        if (streaming != nullptr) QFileCloseFile(streaming);
        QFileHandle* left = nullptr;
        // The half-made copy must not be found. If it opens after all, the handle is closed so
        // that the rest of the case can still run.
        EXPECT_NE(QFileOpenFile(t, "copy", 0, &left), 1);
        if (left != nullptr) QFileCloseFile(left);
        QFileCloseFile(f);
        QFileCloseArchive(s);
        QFileCloseArchive(t);
    }
}

// The fast way is open only when the stored bytes fit the target as they are. The ciphered file is
// copied the slow way even between equal sectors, and so is a plain one going from 4096-byte to
// 16384-byte sectors.
TEST(QuarryCopy, FastAndSlowCopiesReadAsTheSource)
{
    ScratchFolder folder;
    const std::string from = folder.File("from.qpk");
    ArchiveHandle a = Create(from);
    ASSERT_TRUE(AddFile(a, "plain", Content(300000, 1), 0x200));
    ASSERT_TRUE(AddFile(a, "ciphered", Content(30000, 2), 0x30200));
    ASSERT_TRUE(QFileCloseArchive(a));
    struct Case {
        uint32_t sector;
        const char* name;
        bool fast;
    } cases[] = {{4096, "plain", true}, {4096, "ciphered", false}, {16384, "plain", false}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string to = folder.File("to" + std::to_string(n++) + ".qpk");
        ArchiveHandle t = Create(to, c.sector);
        QFileSetChecksumFlags(t, 5);
        ArchiveHandle s = nullptr;
        ASSERT_TRUE(QFileOpenArchive(from.c_str(), 0, 0, &s));
        QFileHandle* f = nullptr;
        ASSERT_EQ(QFileOpenFile(s, c.name, 0, &f), 1);
        const uint32_t flags = IOUnitBlockRecord(f)->flags & ~0x80000000u;
        // Asked with the same flags as the copy that follows, so the answer holds for that very
        // copy.
        EXPECT_EQ(QFileCanCopyFileFast(f, t, flags, 0), c.fast) << c.name;
        EXPECT_TRUE(QFileCopyFile(f, t, c.name, flags, 0));
        uint32_t sums = 0;
        QFileGetChecksumFlags(t, &sums);
        // The target's checksum flags must be the same after the copy as before, whichever way it
        // took.
        EXPECT_EQ(sums, 5u);
        QFileCloseFile(f);
        QFileCloseArchive(s);
        ASSERT_TRUE(QFileCloseArchive(t));
        EXPECT_TRUE(RefVerify(to));
        EXPECT_EQ(Reopened(to, c.name), Reopened(from, c.name)) << c.name << " " << c.sector;
    }
}

// Packs a file without adding it to the archive, then stores the packed bytes as they are. Reading
// gives the original data only if the stored bytes and the record copied from the packer belong
// together.
TEST(QuarryCompressor, DetachedCompressorThenRawStore)
{
    ScratchFolder folder;
    const std::string path = folder.File("z.qpk");
    ArchiveHandle a = Create(path);
    const Bytes data = Content(50000, 5, true);
    QFileHandle* memory = nullptr;
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&memory, nullptr));
    QFileHandle* packer = nullptr;
    ASSERT_TRUE(QFileOpenQuarryCompressor(a, uint32_t(data.size()), 0x200, &packer));
    // 13 sectors: the data, the offset table and a checksum block.
    EXPECT_EQ(QFileGetFileSize(packer), int64_t(data.size() + 4 * 15 + 4 * 13));
    // The output has to be set before the first write, which may already have sectors to store
    // there.
    ASSERT_TRUE(QFileSetFileDataSource(packer, memory, 0));
    ASSERT_TRUE(QFileWriteFile(packer, data.data(), uint32_t(data.size())));
    ASSERT_TRUE(IOUnitFlush(packer));
    // Taken after the flush, which finishes the packing, so that the stored size is final.
    const BlockRecord packed = *IOUnitBlockRecord(packer);
    EXPECT_LT(packed.storedSize, data.size());
    Bytes stored(packed.storedSize);
    uint32_t read = 0;
    ASSERT_TRUE(IOUnitReadAt(memory, stored.data(), 0, uint32_t(stored.size()), &read));
    QFileHandle* target = nullptr;
    // Created with the packed size, because the bytes that follow are the stored ones and not the
    // 50000 of the content.
    ASSERT_TRUE(QFileCreateFile(a, "packed", packed.storedSize, 0x400, &target)) << QFileGetLastError();
    // Brings over what the packer knows about the data. It comes before the write and while the
    // packer is still open.
    ASSERT_TRUE(QFileCopyFileAttributes(target, packer));
    ASSERT_TRUE(QFileWriteFile(target, stored.data(), uint32_t(stored.size())));
    ASSERT_TRUE(QFileCloseFile(target));
    QFileCloseFile(packer);
    QFileCloseFile(memory);
    ASSERT_TRUE(QFileCloseArchive(a));
    EXPECT_TRUE(RefVerify(path));
    EXPECT_EQ(Reopened(path, "packed"), data);
}

}  // namespace
