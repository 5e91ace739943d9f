// Opening archives and the open-archive registry: order, views, folder
// archives, the base path, handle checks, open failures and the release race.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "ArchiveTestSupport.h"
#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Using.h"
#include "Support/FaultLayer.h"
#include "Corvalde/Sys/FileStack.h"

namespace Corvalde::Quarry {
namespace {

using QpkTest::MemoryArchive;
using QpkTest::TestArchive;

// Repeated calls must give the same size, since one test compares an open archive's size with a
// newly built copy.
std::vector<uint8_t> SmallArchive()
{
    TestArchive t;
    t.files = {{"Data\\a.txt", "alpha"}, {"b.txt", "bravo"}};
    return t.Build();
}

// A null handle both starts the walk and ends it. Each step looks up the successor of the handle
// it is given, so no archive may be closed while walking.
std::vector<ArchiveHandle> Walk()
{
    std::vector<ArchiveHandle> order;
    for (ArchiveHandle h = QFileGetNextArchive(nullptr); h; h = QFileGetNextArchive(h)) order.push_back(h);
    return order;
}

// The archives are opened in declaration order. b and c share priority 10, so c, opened later,
// comes first; a has priority 5 and is last. Comparing the whole walk also means that an archive
// left open by another test would fail this one.
TEST(QuarryRegistry, OrderedByPriorityThenNewestFirst)
{
    std::vector<uint8_t> bytes = SmallArchive();
    MemoryArchive a(bytes, 0, 5, "a"), b(bytes, 0, 10, "b"), c(bytes, 0, 10, "c");
    ASSERT_TRUE(a.opened() && b.opened() && c.opened());
    EXPECT_EQ(Walk(), (std::vector<ArchiveHandle>{c.handle(), b.handle(), a.handle()}));
    // Opened as "b" and found as "B": the name lookup ignores case.
    EXPECT_EQ(FindOpenArchiveByName("B"), b.handle());
    EXPECT_EQ(FindOpenArchiveByName("nothing"), nullptr);
    // An address that is no open archive ends the walk instead of being followed.
    EXPECT_EQ(QFileGetNextArchive(reinterpret_cast<ArchiveHandle>(&bytes)), nullptr);
}

TEST(QuarryRegistry, ModuleIsRegisteredWithItsDependencies)
{
    OpenArchiveCount();  // the registry is in use
    const Using::Module* m = Using::FindModule("Corvalde::Quarry");
    ASSERT_NE(m, nullptr);
    EXPECT_GE(m->useCount, 1);
    EXPECT_NE(m->shutdown, nullptr);
    std::vector<std::string> dependencies;
    // The comparison is between vectors, so the order of the dependency list is checked as well as
    // its members.
    for (const Using::DependencyNode* d = m->dependencies; d; d = d->next)
        dependencies.push_back(Using::GetRegistry().GetModule(d->module)->name);
    EXPECT_EQ(dependencies, (std::vector<std::string>{"Corvalde::Memory", "Corvalde::File",
                                                      "Corvalde::ThreadLocalStorage",
                                                      "System_Quarry::IOStackManager"}));
}

// Null and unknown handles fail differently: null returns quietly and leaves the last error at
// 1234, while an unknown handle sets it to 6 and adds to the error chain.
TEST(QuarryRegistry, HandleChecks)
{
    SetLastError(1234);
    EXPECT_EQ(GetArchivePtr(nullptr, true), nullptr);
    EXPECT_EQ(QFileGetLastError(), 1234u);
    // A real address, but of a single int. The handle has to be looked up in the registry before
    // anything is read through it.
    int notAnArchive = 0;
    EXPECT_EQ(GetArchivePtr(reinterpret_cast<ArchiveHandle>(&notAnArchive), true), nullptr);
    EXPECT_EQ(QFileGetLastError(), 6u);
    EXPECT_STREQ(Error::GetChain()->text, "GetArchivePtr - QFILE_ERROR_INVALID_HANDLE");
    EXPECT_FALSE(QFileCloseArchive(reinterpret_cast<ArchiveHandle>(&notAnArchive)));
    EXPECT_FALSE(ReleaseArchivePtr(nullptr));
    EXPECT_EQ(QFileGetArchiveUserValue(reinterpret_cast<ArchiveHandle>(&notAnArchive)), 0u);
    // Starts out non-empty, so the empty string below shows that a failed call clears the buffer.
    char name[8] = "x";
    EXPECT_FALSE(QFileGetArchiveName(reinterpret_cast<ArchiveHandle>(&notAnArchive), name, sizeof name));
    EXPECT_STREQ(name, "");
}

TEST(QuarryRegistry, SettingsOfAnOpenArchive)
{
    MemoryArchive a(SmallArchive(), 0, 0, "a-rather-long-name.qpk");
    ASSERT_TRUE(a.opened());
    // Room for six characters and the terminator. A longer name is cut to "a-rath" and the call
    // still succeeds.
    char name[7];
    EXPECT_TRUE(QFileGetArchiveName(a.handle(), name, sizeof name));
    EXPECT_STREQ(name, "a-rath");
    EXPECT_TRUE(QFileSetArchiveUserValue(a.handle(), 77));
    EXPECT_EQ(QFileGetArchiveUserValue(a.handle()), 77u);
    uint32_t flags = 0;
    EXPECT_TRUE(QFileGetChecksumFlags(a.handle(), &flags));
    // 1 is the value that a newly opened archive starts with.
    EXPECT_EQ(flags, 1u);
    EXPECT_TRUE(QFileSetChecksumFlags(a.handle(), 5));
    EXPECT_TRUE(QFileGetChecksumFlags(a.handle(), &flags));
    EXPECT_EQ(flags, 5u);
    const uint8_t pairs[] = {0x10, 9, 0x02, 1};
    // The count is in pairs, not bytes: these four bytes become two compression entries.
    EXPECT_TRUE(QFileSetArchiveCompression(a.handle(), 2, pairs));
    EXPECT_EQ(a.Loaded()->compression.size(), 2u);
    bool hasUnit = false;
    EXPECT_TRUE(QFileArchiveHasIOUnit(a.handle(), &hasUnit));
    EXPECT_TRUE(hasUnit);
    QFileHandle* file = nullptr;
    ASSERT_TRUE(QFileGetArchiveFileHandle(a.handle(), &file));
    EXPECT_EQ(uint64_t(IOUnitGetSize(file)), SmallArchive().size());
    // The file handle is closed separately from the archive, which stays open until a is
    // destroyed.
    QFileCloseFile(file);
}

TEST(QuarryRegistry, ViewsShareTheParentAndOutliveItsClose)
{
    // Held by pointer so that the test can close the parent, through delete, while its views are
    // still open.
    auto* a = new MemoryArchive(SmallArchive(), 0, 5, "a");
    ASSERT_TRUE(a->opened());
    ArchiveHandle view = nullptr;
    ASSERT_TRUE(QFileOpenArchiveView(a->handle(), "Data/Sound", 7, &view));
    // The view has its own priority: 7 puts it ahead of its parent at 5.
    EXPECT_EQ(Walk().front(), view);
    Archive* v = GetArchivePtr(view, false);
    ASSERT_NE(v, nullptr);
    // Forward slashes become backslashes and a closing one is added, so parts can be joined by
    // plain appending.
    EXPECT_EQ(v->ViewFolder(), "Data\\Sound\\");
    EXPECT_EQ(v->parent, a->handle());
    EXPECT_EQ(GetArchivePtr(a->handle(), false)->ViewFolder(), "");

    // A view of a view is a view of the first parent with both parts joined.
    ArchiveHandle inner = nullptr;
    // The inner view hangs off the first parent and not off the view it was opened through, so
    // that view can be closed before it.
    ASSERT_TRUE(QFileOpenArchiveView(view, "Music\\", 8, &inner));
    EXPECT_EQ(GetArchivePtr(inner, false)->parent, a->handle());
    EXPECT_EQ(GetArchivePtr(inner, false)->ViewFolder(), "Data\\Sound\\Music\\");

    // Closing the parent first: its object lives on until the views close.
    ArchiveHandle parent = a->handle();
    delete a;
    EXPECT_NE(GetArchivePtr(parent, false), nullptr);
    EXPECT_TRUE(QFileCloseArchive(view));
    EXPECT_NE(GetArchivePtr(parent, false), nullptr);
    EXPECT_TRUE(QFileCloseArchive(inner));
    // Each view kept the parent alive, so only closing the last of them takes the parent out of
    // the registry.
    EXPECT_EQ(GetArchivePtr(parent, false), nullptr);
}

// The limit counts the added backslash. 1022 characters become 1023 and fit; 1023 become 1024 and
// fail; joining "q" to the first view would make 1025.
TEST(QuarryRegistry, ViewPrefixThatDoesNotFitFails)
{
    MemoryArchive a(SmallArchive());
    ASSERT_TRUE(a.opened());
    ArchiveHandle view = nullptr;
    std::string fits(1022, 'p');
    ASSERT_TRUE(QFileOpenArchiveView(a.handle(), fits.c_str(), 0, &view));
    // Set to a non-null value so that the check below proves a failed open resets it.
    ArchiveHandle tooLong = reinterpret_cast<ArchiveHandle>(1);
    EXPECT_FALSE(QFileOpenArchiveView(view, "q", 0, &tooLong));
    EXPECT_EQ(tooLong, nullptr);
    EXPECT_EQ(QFileGetLastError(), 161u);
    EXPECT_FALSE(QFileOpenArchiveView(a.handle(), std::string(1023, 'p').c_str(), 0, &tooLong));
    EXPECT_EQ(QFileGetLastError(), 161u);
    QFileCloseArchive(view);
}

TEST(QuarryRegistry, OpenFromPathFolderAndBasePath)
{
    QuarryTest::ScratchFolder folder;
    std::vector<uint8_t> bytes = SmallArchive();
    QuarryTest::WriteFile(folder.File("a.qpk"), bytes);
    std::filesystem::create_directories(folder.path() / "Loose");

    ArchiveHandle a = nullptr;
    ASSERT_TRUE(QFileOpenArchive(folder.File("a.qpk").c_str(), 3, 0, &a));
    EXPECT_EQ(GetArchivePtr(a, false)->archiveEnd, bytes.size());

    ArchiveHandle dir = nullptr;
    ASSERT_TRUE(QFileOpenArchive(folder.File("Loose").c_str(), 4, 0, &dir));
    Archive* d = GetArchivePtr(dir, false);
    EXPECT_TRUE(d->IsFolderArchive());
    EXPECT_EQ(d->ViewFolder(), "");
    // A folder archive keeps its location in prefix, with backslashes throughout and one at the
    // end, while its view folder stays empty.
    std::string expected = folder.File("Loose") + "/";
    std::replace(expected.begin(), expected.end(), '/', '\\');
    EXPECT_EQ(d->prefix, expected);
    // Starts as true, so the false below has to come from the call.
    bool hasUnit = true;
    QFileArchiveHasIOUnit(dir, &hasUnit);
    EXPECT_FALSE(hasUnit);
    // A view of a folder archive opens the joined folder.
    std::filesystem::create_directories(folder.path() / "Loose" / "Sub");
    ArchiveHandle sub = nullptr;
    ASSERT_TRUE(QFileOpenArchiveView(dir, "Sub", 1, &sub));
    EXPECT_TRUE(GetArchivePtr(sub, false)->IsFolderArchive());
    // Unlike a view of an archive file, this one has no parent: it is a folder archive of its own
    // on the joined path.
    EXPECT_EQ(GetArchivePtr(sub, false)->parent, nullptr);

    // A relative path that is not in the working directory is found under
    // the base path.
    ASSERT_TRUE(QFileSetBasePath(folder.path().c_str()));
    ArchiveHandle relative = nullptr;
    // Opens the same file that a already has open, and both handles stay valid until they are
    // closed below.
    EXPECT_TRUE(QFileOpenArchive("a.qpk", 0, 0, &relative));
    ArchiveHandle missing = reinterpret_cast<ArchiveHandle>(1);
    EXPECT_FALSE(QFileOpenArchive("missing.qpk", 0, 0, &missing));
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(QFileGetLastError(), 2u);
    EXPECT_NE(std::string(Error::GetChain()->text).find("QFileOpenArchive - QFILE_ERROR_FILE_NOT_FOUND - "),
              std::string::npos);
    // An absolute path is not joined to the base path, so the whole message can be compared, path
    // included.
    EXPECT_FALSE(QFileOpenArchive("/no/such/archive.qpk", 0, 0, &missing));
    EXPECT_STREQ(Error::GetChain()->text, "QFileOpenArchive - QFILE_ERROR_FILE_NOT_FOUND - /no/such/archive.qpk");
    // The base path outlives the test, so it is cleared for the tests that run later.
    QFileSetBasePath("");

    for (ArchiveHandle h : {relative, sub, dir, a}) EXPECT_TRUE(QFileCloseArchive(h));
}

// Both folders hold a same.qpk, and the block count tells them apart: small gives 3 blocks, and
// large would give one more for its second file.
TEST(QuarryRegistry, RelativePathTriesTheWorkingDirectoryFirst)
{
    QuarryTest::ScratchFolder here, base;
    TestArchive small, large;
    small.files = {{"x", "1"}};
    large.files = {{"x", "1"}, {"y", "2"}};
    QuarryTest::WriteFile(here.File("same.qpk"), small.Build());
    QuarryTest::WriteFile(base.File("same.qpk"), large.Build());
    // The working directory belongs to the whole process, so it is saved here and put back
    // afterwards.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(here.path());
    ASSERT_TRUE(QFileSetBasePath(base.path().c_str()));
    ArchiveHandle h = nullptr;
    ASSERT_TRUE(QFileOpenArchive("same.qpk", 0, 0x800, &h));
    EXPECT_EQ(GetArchivePtr(h, false)->BlockCount(), 3u);  // x, (listfile), (attributes)
    QFileCloseArchive(h);
    std::filesystem::current_path(previous);
    QFileSetBasePath("");
}

// The limit of 260 includes the added separator: "/" and 258 letters make 259, or 260 with the
// separator, and fit. One more letter makes 261 and fails.
TEST(QuarryRegistry, BasePathLimit)
{
    EXPECT_TRUE(QFileSetBasePath(("/" + std::string(258, 'b')).c_str()));
    EXPECT_EQ(GetBasePath().size(), 260u);
    EXPECT_EQ(GetBasePath().back(), '/');
    EXPECT_FALSE(QFileSetBasePath(("/" + std::string(259, 'b')).c_str()));
    EXPECT_EQ(QFileGetLastError(), 161u);
    EXPECT_STREQ(Error::GetChain()->text, "QFileSetBasePath - QFILE_ERROR_BAD_PATHNAME");
    // The added separator follows the style of the path, a backslash here and a slash above.
    EXPECT_TRUE(QFileSetBasePath("C:\\Games"));
    EXPECT_EQ(GetBasePath(), "C:\\Games\\");
    EXPECT_TRUE(QFileSetBasePath(""));
}

TEST(QuarryRegistry, OpenFailures)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t flags;
    };
    std::vector<uint8_t> selfPointing(2048, 0);
    // The offset of 0 leads from the user data block back to itself, so the search has to give up
    // instead of following it forever.
    WriteLE32(&selfPointing[0], kUserDataMagic);  // header offset 0
    TestArchive late;
    late.files = {{"x", "y"}};
    // This archive is well formed but starts after 600 bytes of junk. It is refused because of
    // flag 0x8 in its row.
    late.junk = 600;
    std::vector<Case> cases = {
        {"empty", {}, 0},
        {"junk", std::vector<uint8_t>(5000, 'j'), 0},
        {"user data pointing at itself", selfPointing, 0},
        {"header not at the start", late.Build(), 0x8},
    };
    const std::size_t before = OpenArchiveCount();
    for (const Case& c : cases) {
        MemoryArchive m(c.bytes, c.flags);
        EXPECT_FALSE(m.opened()) << c.what;
        EXPECT_EQ(m.error(), 108u) << c.what;
        EXPECT_NE(std::string(Error::GetChain()->text).find("OpenArchive - QFILE_ERROR_NOT_ARCHIVE - memory.qpk"),
                  std::string::npos)
            << c.what;
        // A failed open must leave no entry behind in the registry.
        EXPECT_EQ(OpenArchiveCount(), before) << c.what;
    }
}

// The file is all zeros, so it would not pass as an archive in any case. Error 131, and not the
// 108 of the test above, shows that a failed read is told apart from a search that found nothing.
TEST(QuarryRegistry, ReadErrorDuringTheSearchIsAMediaError)
{
    QuarryTest::ScratchFolder folder;
    QuarryTest::WriteFile(folder.File("media.qpk"), std::vector<uint8_t>(8192, 0));
    Corvalde::Test::FaultScope faults;
    Corvalde::Test::FaultLayer::FailNth(File::kOpReadAt, 1, 105, "media.qpk");
    ArchiveHandle h = nullptr;
    EXPECT_FALSE(QFileOpenArchive(folder.File("media.qpk").c_str(), 0, 0, &h));
    EXPECT_EQ(QFileGetLastError(), 131u);
}

TEST(QuarryRegistry, LastErrorIsPerThread)
{
    SetLastError(42);
    std::thread other([] {
        // A new thread starts at 0 and does not inherit the 42. Its own 7 is set before the join,
        // so the last check sees any leak between threads.
        EXPECT_EQ(QFileGetLastError(), 0u);
        SetLastError(7);
    });
    other.join();
    EXPECT_EQ(QFileGetLastError(), 42u);
}

TEST(QuarryRegistry, DamagedWritableArchiveIsLeftAsItWas)
{
    QuarryTest::ScratchFolder folder;
    TestArchive t;
    t.files = {{"a", "1"}, {"b", "2"}};
    std::vector<uint8_t> bytes = t.Build();
    // A hash entry pointing past the block table.
    std::vector<uint8_t> hash(bytes.begin() + t.archiveStart + t.hashPos,
                              bytes.begin() + t.archiveStart + t.hashPos + 16 * 8);
    // The stored table is enciphered, so it is deciphered, changed and enciphered again with the
    // same key. Patching the stored bytes directly would garble the entry instead of giving it a
    // chosen block index.
    DecipherBytes(hash.data(), hash.size(), HashTableKey());
    for (int i = 0; i < 8; ++i)
        if (ReadLE32(&hash[16 * i + 12]) != kHashFree) {
            // The block index sits at byte 12 of each 16-byte entry. The archive has four blocks,
            // so 1000 is well past the table.
            WriteLE32(&hash[16 * i + 12], 1000);
            break;
        }
    EncipherBytes(hash.data(), hash.size(), HashTableKey());
    std::copy(hash.begin(), hash.end(), bytes.begin() + t.archiveStart + t.hashPos);
    QuarryTest::WriteFile(folder.File("damaged.qpk"), bytes);

    testing::internal::CaptureStderr();
    ArchiveHandle h = nullptr;
    // The open succeeds in spite of the damage, which is reported on stderr and in tablesDamaged.
    ASSERT_TRUE(QFileOpenArchive(folder.File("damaged.qpk").c_str(), 0, 0x10 | 0x800, &h));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to read archive hash table: \""), std::string::npos) << err;
    Archive* a = GetArchivePtr(h, false);
    EXPECT_TRUE(a->tablesDamaged);
    EXPECT_TRUE(a->tablesLoaded);
    // A damaged archive counts as loaded but has no blocks, so lookups answer -1 instead of using
    // the bad entry.
    EXPECT_EQ(a->BlockCount(), 0u);
    EXPECT_EQ(a->FindBlockIndex("a", 1), -1);
    EXPECT_TRUE(QFileCloseArchive(h));
    // Comparing the file after the close proves that neither the open nor the close wrote to it.
    EXPECT_EQ(QuarryTest::ReadFile(folder.File("damaged.qpk")), bytes);
}

// Eight threads take and drop references while the owner closes: the last
// release must be the only teardown, and no thread may touch a freed archive.
TEST(QuarryRegistry, ReleaseRaceStress)
{
    std::vector<uint8_t> bytes = SmallArchive();
    for (int round = 0; round < 20; ++round) {
        auto* m = new MemoryArchive(bytes);
        ASSERT_TRUE(m->opened());
        ArchiveHandle h = m->handle();
        // The ready count and the go flag hold all eight threads back until each is running, so
        // their loops overlap with the close instead of finishing before it.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 2000; ++i) {
                    Archive* a = GetArchivePtr(h, true);
                    // Null means that the archive has left the registry. From then on the handle
                    // is just a number to this thread and must not be followed.
                    if (!a) break;
                    // The count can be read here because this thread holds a reference until the
                    // release below.
                    EXPECT_GT(a->referenceCount.load(), 0);
                    ReleaseArchivePtr(a);
                }
            });
        while (ready.load() < 8) std::this_thread::yield();
        go.store(true);
        // Drops only the owner's reference. If a worker holds one at that moment, the teardown
        // falls to that worker's release.
        delete m;  // closes while the others loop
        for (std::thread& t : threads) t.join();
        // Checked after the joins, since a worker's reference could keep the archive registered
        // until then.
        EXPECT_EQ(GetArchivePtr(h, false), nullptr);
    }
}

}  // namespace
}  // namespace Corvalde::Quarry
