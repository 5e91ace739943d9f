// Extracting archives into folders: links already in the folder, letter
// case, temporaries, the digest checks, and the same files on any number of
// threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ExtractFolder.h"
#include "IOTestSupport.h"
#include "Quarry/ArchiveCheck.h"
#include "Quarry/ArchiveExtract.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"

namespace {

namespace fs = std::filesystem;
namespace Q = Corvalde::Quarry;
using QuarryTest::ScratchFolder;
using Bytes = std::vector<unsigned char>;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The parent folder must exist already.
void Put(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Every entry below root (links not followed), with file contents.
std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        // The link test comes first because is_directory follows links and would report a linked
        // folder as a plain one.
        out[relative] = it->is_symlink()          ? "link"
                        : it->is_directory()      ? "folder"
                                                  : Slurp(it->path());
    }
    return out;
}

// Writes text through the folder as the extraction does.
bool WriteThrough(Q::ExtractFolder& folder, const std::string& name, const std::string& text, std::string& why)
{
    std::string last;
    Q::ExtractFolder::Node* node = folder.Enter(name, last, why);
    Q::ExtractFolder::Pending pending;
    if (node == nullptr || !folder.Create(node, last, pending, why)) return false;
    if (::write(pending.descriptor, text.data(), text.size()) != ssize_t(text.size())) {
        folder.Discard(pending);
        return false;
    }
    return folder.Commit(pending, why);
}

// The output folder is prepared with links to a folder and to a file outside it, one of them a
// level down, plus a plain folder and a plain file. Each name then runs into one of these or is
// refused for its own form.
TEST(QuarryExtractFolder, LinksInTheWayFailTheirNameAndNothingLeavesTheFolder)
{
    ScratchFolder scratch;
    const fs::path out = scratch.path() / "out", outside = scratch.path() / "outside";
    fs::create_directories(out / "real");
    fs::create_directories(outside);
    Put(outside / "t", "keep");
    fs::create_directory_symlink(outside, out / "evil");
    fs::create_symlink(outside / "t", out / "lnk");
    fs::create_symlink(outside / "t", out / "real" / "deep");
    fs::create_directory(out / "folder");
    Put(out / "file", "plain");
    // The message names the component that stopped the walk, in the spelling found on disk and
    // with slashes: EVIL\x.txt reports evil, and real\deep\x reports real/deep without the x. In
    // a\..\..\x there is one step down and two up, which ends above the output folder.
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"evil\\x.txt", "a symbolic link is in the way: evil"},
        {"EVIL\\x.txt", "a symbolic link is in the way: evil"},  // reached through the letter case too
        {"lnk", "a symbolic link is in the way: lnk"},
        {"LNK", "a symbolic link is in the way: lnk"},
        {"real/deep", "a symbolic link is in the way: real/deep"},
        {"real\\deep\\x", "a symbolic link is in the way: real/deep"},
        {"folder", "a folder is in the way: folder"},
        {"file\\x", "a file is in the way: file"},
        {"a\\..\\..\\x", "it would leave the folder"},
        {"a\\", "it names a folder, not a file"},
    };
    Q::ExtractFolder folder;
    std::string why;
    ASSERT_TRUE(folder.Open(out.string(), why)) << why;
    for (const auto& c : cases) {
        // Cleared so that a message left by the previous name cannot satisfy this one.
        why.clear();
        EXPECT_FALSE(WriteThrough(folder, c.name, "written", why)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    // The file behind the links keeps its text and no new entry has appeared beside it.
    EXPECT_EQ(Tree(outside), (std::map<std::string, std::string>{{"t", "keep"}}));
    const auto after = Tree(out);
    EXPECT_EQ(after.at("file"), "plain");
    // Temporaries carry this marker in their name, so finding it means a refused file was not
    // cleaned up.
    for (const auto& [name, content] : after) EXPECT_EQ(name.find(".qpk-extract-"), std::string::npos) << name;
}

// The first spelling of a name decides what is on disk, and later spellings land in it. The eight
// writes leave seven files, because Dir\A.TXT replaces the contents of Dir/a.txt. Old, Sub and
// Kept.TXT were there before and keep their spelling while the text becomes new.
TEST(QuarryExtractFolder, LetterCaseResolvesLikeTheFileLayer)
{
    ScratchFolder scratch;
    const fs::path out = scratch.path() / "out";
    fs::create_directories(out / "Old" / "Sub");
    Put(out / "Old" / "Sub" / "Kept.TXT", "old");
    Q::ExtractFolder folder;
    folder.SetDescriptorLimit(1);  // every folder is closed and reopened on the way
    std::string why;
    ASSERT_TRUE(folder.Open(out.string(), why)) << why;
    const std::pair<const char*, const char*> writes[] = {
        {"Dir\\a.txt", "a"},          {"dir\\b.txt", "b"},         {"DIR/C/d.txt", "d"},
        {"dir\\c\\E.txt", "e"},       {"old\\SUB\\kept.txt", "new"}, {"Dir\\A.TXT", "second a"},
        {"Deep\\1\\2\\3\\4\\f", "f"}, {"deep\\1\\2\\3\\4\\g", "g"},
    };
    for (const auto& [name, text] : writes) EXPECT_TRUE(WriteThrough(folder, name, text, why)) << name << ": " << why;
    const std::map<std::string, std::string> expected = {
        {"Dir", "folder"},         {"Dir/a.txt", "second a"}, {"Dir/b.txt", "b"},
        {"Dir/C", "folder"},       {"Dir/C/d.txt", "d"},      {"Dir/C/E.txt", "e"},
        {"Old", "folder"},         {"Old/Sub", "folder"},     {"Old/Sub/Kept.TXT", "new"},
        {"Deep", "folder"},        {"Deep/1", "folder"},      {"Deep/1/2", "folder"},
        {"Deep/1/2/3", "folder"},  {"Deep/1/2/3/4", "folder"}, {"Deep/1/2/3/4/f", "f"},
        {"Deep/1/2/3/4/g", "g"},
    };
    EXPECT_EQ(Tree(out), expected);
}

TEST(QuarryExtractFolder, DiscardedAndRefusedFilesLeaveNothing)
{
    ScratchFolder scratch;
    const fs::path out = scratch.path() / "out";
    fs::create_directories(out);
    Put(out / "same", "before");
    Q::ExtractFolder folder;
    std::string why, last;
    ASSERT_TRUE(folder.Open(out.string(), why));
    Q::ExtractFolder::Node* node = folder.Enter("same", last, why);
    ASSERT_NE(node, nullptr);
    Q::ExtractFolder::Pending pending;
    ASSERT_TRUE(folder.Create(node, last, pending, why));
    // The text goes to the temporary, so the file already called same keeps its contents until a
    // Commit. Discard then removes the temporary and the old text is still there.
    ASSERT_EQ(::write(pending.descriptor, "half", 4), 4);
    folder.Discard(pending);
    EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"same", "before"}}));
    // A folder put where the file was going, between the check and the rename.
    Q::ExtractFolder::Node* fresh = folder.Enter("new", last, why);
    ASSERT_TRUE(fresh != nullptr && folder.Create(fresh, last, pending, why));
    // Create has accepted the name by now, so only the final rename can notice the folder. Commit
    // has to fail and remove its own temporary, leaving just same and the new folder.
    fs::create_directory(out / "new");
    EXPECT_FALSE(folder.Commit(pending, why));
    EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"same", "before"}, {"new", "folder"}}));
}

// ---------------------------------------------------------------------------

Bytes Content(std::size_t size, uint32_t seed, bool text)
{
    Bytes out(size);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(text ? "abcdefgh \r\n"[random() % 11] : random());
    return out;
}

struct Source {
    std::string name;
    Bytes data;
    uint32_t flags;
};

// An archive of the sources, with the checksums asked (1 CRC-32, 5 also MD5).
void MakeArchive(const std::string& path, const std::vector<Source>& sources, uint32_t checksums)
{
    Q::ArchiveCreationOptions options;
    options.sectorSize = 4096;
    ArchiveHandle a = nullptr;
    ASSERT_TRUE(QFileCreateArchive(path.c_str(), 0, 0, &a, &options));
    QFileSetChecksumFlags(a, checksums);
    for (const Source& s : sources) {
        QFileHandle* f = nullptr;
        ASSERT_TRUE(QFileCreateFile(a, s.name.c_str(), s.data.size(), s.flags, &f)) << s.name;
        for (std::size_t done = 0; done < s.data.size(); done += 1u << 20) {
            const std::size_t piece = std::min<std::size_t>(1u << 20, s.data.size() - done);
            ASSERT_TRUE(QFileWriteFile(f, s.data.data() + done, uint32_t(piece)));
        }
        ASSERT_TRUE(IOUnitFlush(f));
        QFileCloseFile(f);
    }
    ASSERT_TRUE(QFileCloseArchive(a));
}

// Makes the CRC-32 (or the MD5) that the archive holds for name differ
// from its data, as a changed data byte would where no sector checksum sees
// it.
void Misrecord(const std::string& path, const char* name, bool md5)
{
    ArchiveHandle a = nullptr;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0x10, &a));
    {
        // The lock lives in a block of its own so that it is released before the archive is
        // closed. The tables are loaded before the name is looked up, and changes are announced
        // before a digest is set.
        Q::ArchiveLock hold(a);
        Q::LoadArchiveTables(hold.get());
        const int64_t index = hold->FindBlockIndex(name, std::strlen(name));
        BlockRecord record{};
        // A negative index means the name was not found, so it is tested before the cast to
        // unsigned, which would turn it into a huge block number.
        ASSERT_TRUE(index >= 0 && hold->ReadBlockRecord(uint32_t(index), record));
        ASSERT_TRUE(Q::BeginArchiveChanges(hold.get()));
        record.md5[7] ^= md5 ? 1 : 0;
        ASSERT_TRUE(md5 ? Q::SetFileMD5(hold.get(), uint32_t(index), record.md5)
                        : Q::SetFileCRC(hold.get(), uint32_t(index), record.crc32 ^ 1));
    }
    ASSERT_TRUE(QFileCloseArchive(a));
}

// What one run reports: opened stays false if the archive could not be opened or the extraction as
// a whole returned false. A single bad file shows up in counts.failed and in lines.
struct Extracted {
    bool opened = false;
    Q::ExtractCounts counts;
    std::vector<std::string> lines;
};

Extracted Extract(const std::string& archive, const fs::path& out, uint32_t threads, bool check = true)
{
    Extracted result;
    ArchiveHandle a = nullptr;
    if (!QFileOpenArchive(archive.c_str(), 0, 0, &a)) return result;
    Q::ExtractOptions options;
    options.threads = threads;
    options.checkDigests = check;
    // The callback adds to lines without a lock of its own, so it counts on being called by one
    // thread at a time.
    result.opened = Q::ExtractArchive(
        a, out.string(), options, [&result](const std::string& line) { result.lines.push_back(line); },
        result.counts);
    QFileCloseArchive(a);
    return result;
}

// Makes 63 files: 60 small ones spread over seven folders and three large ones. Sizes are i * 997
// modulo 30000, so the first file is empty, number 1 has 997 bytes and number 30 has 29910, which
// spans eight sectors of 4096. Every third small file is random, the others are text, and every
// fifth has flags 0.
std::vector<Source> Corpus()
{
    std::vector<Source> sources;
    for (uint32_t i = 0; i < 60; ++i)
        sources.push_back({"Folder" + std::to_string(i % 7) + "\\f" + std::to_string(i) + ".bin",
                           Content(i * 997 % 30000, i, i % 3 != 0), i % 5 == 0 ? 0u : 0x200u});
    // Large enough to be split into pieces on several threads.
    sources.push_back({"Big\\text.bin", Content(10u << 20, 99, true), 0x200});
    sources.push_back({"Big\\random.bin", Content(9u << 20, 98, false), 0x200});
    // Lower case on purpose: this file has to join the two others in Big, not get a folder of its
    // own.
    sources.push_back({"big\\raw.bin", Content(9u << 20, 97, false), 0});
    return sources;
}

TEST(QuarryExtract, EveryThreadCountWritesTheSameFiles)
{
    ScratchFolder scratch;
    const std::vector<Source> sources = Corpus();
    for (const uint32_t checksums : {1u, 5u}) {
        const std::string archive = scratch.File("c" + std::to_string(checksums) + ".qpk");
        MakeArchive(archive, sources, checksums);
        // Built from the sources alone, so each run is held against the input and not against
        // another run. Every prefix that ends at a slash adds a folder entry, as Tree lists
        // folders too.
        std::map<std::string, std::string> expected;
        for (const Source& s : sources) {
            std::string path = s.name;
            std::replace(path.begin(), path.end(), '\\', '/');
            if (path.compare(0, 4, "big/") == 0) path[0] = 'B';  // lands in the folder made first
            expected[path] = std::string(s.data.begin(), s.data.end());
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
                expected[path.substr(0, slash)] = "folder";
        }
        for (const uint32_t threads : {1u, 4u}) {
            // A folder for each pair of checksums and thread count, so no run can find files
            // written by another.
            const fs::path out = scratch.path() / ("o" + std::to_string(checksums) + "-" + std::to_string(threads));
            const Extracted run = Extract(archive, out, threads);
            ASSERT_TRUE(run.opened);
            EXPECT_TRUE(run.lines.empty()) << run.lines.front();
            EXPECT_EQ(run.counts.written, sources.size());
            EXPECT_EQ(run.counts.failed, 0u);
            // Compared inside EXPECT_TRUE, so a failure prints the checksums and the thread count
            // instead of some 28 MiB of contents.
            EXPECT_TRUE(Tree(out) == expected) << checksums << " " << threads;
        }
    }
}

// One digest is misrecorded per archive, and that file alone must fail with checks on while the
// other 62 are written. With checks off all 63 are written. In the MD5 cases the CRC-32 is still
// right, so the message has to name the MD5. Running on one and on four threads covers both the
// whole-file and the split route.
TEST(QuarryExtract, DamagedFilesFailAloneAndLeaveNothingAtTheirName)
{
    ScratchFolder scratch;
    const std::vector<Source> sources = Corpus();
    // A whole file and a file split into pieces on several threads (kept
    // whole when its MD5 is to be checked).
    const struct {
        uint32_t checksums;
        const char* name;
        bool md5;
        const char* digest;
    } cases[] = {
        {1, "Folder5\\f5.bin", false, "CRC-32"},
        {1, "Big\\random.bin", false, "CRC-32"},
        {5, "big\\raw.bin", true, "MD5"},
        {5, "Big\\text.bin", true, "MD5"},
    };
    for (const auto& c : cases) {
        // The distance from the start of the table is the case number, which gives the archives d0
        // to d3.
        const std::string archive = scratch.File("d" + std::to_string(&c - cases) + ".qpk");
        MakeArchive(archive, sources, c.checksums);
        Misrecord(archive, c.name, c.md5);
        for (const uint32_t threads : {1u, 4u}) {
            for (const bool check : {true, false}) {
                const fs::path out = scratch.path() / "out";
                // The same folder serves all runs. A file left by a run without checks would
                // otherwise still be there when the next one expects its name to be free.
                fs::remove_all(out);
                const Extracted run = Extract(archive, out, threads, check);
                // Turns the archive name into the path on disk, where big\raw.bin ends up as
                // Big/raw.bin.
                std::string path = c.name;
                std::replace(path.begin(), path.end(), '\\', '/');
                if (path.compare(0, 4, "big/") == 0) path[0] = 'B';
                const auto tree = Tree(out);
                if (check) {
                    ASSERT_EQ(run.lines.size(), 1u) << c.name << ": " << run.lines[0];
                    EXPECT_EQ(run.lines[0], std::string("failed ") + c.name + ": its " + c.digest +
                                                " differs from the archive's record");
                    EXPECT_EQ(run.counts.failed, 1u);
                    EXPECT_EQ(run.counts.written, sources.size() - 1);
                    EXPECT_EQ(tree.count(path), 0u) << c.name;
                } else {
                    // Without the digest check nothing notices the wrong record: the data itself
                    // is intact, so the file is written and counted like the rest.
                    EXPECT_TRUE(run.lines.empty());
                    EXPECT_EQ(run.counts.written, sources.size());
                    EXPECT_EQ(tree.count(path), 1u) << c.name;
                }
                for (const auto& [name, content] : tree)
                    EXPECT_EQ(name.find(".qpk-extract-"), std::string::npos) << name;
            }
        }
    }
}

}  // namespace
