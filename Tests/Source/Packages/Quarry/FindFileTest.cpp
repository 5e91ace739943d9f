// Finding files: registry order and delete markers, closed handles, MD5s,
// disk look-ups first, views, and names that must stay inside a folder.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ReadTestSupport.h"

namespace Corvalde::Quarry {
namespace {

using namespace ReadTest;
namespace fs = std::filesystem;

// Tests how a name is resolved to an archived file, a file on disk or nothing, and what reading it
// then returns. A null archive handle searches the shared registry, where the archive opened with
// 10 is asked before the one with 5; the contents name their archive, so the text read shows which
// one answered. Because registry and base path are shared, each test has to undo what it sets up
// before the next begins. Status 1 means found in an archive, 2 and 3 mean found on disk, and 0
// means not found.
std::string ReadAllOf(ArchiveHandle archive, const char* name, uint32_t flags = 0, int32_t* kind = nullptr)
{
    OpenedFile file(archive, name, flags);
    if (kind) *kind = file.kind;
    bool ok = false;
    // A file that is not found gives an empty string, just as an empty file would; only the kind
    // tells them apart.
    return file.kind != 0 ? ReadWhole(file.handle, ok) : std::string();
}

void WriteFile(const fs::path& path, const std::string& text)
{
    // A file stream does not create missing folders, so the parents have to exist first.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A scratch folder, removed at the end of the scope.
struct Scratch {
    fs::path dir;
    explicit Scratch(const char* name) : dir(fs::temp_directory_path() / (std::string(name) + std::to_string(getpid())))
    {
        // Leftovers of an earlier run with the same process id would otherwise mix with the new
        // files.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

// Restores the base path at the end of the scope.
struct BasePath {
    // A fatal assertion returns from the function, which a constructor does not allow, so this one
    // only records the failure.
    explicit BasePath(const fs::path& path) { EXPECT_TRUE(QFileSetBasePath(path.c_str())); }
    ~BasePath() { QFileSetBasePath(nullptr); }
};

TEST(QuarryFind, TheRegistryOrderDecidesAndADeleteMarkerHidesLaterArchives)
{
    {
        OpenedArchive b5("b5", 5), b10("b10", 10);
        EXPECT_EQ(ReadAllOf(nullptr, "data/X.BIN"), "content of b10");
        // After b10 in the order comes b5.
        ArchiveHandle found = nullptr;
        // The search starts behind the given archive, so b10 is passed over although it holds the
        // name.
        EXPECT_EQ(QFileLocateFile(b10.handle(), "Data\\x.bin", nullptr, kSearchAfterArchive, &found), 1);
        EXPECT_EQ(found, b5.handle());
        EXPECT_EQ(QFileHasFile(nullptr, "five.txt", 0, nullptr), 1);
    }
    OpenedArchive b5("b5", 5), marker("b10-marker", 10);
    QFileHandle* file = nullptr;
    EXPECT_EQ(QFileOpenFile(nullptr, "Data\\x.bin", 0, &file), 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(QFileGetLastError(), 2u);
    FileSearch search;
    // The internal search reports a delete marker as a status of its own, while the public calls
    // around it turn that into a plain 0.
    FindFile(nullptr, "Data\\x.bin", nullptr, 0, search);
    EXPECT_EQ(search.status, kSearchDeleteMarker);
    EXPECT_EQ(QFileLocateFile(nullptr, "Data\\x.bin", nullptr, 0, nullptr), 0);
    // The archive below still answers when asked alone.
    EXPECT_EQ(ReadAllOf(b5.handle(), "Data\\x.bin"), "content of b5");
}

TEST(QuarryFind, AClosedHandleIsSkippedUnlessFlag0x10)
{
    OpenedArchive b5("b5", 5);
    OpenedArchive b10("b10", 10);
    OpenedFile kept(b10.handle(), "other.txt");
    ASSERT_EQ(kept.kind, 1);
    // The handle is saved before Close so that it can still be compared with the archive of the
    // open file.
    ArchiveHandle b10Handle = b10.handle();
    b10.Close();
    // The open file keeps the archive alive.
    EXPECT_EQ(QFileGetFileArchive(kept.handle), b10Handle);
    EXPECT_EQ(ReadAllOf(nullptr, "Data\\x.bin"), "content of b5");
    EXPECT_EQ(ReadAllOf(nullptr, "Data\\x.bin", kSearchClosedArchives), "content of b10");
    bool ok = false;
    EXPECT_EQ(ReadWhole(kept.handle, ok), "b10");
}

TEST(QuarryFind, AnMD5FindsContentUnderAnyNameAndMustMatchTheName)
{
    OpenedArchive b5("b5", 5), b10("b10", 10);
    uint8_t md5[16];
    {
        OpenedFile file(b5.handle(), "Data\\x.bin");
        ASSERT_EQ(file.kind, 1);
        // The record belongs to the open file, which goes away at the end of this block, so the
        // digest is copied out.
        std::memcpy(md5, IOUnitBlockRecord(file.handle)->md5, 16);
    }
    ArchiveHandle found = nullptr;
    // b10 comes first but has no block with this digest, so the search goes on to b5.
    EXPECT_EQ(QFileLocateFile(nullptr, "other-name", md5, 0, &found), 1);
    EXPECT_EQ(found, b5.handle());
    OpenedFile byDigest(nullptr, "other-name", 0, md5);
    bool ok = false;
    EXPECT_EQ(ReadWhole(byDigest.handle, ok), "content of b5");
    // b10 holds the name but with another MD5, and no block of it has this one.
    EXPECT_EQ(QFileLocateFile(b10.handle(), "Data\\x.bin", md5, 0, nullptr), 0);
    const uint8_t none[16] = {1};
    // Both archives hold the name, but no block has this digest, so the name alone is not enough.
    EXPECT_EQ(QFileLocateFile(nullptr, "Data\\x.bin", none, 0, nullptr), 0);
}

TEST(QuarryFind, DiskLookupsComeFirstWhenAsked)
{
    Scratch scratch("quarry-find-disk");
    WriteFile(scratch.dir / "x.bin", "loose x");
    WriteFile(scratch.dir / "Data" / "x.bin", "loose data x");
    // Objects are destroyed in reverse order: the base path is reset before the scratch folder is
    // deleted.
    BasePath base(scratch.dir);
    OpenedArchive b5("b5", 5);
    int32_t kind = 0;
    // The base-folder search keeps only the last component, so "Data\x.bin" finds x.bin at the
    // top. The disk search on the next read keeps the whole path and finds the file under Data.
    EXPECT_EQ(ReadAllOf(b5.handle(), "Data\\x.bin", kSearchBaseFolderFirst, &kind), "loose x");
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(ReadAllOf(b5.handle(), "Data\\x.bin", kSearchDiskFirst, &kind), "loose data x");
    EXPECT_EQ(kind, 2);
    const std::string absolute = (scratch.dir / "x.bin").string();
    EXPECT_EQ(QFileHasFile(nullptr, absolute.c_str(), kSearchDiskFirst | kSearchDiskOnly, nullptr), 3);
    // b5 is open and holds five.txt, but the disk-only flag keeps the search out of the archives.
    EXPECT_EQ(QFileHasFile(nullptr, "five.txt", kSearchDiskOnly, nullptr), 0);
    // Only a plain last component is looked for in the base folder.
    for (const char* name : {"Data\\..", "Data\\.", "Data\\", ""})
        EXPECT_EQ(QFileHasFile(nullptr, name, kSearchBaseFolderFirst | kSearchDiskOnly, nullptr), 0) << name;
}

TEST(QuarryFind, AViewSearchesUnderItsFolder)
{
    OpenedArchive b5("b5", 5);
    ArchiveHandle view = nullptr;
    // The view puts "Data" in front of names, so "x.bin" reaches "Data\x.bin". A lookup reports
    // the archive beneath, b5, while a file opened through the view reports the view itself.
    ASSERT_TRUE(QFileOpenArchiveView(b5.handle(), "Data", 20, &view));
    ArchiveHandle found = nullptr;
    EXPECT_EQ(QFileHasFile(view, "x.bin", 0, &found), 1);
    EXPECT_EQ(found, b5.handle());
    {
        OpenedFile file(view, "X.BIN");
        ASSERT_EQ(file.kind, 1);
        EXPECT_EQ(QFileGetFileArchive(file.handle), view);
        bool ok = false;
        EXPECT_EQ(ReadWhole(file.handle, ok), "content of b5");
    }
    // five.txt lies at the top of b5, outside the view's folder.
    EXPECT_EQ(QFileHasFile(view, "five.txt", 0, nullptr), 0);
    QFileCloseArchive(view);
}

TEST(QuarryFind, NamesNeverLeaveAFolderArchive)
{
    Scratch scratch("quarry-find-folder");
    // The secret file really exists one level above the archive, so a status of 0 for it means
    // refused, not missing.
    WriteFile(scratch.dir / "secret", "secret");
    WriteFile(scratch.dir / "fa" / "in.txt", "inside");
    WriteFile(scratch.dir / "fa" / "sub" / "deep.txt", "deep");
    ArchiveHandle folder = nullptr;
    ASSERT_TRUE(QFileOpenArchive((scratch.dir / "fa").c_str(), 0, 0, &folder));
    struct Case {
        const char* name;
        int32_t status;
    };
    const std::string absolute = (scratch.dir / "secret").string();
    // A path may go up as long as it stays inside: "sub\..\in.txt" goes one level down and back
    // and is found. "sub\..\..\secret" goes one down and two up, ending above the folder, and is
    // not found.
    for (const Case& c : {Case{"in.txt", 2}, Case{"sub\\deep.txt", 2}, Case{"sub\\..\\in.txt", 2},
                          Case{"..\\secret", 0}, Case{"sub\\..\\..\\secret", 0}, Case{"../secret", 0},
                          Case{absolute.c_str(), 0}, Case{"\\etc\\passwd", 0}, Case{"missing.txt", 0}}) {
        ArchiveHandle found = nullptr;
        EXPECT_EQ(QFileLocateFile(folder, c.name, nullptr, 0, &found), c.status) << c.name;
        // A failed lookup must leave the null set at the start of the round.
        EXPECT_EQ(found, c.status ? folder : nullptr) << c.name;
    }
    EXPECT_EQ(ReadAllOf(folder, "sub\\deep.txt"), "deep");
    QFileCloseArchive(folder);
}

}  // namespace
}  // namespace Corvalde::Quarry
