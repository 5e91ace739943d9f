// Patch files read through archives: detection, the patched result, raw
// patch data with flag 0x2000, chains, loops and damaged bases. The
// archives are written at run time by the reference writer from patches
// that the test builds.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Error.h"
#include "IOTestSupport.h"
#include "ProcessSupport.h"
#include "Patch/Patch.h"
#include "Quarry/Archive.h"
#include "Quarry/LastError.h"
#include "Quarry/PatchLayers.h"
#include "Quarry/QFileRead.h"
#include "Source/Packages/Util/Patch/PatchBuilders.h"

namespace Corvalde::Quarry {
namespace {

using PatchTest::Bytes;

// The C++ standard fixes the output of mt19937 for a seed, so the data is the same on each run and
// each platform.
Bytes RandomBytes(uint32_t seed, std::size_t size)
{
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// Makes the next version of a file: up to 50 bytes changed in place, then 0 to 2999 bytes of the
// seed's value appended. The result is never shorter than the input, so a patch has both changes
// and growth to carry. The input must not be empty, because its size is used as a divisor.
Bytes Edited(Bytes data, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < 50; ++i) data[rng() % data.size()] = uint8_t(rng());
    data.resize(data.size() + rng() % 3000, uint8_t(seed));
    return data;
}

// Doubles the backslashes, so Data\x.bin can stand in a JSON string. Nothing else is escaped, so
// names must do without quotes and control characters.
std::string JsonText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Joins the texts of the archive module's records, one to a line, from the head of the error chain
// back through previous. Load empties the chain first, so after a Load these are the messages of
// that load.
std::string AllTexts()
{
    std::string out;
    for (const Error::Record* r = Error::GetChain(); r != nullptr; r = r->previous)
        if (r->module == Error::kModuleArchive && r->text != nullptr) out += std::string(r->text) + "\n";
    return out;
}

// Builds archives in a scratch folder and opens them for one test. The Entry helpers write the
// input files and return JSON for Make, which creates the archive; Open opens it and notes the
// handle in opened. A test that closes an archive itself must take its handle out of opened, or
// TearDown would close it a second time.
class QuarryPatchLayer : public testing::Test {
protected:
    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the archives are closed before the
        // scratch folder is removed.
        for (ArchiveHandle h : opened) QFileCloseArchive(h);
        // The hooks are global and would outlive the test. A counting or recording hook left in
        // place would also run in the tests after it.
        PatchApplyHook = &Corvalde::Patch::ApplyPatchFromBuffer;
        FileDataHook = nullptr;
    }

    std::string Write(const std::string& name, const Bytes& data)
    {
        QuarryTest::WriteFile(folder.File(name), data);
        return name;
    }

    // An archive of the files described by the JSON "files" list.
    std::string Make(const std::string& name, const std::string& files)
    {
        const std::string json = folder.File(name + ".json");
        // The stream is a temporary and is closed at the end of this statement, so the whole text
        // is on disk before the script reads it.
        std::ofstream(json) << "{\"files\": [" << files << "]}";
        const std::string path = folder.File(name);
        // A script that fails is reported here, but the path is returned all the same. The test
        // then goes on to fail at Open as well.
        EXPECT_EQ(QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpkref.py", "mk", "--json", json, path}), 0);
        return path;
    }

    // A patch file entry from..to, written as the patch and its target.
    std::string PatchEntry(const std::string& entryName, const std::string& stem, const Bytes& from, const Bytes& to,
                           bool sectored = false)
    {
        // The patch is made from the two versions here, and the writer just stores it. The full
        // target is written next to it because the entry names both files.
        Write(stem + ".ptch", PatchTest::V2("BSDP", from, to, PatchTest::SimpleBsdiff(from, to)));
        Write(stem + ".target", to);
        return "{\"name\": \"" + JsonText(entryName) + "\", \"patch_from\": \"" + stem + ".ptch\", \"target\": \"" + stem +
               ".target\"" + (sectored ? ", \"patch_sectors\": true, \"methods\": [\"0x02\"]" : "") + "}";
    }

    std::string PlainEntry(const std::string& entryName, const std::string& stem, const Bytes& data,
                           const char* extra = "\"kind\": \"sectored\", \"methods\": [\"0x02\"]")
    {
        Write(stem, data);
        return "{\"name\": \"" + JsonText(entryName) + "\", \"path\": \"" + stem + "\", " + extra + "}";
    }

    ArchiveHandle Open(const std::string& path, int32_t priority, uint32_t flags = 0)
    {
        ArchiveHandle h = nullptr;
        // EXPECT, as ASSERT cannot be used in a function that returns a value. A failed open gives
        // a null handle, which is not noted for closing.
        EXPECT_TRUE(QFileOpenArchive(path.c_str(), priority, flags, &h)) << path;
        if (h != nullptr) opened.push_back(h);
        return h;
    }

    // Loads a whole file with no archive named, so the open archives and their priorities decide
    // which entry is found. On failure out is left as it was, which lets a test check that no data
    // came back.
    static bool Load(const char* name, Bytes& out)
    {
        Error::SetChain(nullptr);
        void* data = nullptr;
        uint64_t size = 0;
        if (!QFileLoadFile(nullptr, name, &data, &size, 0, 0)) return false;
        out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        // The loaded buffer is released through the library once its bytes are copied, so the
        // vector in out owns its own data.
        QFileUnloadFile(data);
        return true;
    }

    QuarryTest::ScratchFolder folder;
    std::vector<ArchiveHandle> opened;
    // Each version is made from the one before it, so these three must stay declared in this
    // order.
    const Bytes v1 = RandomBytes(1, 70000);
    const Bytes v2 = Edited(v1, 2);
    const Bytes v3 = Edited(v2, 3);
};

// Counts calls through CountingApply across all tests, so each test that uses it sets it to 0
// first. It is atomic so that applies on different threads are all counted.
std::atomic<int> applies{0};
bool CountingApply(const void* patch, std::size_t patchSize, void* target, std::size_t targetSize, const void* source,
                   uint64_t sourceSize)
{
    ++applies;
    return Corvalde::Patch::ApplyPatchFromBuffer(patch, patchSize, target, targetSize, source, sourceSize);
}

TEST_F(QuarryPatchLayer, ChainOfTwoPatchesAppliesTheDeeperFirst)
{
    // The base has the lowest priority and each patch a higher one. The load finds v2 to v3 first,
    // needs v2 for it, and so has to go down through v1 to v2 to the plain file.
    Open(Make("base.qpk", PlainEntry("Data\\x.bin", "v1", v1)), 0);
    Open(Make("p1.qpk", PatchEntry("Data\\x.bin", "p12", v1, v2, true)), 10);
    Open(Make("p2.qpk", PatchEntry("Data\\x.bin", "p23", v2, v3)), 20);
    applies = 0;
    PatchApplyHook = &CountingApply;
    struct Seen {
        Bytes data;
        int calls = 0;
    };
    // Static so that the hook below can reach it without capturing anything. For the same reason
    // it is cleared before use: it keeps its contents if the test is run again in the same
    // process.
    static Seen seen;
    seen = {};
    FileDataHook = [](const void* data, uint64_t size, QFileHandle* file) {
        seen.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        ++seen.calls;
        // At the time of the call someone besides the handle must hold the unit, so it cannot go
        // away while the hook uses it.
        EXPECT_GE(QFileGetUnit(file)->refCount.load(), 2);
    };
    Bytes out;
    ASSERT_TRUE(Load("Data\\x.bin", out)) << AllTexts();
    EXPECT_TRUE(out == v3);
    EXPECT_EQ(applies.load(), 2);
    // The hook sees the finished file once. It is not called for the base or for the version in
    // between, although both are read on the way.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.data == v3);
}

TEST_F(QuarryPatchLayer, PartialReadBuildsOnceAndServesLaterReads)
{
    Open(Make("base.qpk", PlainEntry("Data\\x.bin", "v1", v1)), 0);
    Open(Make("p1.qpk", PatchEntry("Data\\x.bin", "p12", v1, v2)), 10);
    applies = 0;
    PatchApplyHook = &CountingApply;
    QFileHandle* file = nullptr;
    ASSERT_EQ(QFileOpenFile(nullptr, "Data\\x.bin", 0, &file), 1);
    // The size is that of the patched file, not of the stored patch, and it is known before the
    // first read.
    EXPECT_EQ(QFileGetFileSize(file), int64_t(v2.size()));
    uint8_t buffer[10];
    uint32_t got = 0;
    ASSERT_TRUE(IOUnitReadAt(file, buffer, 5, 10, &got));
    ASSERT_EQ(got, 10u);
    EXPECT_EQ(std::memcmp(buffer, v2.data() + 5, 10), 0);
    // Ten bytes are asked for where four are left: the read succeeds and reports the four.
    ASSERT_TRUE(IOUnitReadAt(file, buffer, v2.size() - 4, 10, &got));
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(std::memcmp(buffer, v2.data() + v2.size() - 4, 4), 0);
    // A read that starts exactly at the end is no error either; it gives 0 bytes.
    ASSERT_TRUE(IOUnitReadAt(file, buffer, v2.size(), 10, &got));
    EXPECT_EQ(got, 0u);
    // Three reads, one apply: the first read builds the whole file and the later ones are served
    // from that result.
    EXPECT_EQ(applies.load(), 1);
    QFileCloseFile(file);
}

TEST_F(QuarryPatchLayer, RawPatchDataWithFlag0x2000)
{
    Open(Make("base.qpk", PlainEntry("Data\\x.bin", "v1", v1)), 0);
    const std::string patched = Make("p1.qpk", PatchEntry("Data\\x.bin", "p12", v1, v2, true));
    // The flag is given when the archive is opened and holds for the files opened from it. They
    // show the patch itself, with the patch's size, and are not combined with the base.
    ArchiveHandle raw = Open(patched, 10, 0x2000);
    const Bytes patch = QuarryTest::ReadFile(folder.File("p12.ptch"));
    QFileHandle* file = nullptr;
    ASSERT_EQ(QFileOpenFile(raw, "Data\\x.bin", 0, &file), 1);
    EXPECT_EQ(QFileGetFileSize(file), int64_t(patch.size()));
    QFileCloseFile(file);
    // Locked: detection at open moves the unit under its lock layer.
    ASSERT_EQ(QFileOpenFile(raw, "Data\\x.bin", 0x20, &file), 1);
    uint8_t head[64];
    uint32_t got = 0;
    // This checks that after the move the reads still start at the first byte of the patch.
    ASSERT_TRUE(QFileReadFile(file, head, sizeof head, &got));
    EXPECT_EQ(std::memcmp(head, patch.data(), sizeof head), 0);
    QFileCloseFile(file);
    Bytes out;
    // The base is open as well and would allow patching, yet the raw archive's higher priority
    // wins and its patch bytes come back unchanged.
    ASSERT_TRUE(Load("Data\\x.bin", out)) << AllTexts();
    EXPECT_TRUE(out == patch);
}

TEST_F(QuarryPatchLayer, PatchFlagsWithoutHeaderCannotBeRead)
{
    // The entry carries the patch flag 0x00100000, but its content is the random data of v1, which
    // does not begin with a patch header.
    const std::string path =
        Make("bad.qpk", PlainEntry("Data\\x.bin", "v1", v1, "\"kind\": \"raw\", \"flags_extra\": \"0x00100000\""));
    ArchiveHandle h = Open(path, 0);
    QFileHandle* file = nullptr;
    // The open succeeds because the content has not been looked at yet. The error comes with the
    // first read, which must also set got to 0.
    ASSERT_EQ(QFileOpenFile(h, "Data\\x.bin", 0, &file), 1);
    uint8_t buffer[16];
    uint32_t got = 0;
    EXPECT_FALSE(QFileReadFile(file, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
    QFileCloseFile(file);
    // With flag 0x2000 detection runs at open, which fails.
    ArchiveHandle raw = Open(path, 5, 0x2000);
    EXPECT_EQ(QFileOpenFile(raw, "Data\\x.bin", 0, &file), 0);
    // file still held the closed handle from above, so this shows that a failed open writes null
    // to it.
    EXPECT_EQ(file, nullptr);
}

TEST_F(QuarryPatchLayer, RefusedChains)
{
    const Bytes y = Edited(v1, 7);
    struct Case {
        const char* what;
        std::vector<std::string> archives;  // JSON file lists, lowest priority first
        const char* text;
    };
    // X->Y and Y->X find each other.
    const std::string loopA = PatchEntry("Data\\x.bin", "xy", v1, y);
    const std::string loopB = PatchEntry("Data\\x.bin", "yx", y, v1);
    // 17 patches v0 -> v1 -> ... -> v17 under other names in one archive.
    std::vector<Bytes> versions{v1};
    // Each version comes from the one before it with a seed of its own, so no two steps make the
    // same edits.
    for (uint32_t i = 1; i <= 17; ++i) versions.push_back(Edited(versions.back(), 100 + i));
    std::string chain17 = PlainEntry("base", "c0", versions[0]);
    std::string chain16 = chain17;
    for (uint32_t i = 1; i <= 17; ++i) {
        const std::string entry = PatchEntry("c" + std::to_string(i), "c" + std::to_string(i), versions[i - 1], versions[i]);
        // Each name occurs once, so a patch cannot find its base under its own name. chain16 stops
        // one patch earlier and marks the highest depth that is still accepted.
        chain17 += ", " + entry;
        if (i <= 16) chain16 += ", " + entry;
    }
    const Case cases[] = {
        {"patches that are each other's base", {loopA, loopB}, "form a loop"},
        {"17 patches", {chain17}, "more than 16 patches"},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ArchiveHandle> mine;
        for (std::size_t i = 0; i < c.archives.size(); ++i)
            mine.push_back(Open(Make("r" + std::to_string(serial++) + ".qpk", c.archives[i]), int32_t(10 * (i + 1))));
        Bytes out;
        // The loop uses one file name in two archives. The long chain sits in one archive and is
        // entered at its top, c17, so that all 17 patches are needed.
        const char* name = c.archives.size() == 2 ? "Data\\x.bin" : "c17";
        EXPECT_FALSE(Load(name, out));
        EXPECT_NE(AllTexts().find(c.text), std::string::npos) << AllTexts();
        // Closed before the next case so that its versions cannot serve as bases there, and erased
        // so that TearDown does not close them again.
        for (ArchiveHandle h : mine) {
            QFileCloseArchive(h);
            opened.erase(std::find(opened.begin(), opened.end(), h));
        }
    }
    // Sixteen patches are still applied.
    Open(Make("chain16.qpk", chain16), 1);
    Bytes out;
    ASSERT_TRUE(Load("c16", out)) << AllTexts();
    EXPECT_TRUE(out == versions[16]);
}

// A base above 1 MiB has its digest taken on a second thread beside the
// transform: it is refused all the same.
TEST_F(QuarryPatchLayer, DamagedBaseFailsInsteadOfGivingWrongData)
{
    // 3 MiB, well above the 1 MiB limit, while v1 with 70000 bytes stays below it. The loop
    // therefore covers both ways of taking the digest.
    const Bytes large = RandomBytes(4, 3u << 20);
    const Bytes largeNext = Edited(large, 5);
    for (const Bytes* from : {&v1, &large}) {
        SCOPED_TRACE(from->size());
        const Bytes& to = from == &v1 ? v2 : largeNext;
        const std::string stem = std::to_string(from->size());
        const std::string base =
            Make("base" + stem + ".qpk", PlainEntry("Data\\x.bin", "v1", *from, "\"kind\": \"raw\""));
        // The whole archive file is read back, changed in memory and written again before it is
        // opened, so the open sees the damaged state from the start.
        Bytes container = QuarryTest::ReadFile(base);
        // The base is stored as it is: change one of its bytes in place.
        auto at = std::search(container.begin(), container.end(), from->begin(), from->begin() + 64);
        ASSERT_NE(at, container.end());
        // at points to the first byte of the base, so this changes its byte 1000 and leaves the
        // archive's own structures alone. An exclusive or with a value other than 0 is sure to
        // change the byte.
        at[1000] ^= 0x20;
        QuarryTest::WriteFile(base, container);
        const ArchiveHandle b = Open(base, 0);
        const ArchiveHandle p = Open(Make("p1" + stem + ".qpk", PatchEntry("Data\\x.bin", "p12", *from, to)), 10);
        Bytes out;
        EXPECT_FALSE(Load("Data\\x.bin", out));
        // The load must not hand out a result built on the damaged base, not even in part.
        EXPECT_TRUE(out.empty());
        // The failure has to come from the digest check. Any other error, such as a base that was
        // not found, would fail the load too but lack this text.
        EXPECT_NE(AllTexts().find("(MD5 mismatch: expected 0x"), std::string::npos) << AllTexts();
        for (ArchiveHandle h : {p, b}) {
            QFileCloseArchive(h);
            opened.erase(std::find(opened.begin(), opened.end(), h));
        }
    }
}

TEST_F(QuarryPatchLayer, WrongTargetDigestFails)
{
    // The patch's "MD5_" names a target its transform does not make.
    Bytes patch = PatchTest::V2("BSDP", v1, v2, PatchTest::SimpleBsdiff(v1, v2));
    // One flipped bit is enough for the digests to differ. The base and the transform stay intact,
    // so the error can only show once the target has been built.
    patch[16 + 8 + 16] ^= 0x01;
    Write("wrong.ptch", patch);
    Write("wrong.target", v2);
    Open(Make("base.qpk", PlainEntry("Data\\x.bin", "v1", v1)), 0);
    // Written by hand, as PatchEntry would store an intact patch. The four backslashes become two
    // in the string, which JSON reads as one, just as with JsonText.
    Open(Make("p1.qpk", "{\"name\": \"Data\\\\x.bin\", \"patch_from\": \"wrong.ptch\", \"target\": \"wrong.target\"}"), 10);
    Bytes out;
    EXPECT_FALSE(Load("Data\\x.bin", out));
    EXPECT_NE(AllTexts().find("(MD5 mismatch"), std::string::npos) << AllTexts();
}

TEST_F(QuarryPatchLayer, LockedPatchFileReadFromTwoThreads)
{
    Open(Make("base.qpk", PlainEntry("Data\\x.bin", "v1", v1)), 0);
    Open(Make("p1.qpk", PatchEntry("Data\\x.bin", "p12", v1, v2, true)), 10);
    // Each round opens the file anew, so the patched data has to be built again and the two
    // threads get five chances to meet in that first read.
    for (int round = 0; round < 5; ++round) {
        QFileHandle* file = nullptr;
        ASSERT_EQ(QFileOpenFile(nullptr, "Data\\x.bin", 0x20, &file), 1);
        // Both threads wait here until the other has arrived, so that their first reads come close
        // together.
        std::latch start(2);
        std::atomic<int> good{0};
        auto reader = [&](uint64_t from) {
            start.arrive_and_wait();
            // Steps of 7919 bytes spread the reads over the file, and the threads' starts differ
            // by 3. The loop stops at the last full 1000 bytes, so each read must be complete; a
            // thread that meets an error stops and leaves the count short.
            for (uint64_t at = from; at + 1000 <= v2.size(); at += 7919) {
                uint8_t buffer[1000];
                uint32_t got = 0;
                if (IOUnitReadAt(file, buffer, at, 1000, &got) && got == 1000 &&
                    std::memcmp(buffer, v2.data() + at, 1000) == 0)
                    ++good;
                else
                    return;
            }
        };
        std::thread a(reader, 0), b(reader, 3);
        a.join();
        b.join();
        // The number of positions from each start: the last valid one is size - 1000, so there are
        // (size - 1000) / 7919 + 1 from 0 and (size - 1003) / 7919 + 1 from 3. For 70000 bytes
        // that is 8 + 1 = 9 each, 18 in all.
        const int expected = int((v2.size() - 1000) / 7919 + 1) + int((v2.size() - 1003) / 7919 + 1);
        EXPECT_EQ(good.load(), expected) << AllTexts();
        // After the reads the detection layer must be gone and the patched layer in its place,
        // with the lock layer kept. The mask leaves out the other layers, which do not matter
        // here.
        EXPECT_EQ(IOUnitGetSelector(file) & (kIOLayerPatched | kIOLayerLock | kIOLayerPatchDetect),
                  kIOLayerPatched | kIOLayerLock);
        QFileCloseFile(file);
    }
}

}  // namespace
}  // namespace Corvalde::Quarry
