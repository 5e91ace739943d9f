// Enumerators: implied folders once each and shallowest first, direct
// children or the subtree, delete markers, block order, names that do not
// fit, changes to the name set during a walk, and folders on disk.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Quarry/Enumerators.h"
#include "ReadTestSupport.h"

namespace Corvalde::Quarry {
namespace {

using namespace ReadTest;
namespace fs = std::filesystem;

// "STATUS\tNAME" lines, then "end=STATUS".
std::string Listing(ArchiveHandle archive, const char* mask, uint32_t flags, uint32_t size = 1025)
{
    Enumerator* e = nullptr;
    if (!QFileOpenArchiveEnumerator(archive, mask, flags, &e)) return "open failed";
    std::string out;
    std::vector<char> name(size);
    int32_t status;
    // Statuses 0 and 1 end a walk, while 2, 3 and 4 are a file, a folder and a delete marker. A
    // name that is too long also stops the loop, so its cut text is not listed as an entry.
    while ((status = QFileEnumeratorNext(e, name.data(), size)) >= 2 && status != kEnumNameTooLong)
        out += std::to_string(status) + "\t" + name.data() + "\n";
    out += "end=" + std::to_string(status);
    EXPECT_TRUE(QFileCloseEnumerator(e));
    return out;
}

QpkTest::TestArchive Names(std::initializer_list<const char*> names, const char* marker = nullptr)
{
    QpkTest::TestArchive t;
    // Blocks follow the order of the arguments, which the block-order test relies on; a marker
    // comes last.
    for (const char* n : names) t.files.push_back({n, std::string("data of ") + n});
    // An empty file with these flags is what the enumerator reports as a delete marker, status 4.
    if (marker) t.files.push_back({marker, "", 0x82000000});
    return t;
}

TEST(QuarryEnumerate, TableOfMasksAndFlags)
{
    // In the flags, 0x1 takes in the subtree, 0x2 asks for files, 0x4 for folders and 0x8 for
    // delete markers along with files. Reported names are relative to the mask.
    struct Case {
        const char* what;
        QpkTest::TestArchive archive;
        const char* mask;
        uint32_t flags;
        std::string expected;
    };
    // Names come in byte order, capitals first, so "M\b" precedes "a". For "A\B\C\d" the folders
    // A, A\B and A\B\C come before the file, and later files do not repeat them. Without 0x1,
    // "S\M\N\c" yields just M, since N and c lie deeper.
    const std::vector<Case> cases = {
        {"direct files only", Names({"S\\a", "S\\M\\b"}), "S", 0x2, "2\ta\nend=0"},
        {"the subtree", Names({"S\\a", "S\\M\\b"}), "S", 0x3, "2\tM\\b\n2\ta\nend=0"},
        {"each folder once", Names({"A\\B\\C\\d", "A\\B\\e", "A\\f"}), "", 0x5, "3\tA\n3\tA\\B\n3\tA\\B\\C\nend=0"},
        {"folders and files of the subtree", Names({"A\\B\\C\\d", "A\\f"}), nullptr, 0x7,
         "3\tA\n3\tA\\B\n3\tA\\B\\C\n2\tA\\B\\C\\d\n2\tA\\f\nend=0"},
        {"a deep folder is passed over", Names({"S\\M\\N\\c"}), "S", 0x6, "3\tM\nend=0"},
        {"markers without files still report files", Names({"S\\a"}, "S\\gone"), "S", 0xC, "2\ta\n4\tgone\nend=0"},
        {"markers are skipped without 0x8", Names({"S\\a"}, "S\\gone"), "S/", 0x2, "2\ta\nend=0"},
        {"the mask ignores case", Names({"Data\\x", "data2\\y"}), "DATA", 0x2, "2\tx\nend=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QpkTest::TestArchive t = c.archive;
        QpkTest::MemoryArchive archive(t.Build());
        EXPECT_EQ(Listing(archive.handle(), c.mask, c.flags), c.expected);
    }
}

TEST(QuarryEnumerate, TheCommittedFixtureListsAsExpected)
{
    OpenedArchive archive("enum");
    // Each string serves as part of the fixture's file name and, read as hexadecimal, as the
    // flags. The expected files hold only entry lines, so the end line is added for the
    // comparison.
    for (const char* flags : {"0x7", "0x6", "0xC"}) {
        std::string expected =
            Corvalde::Test::ReadAll(fs::path(QUARRY_READ_EXPECTED_DIR) / (std::string("enum-") + flags + ".expected"));
        // An empty expected text would reduce the comparison to the end line alone.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(Listing(archive.handle(), "Data", uint32_t(std::stoul(flags, nullptr, 16))), expected + "end=0")
            << flags;
    }
}

TEST(QuarryEnumerate, EndsAndFailures)
{
    QpkTest::TestArchive t = Names({"abcdef", "b"});
    QpkTest::MemoryArchive archive(t.Build());
    Enumerator* e = nullptr;
    // 0x1 alone names no kind of entry to report, so opening fails and the pointer stays null.
    EXPECT_FALSE(QFileOpenArchiveEnumerator(archive.handle(), nullptr, 0x1, &e));
    EXPECT_EQ(QFileGetLastError(), 87u);
    EXPECT_EQ(e, nullptr);
    ASSERT_TRUE(QFileOpenArchiveEnumerator(archive.handle(), nullptr, 0x2, &e));
    char small[4];
    // Four bytes hold three characters and the terminator, so "abcdef" is cut to "abc". This ends
    // the walk: "b" would fit but is not given, and further calls keep reporting the end.
    EXPECT_EQ(QFileEnumeratorNext(e, small, sizeof small), kEnumNameTooLong);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(QFileEnumeratorNext(e, small, sizeof small), kEnumEnd);
    EXPECT_EQ(QFileEnumeratorNext(e, small, sizeof small), kEnumEnd);
    EXPECT_TRUE(QFileCloseEnumerator(e));
    EXPECT_TRUE(QFileCloseEnumerator(nullptr));

    // A file the listfile does not name: the end says so.
    QpkTest::TestArchive unnamed = Names({"x", "y"});
    // The listfile names only x, so the block of y has no name to report and the walk ends with 1
    // instead of 0.
    unnamed.listfileText = "x\r\n";
    QpkTest::MemoryArchive incomplete(unnamed.Build());
    EXPECT_EQ(Listing(incomplete.handle(), nullptr, 0x2), "2\tx\nend=1");
}

TEST(QuarryEnumerate, BlockOrderFollowsTheBlocks)
{
    QpkTest::TestArchive t = Names({"z\\last", "a\\first", "m\\mid"});
    QpkTest::MemoryArchive archive(t.Build());
    // 0x10 selects block order; by name, "a\first" would come first. With 0x4 added, each folder
    // appears just before the first file that implies it.
    EXPECT_EQ(Listing(archive.handle(), nullptr, 0x13), "2\tz\\last\n2\ta\\first\n2\tm\\mid\nend=0");
    EXPECT_EQ(Listing(archive.handle(), nullptr, 0x17),
              "3\tz\n2\tz\\last\n3\ta\n2\ta\\first\n3\tm\n2\tm\\mid\nend=0");
}

TEST(QuarryEnumerate, NamesChangedDuringTheWalkAreSafe)
{
    QpkTest::TestArchive t = Names({"a", "b", "c", "d"});
    QpkTest::MemoryArchive archive(t.Build());
    Enumerator* e = nullptr;
    ASSERT_TRUE(QFileOpenArchiveEnumerator(archive.handle(), nullptr, 0x2, &e));
    char name[64];
    ASSERT_EQ(QFileEnumeratorNext(e, name, sizeof name), kEnumFile);
    EXPECT_STREQ(name, "a");
    {
        // What creating and removing files does to the set.
        ArchiveLock hold(archive.handle());
        // This removes the name just returned and the one due next. The walk has to continue by
        // name and not from a remembered place in the set, so it finds "bb", which sorts after
        // "a", and then "c" and "d".
        hold->names.erase("a");
        hold->names.erase("b");
        hold->names.emplace("bb", 1);
    }
    std::vector<std::string> rest;
    while (QFileEnumeratorNext(e, name, sizeof name) == kEnumFile) rest.push_back(name);
    EXPECT_EQ(rest, (std::vector<std::string>{"bb", "c", "d"}));
    QFileCloseEnumerator(e);
}

TEST(QuarryEnumerate, FoldersOnDiskAndLinksThatLoop)
{
    // The process id keeps test runs at the same time out of each other's folders.
    const fs::path dir = fs::temp_directory_path() / ("quarry-enum-" + std::to_string(getpid()));
    fs::remove_all(dir);
    for (const char* file : {"top.txt", "a/one.txt", "a/b/two.txt", "c/three.txt"}) {
        fs::create_directories((dir / file).parent_path());
        std::ofstream(dir / file) << file;
    }
    // Following this link would lead through a/loop/a/loop without end. The listings below contain
    // neither the link nor anything beneath it, whereas the link to a file is listed as a file.
    fs::create_directory_symlink(dir, dir / "a" / "loop");
    fs::create_symlink(dir / "top.txt", dir / "c" / "link.txt");
    ArchiveHandle folder = nullptr;
    ASSERT_TRUE(QFileOpenArchive(dir.c_str(), 0, 0, &folder));
    // The order in which a disk returns entries is not fixed, so the lines are sorted. The last
    // line has no line break and is therefore dropped, which leaves the end status out of these
    // comparisons.
    auto sortedNames = [](std::string listing) {
        std::vector<std::string> names;
        std::size_t at = 0;
        for (std::size_t end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
            names.push_back(listing.substr(at, end - at));
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(sortedNames(Listing(folder, nullptr, 0x3)),
              (std::vector<std::string>{"2\ta\\b\\two.txt", "2\ta\\one.txt", "2\tc\\link.txt", "2\tc\\three.txt",
                                        "2\ttop.txt"}));
    EXPECT_EQ(sortedNames(Listing(folder, nullptr, 0x7)),
              (std::vector<std::string>{"2\ta\\b\\two.txt", "2\ta\\one.txt", "2\tc\\link.txt", "2\tc\\three.txt",
                                        "2\ttop.txt", "3\ta", "3\ta\\b", "3\tc"}));
    // With one file and one reportable folder in "a", the order is fixed and can be compared
    // unsorted: the file comes before the folder.
    EXPECT_EQ(Listing(folder, "a", 0x6), "2\tone.txt\n3\tb\nend=0");
    // A mask that names no folder on disk fails when the enumerator is opened, not at its first
    // step.
    EXPECT_EQ(Listing(folder, "missing", 0x2), "open failed");
    QFileCloseArchive(folder);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace Corvalde::Quarry
