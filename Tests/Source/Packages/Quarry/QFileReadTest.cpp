// Opening and reading found files: open results and errors, short reads,
// whole-file loads, the accessors, data sources, detaching, and the hook
// that sees every archived file loaded whole.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Error.h"
#include "ReadTestSupport.h"

namespace Corvalde::Quarry {
namespace {

using namespace ReadTest;

// Reading past the end counts as success, so a caller must go by the returned count. The pointer
// is set 40 bytes before the end and 100 bytes are asked for: the call returns true, reports 40
// and leaves 38 as the last error. Both files must give the same result.
TEST(QuarryRead, AShortReadAtTheEndSucceedsWithError38)
{
    OpenedArchive archive("kinds");
    for (const char* name : {"Data\\raw.bin", "Data\\zlib.bin"}) {
        OpenedFile file(archive.handle(), name);
        ASSERT_EQ(file.kind, 1);
        const int64_t size = QFileGetFileSize(file.handle);
        QFileSetFilePointer(file.handle, size - 40, nullptr, 0);
        char buffer[100];
        uint32_t read = 0;
        EXPECT_TRUE(QFileReadFile(file.handle, buffer, 100, &read)) << name;
        EXPECT_EQ(read, 40u);
        EXPECT_EQ(QFileGetLastError(), 38u);
        EXPECT_EQ(std::string(buffer, 40), ExpectedFile("kinds", name).substr(std::size_t(size) - 40));
        // At the end: nothing more.
        EXPECT_TRUE(QFileReadFile(file.handle, buffer, 100, &read));
        // A read that starts at the end is still a success, with a count of 0, so a loop has to
        // stop on the count and not on the return value.
        EXPECT_EQ(read, 0u);
    }
}

TEST(QuarryRead, LoadFileAddsZeroedExtraBytes)
{
    OpenedArchive archive("kinds");
    void* data = nullptr;
    uint64_t size = 0;
    // The one extra byte asked for is zero and ends the text, which is why the result can be
    // compared as a C string. It is not counted: size stays at 10.
    ASSERT_TRUE(QFileLoadFile(archive.handle(), "text.txt", &data, &size, 1, 0));
    EXPECT_EQ(size, 10u);
    EXPECT_STREQ(static_cast<const char*>(data), "hello text");
    EXPECT_TRUE(QFileUnloadFile(data));
    // The size pointer may be null. No extra byte is asked for here, so the data has no terminator
    // and is compared by length.
    ASSERT_TRUE(QFileLoadFile(archive.handle(), "Data\\lzma.bin", &data, nullptr, 0, 0));
    EXPECT_EQ(std::memcmp(data, ExpectedFile("kinds", "Data\\lzma.bin").data(), 20000), 0);
    QFileUnloadFile(data);
    // data still holds the address unloaded just above. A failed load has to overwrite it with
    // null, or a caller that unloads whatever it holds would release that block twice.
    EXPECT_FALSE(QFileLoadFile(archive.handle(), "missing", &data, &size, 1, 0));
    EXPECT_EQ(data, nullptr);
}

TEST(QuarryRead, OpenFailuresSetTheLastError)
{
    std::vector<uint8_t> bytes = ArchiveBytes("kinds");
    QpkTest::MemoryArchive archive(bytes);
    Archive* a = archive.Loaded();
    // Gives a reference into the loaded block table, so the edits below change what the following
    // opens see. The index is used unchecked, so the name must exist in the archive.
    auto record = [&](const char* name) -> BlockRecord& {
        return a->blocks[std::size_t(a->FindBlockIndex(name, std::strlen(name)))];
    };
    // With the top flag bit cleared the name is still found but the open is refused with 1006,
    // which keeps this case apart from a name that is not there (2).
    record("Data\\raw.bin").flags &= ~0x80000000u;
    record("text.txt").flags = 0x80000000;  // unsectored: its stored and file sizes differ
    struct Case {
        const char* name;
        uint32_t error;
    };
    for (const Case& c : {Case{"missing.bin", 2}, Case{"gone.bin", 2}, Case{"Data\\raw.bin", 1006},
                          Case{"text.txt", 1006}}) {
        // The handle starts as a non-null dummy, so the null check below proves that a failed open
        // wrote to it.
        QFileHandle* file = reinterpret_cast<QFileHandle*>(1);
        EXPECT_EQ(QFileOpenFile(archive.handle(), c.name, 0, &file), 0) << c.name;
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(QFileGetLastError(), c.error) << c.name;
    }
}

TEST(QuarryRead, AccessorsReportTheRecordAndEmptyHandlesTheirDefaults)
{
    OpenedArchive archive("kinds");
    // The lookup ignores case and separator, but the handle keeps the name as the caller spelled
    // it, which the name checks below rely on.
    OpenedFile file(archive.handle(), "data/zlib.BIN");
    ASSERT_EQ(file.kind, 1);
    const BlockRecord record = *IOUnitBlockRecord(file.handle);
    EXPECT_EQ(QFileGetCompressedSize(file.handle), record.storedSize);
    EXPECT_EQ(QFileGetFileOffset(file.handle), record.position);
    EXPECT_EQ(QFileIsFileCompressed(file.handle), 1u);
    EXPECT_EQ(QFileGetFileCRC(file.handle), record.crc32);
    EXPECT_EQ(QFileGetFileArchive(file.handle), archive.handle());
    EXPECT_STREQ(IOUnitGetNameConst(file.handle), "data/zlib.BIN");
    // Five bytes hold four characters and the terminator, so "data/zlib.BIN" is cut to "data".
    // Cutting the name is not reported as a failure.
    char cut[5];
    EXPECT_TRUE(QFileGetFileName(file.handle, cut, sizeof cut));
    EXPECT_STREQ(cut, "data");
    EXPECT_NE(IOUnitGetCoreFile(file.handle), nullptr);

    QFileHandle empty{};
    // An empty handle reports all ones as its stored size, which cannot be mistaken for a file of
    // 0 bytes. The offset, the compressed flag and the CRC fall back to 0.
    EXPECT_EQ(QFileGetCompressedSize(&empty), ~uint64_t(0));
    EXPECT_EQ(QFileGetFileOffset(&empty), 0u);
    EXPECT_EQ(QFileIsFileCompressed(&empty), 0u);
    EXPECT_EQ(QFileGetFileCRC(&empty), 0u);
    EXPECT_EQ(QFileGetFileArchive(&empty), nullptr);
    // owner starts as a real archive and read, further down, as 7, so the checks show that failing
    // calls reset their outputs.
    ArchiveHandle owner = archive.handle();
    EXPECT_FALSE(QFileGetOwnerArchive(&empty, &owner));
    EXPECT_EQ(owner, nullptr);
    EXPECT_STREQ(IOUnitGetNameConst(&empty), "");
    uint32_t read = 7;
    char byte;
    EXPECT_FALSE(QFileReadFile(&empty, &byte, 1, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(FindPathSeparator(nullptr, 4), nullptr);
    // The first separator of either kind wins: the backslash at index 2, not the slash after it.
    // With a length of 2 only "ab" is searched, so the same backslash is out of range.
    EXPECT_STREQ(FindPathSeparator("ab\\c/d", 6), "\\c/d");
    EXPECT_EQ(FindPathSeparator("ab\\c", 2), nullptr);
}

TEST(QuarryRead, AFailedReadNamesTheArchiveAndTheFile)
{
    std::vector<uint8_t> bytes = ArchiveBytes("kinds");
    QpkTest::MemoryArchive archive(bytes);
    Archive* a = archive.Loaded();
    // The record now promises 10 bytes more than the file has. The open still succeeds, and only
    // the read of all 20010 bytes finds out.
    a->blocks[std::size_t(a->FindBlockIndex("Data\\zlib.bin", 13))].fileSize += 10;
    OpenedFile file(archive.handle(), "Data\\zlib.bin");
    ASSERT_EQ(file.kind, 1);
    bool ok = true;
    ReadRange(file.handle, 0, 20010, ok);
    EXPECT_FALSE(ok);
    std::vector<const Error::Record*> found;
    ASSERT_TRUE(Error::FindByModule(Error::GetChain(), Error::kModuleArchive, found));
    // The text joins the failing function, the archive's name and the file's name, so the error
    // record alone tells which read went wrong.
    EXPECT_STREQ(found.front()->text, "QFileReadFile - memory.qpk - Data\\zlib.bin");
    EXPECT_EQ(found.front()->code, 0u);
}

TEST(QuarryRead, ADetachedFileOutlivesItsArchive)
{
    const std::size_t before = OpenArchiveCount();
    QFileHandle* file = nullptr;
    {
        OpenedArchive archive("kinds");
        ASSERT_EQ(QFileOpenFile(archive.handle(), "Data\\cipher.bin", 0, &file), 1);
        // Takes a second reference to the open file and drops it again. The file must stay usable
        // through the first one.
        QFileHandle copy{};
        QFileCopyFileRef(&copy, QFileGetUnit(file));
        QFileResetFileRef(&copy);
        EXPECT_TRUE(QFileDetachFileArchive(QFileGetUnit(file)));
        EXPECT_EQ(QFileGetFileArchive(file), nullptr);
    }
    // The archive is gone once its scope ends, although a file opened from it is still open: the
    // detached file does not hold it.
    EXPECT_EQ(OpenArchiveCount(), before);
    bool ok = false;
    EXPECT_EQ(ReadWhole(file, ok), ExpectedFile("kinds", "Data\\cipher.bin"));
    EXPECT_TRUE(ok);
    QFileCloseFile(file);
}

TEST(QuarryRead, ADataSourceSuppliesTheStoredBytes)
{
    OpenedArchive archive("kinds");
    OpenedFile file(archive.handle(), "Data\\raw.bin");
    ASSERT_EQ(file.kind, 1);
    Util::Buffer<0, unsigned char> memory;
    const std::string text = "....replacement bytes";
    memory.Allocate(text.size());
    std::memcpy(memory.data, text.data(), text.size());
    QFileHandle* source = nullptr;
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&source, &memory));
    // Stored bytes are now taken from the source, starting at offset 4. That skips the four dots,
    // so the 17 bytes read are "replacement bytes".
    EXPECT_TRUE(QFileSetFileDataSource(file.handle, source, 4));
    // The test gives up its own handle before reading, so the file has to keep the source alive
    // itself.
    QFileCloseFile(source);
    bool ok = false;
    EXPECT_EQ(ReadRange(file.handle, 0, 17, ok), "replacement bytes");
    QFileHandle empty{};
    EXPECT_FALSE(QFileSetFileDataSource(&empty, nullptr, 0));
}

// The calls go into a static list, which outlives a test and has to be cleared before use. Record
// copies the name and the bytes, because the loaded data is unloaded before the list is checked.
struct HookCalls {
    static inline std::vector<std::pair<std::string, std::string>> calls;
    static void Record(const void* data, uint64_t size, QFileHandle* file)
    {
        calls.emplace_back(IOUnitGetName(file), std::string(static_cast<const char*>(data), std::size_t(size)));
    }
};

TEST(QuarryDataHook, SeesEachArchivedFileLoadedWholeOnceAndNoDiskFile)
{
    const std::filesystem::path loose = std::filesystem::temp_directory_path() / "quarry-hook-loose.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(loose) << "loose";
    OpenedArchive archive("kinds");
    HookCalls::calls.clear();
    FileDataHook = HookCalls::Record;
    void* data = nullptr;
    ASSERT_TRUE(QFileLoadFile(archive.handle(), "text.txt", &data, nullptr, 0, 0));
    QFileUnloadFile(data);
    ASSERT_TRUE(QFileLoadFile(nullptr, loose.c_str(), &data, nullptr, 0, kSearchDiskFirst));
    QFileUnloadFile(data);
    {
        // Reading in order is not a whole-file load.
        OpenedFile file(archive.handle(), "Data\\raw.bin");
        bool ok = false;
        ReadWhole(file.handle, ok);
    }
    // The hook is global. It is taken out before the checks, so that a failing one cannot leave it
    // set for later tests.
    FileDataHook = nullptr;
    std::filesystem::remove(loose);
    ASSERT_EQ(HookCalls::calls.size(), 1u);
    EXPECT_EQ(HookCalls::calls[0].first, "text.txt");
    EXPECT_EQ(HookCalls::calls[0].second, "hello text");
}

}  // namespace
}  // namespace Corvalde::Quarry
