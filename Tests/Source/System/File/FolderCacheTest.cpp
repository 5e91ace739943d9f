// The variant search's folder cache must answer exactly as a fresh listing
// would, whoever changed the folder and however. Every test checks that the
// answer came from the cache (or, where it must not, from a listing), so
// that a cache that is never used cannot pass.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "FileTestSupport.h"
#include "Source/System/File/FolderCache.h"

namespace Posix = Corvalde::File::Posix;
using FileTest::WriteRaw;

namespace {

// tmpfs when there is one: the build tree may be on a file system that is
// never cached.
const char* CachedBase() { return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : nullptr; }

// The cache and its counters are shared by the whole process, so each test starts and ends with a
// reset. The scratch folder is a member and therefore outlives TearDown: the cache is reset before
// the folder is deleted from disk.
class PosixPathCaseCache : public testing::Test {
protected:
    void SetUp() override
    {
        Posix::ResetFolderCacheForTesting();
        ASSERT_FALSE(dir.path().empty());
    }
    void TearDown() override { Posix::ResetFolderCacheForTesting(); }

    // The variant of name in folder, or "" when there is none.
    static std::string Variant(const std::string& folder, const char* name)
    {
        char out[NAME_MAX + 1];
        // The empty string can stand for "none" because no directory entry has an empty name.
        return Posix::FindVariant(folder.c_str(), nullptr, name, out) ? out : "";
    }
    static Posix::FolderCacheCounters Counters() { return Posix::GetFolderCacheCounters(); }

    FileTest::ScratchFolder dir{CachedBase()};
};

// Counts what a block of lookups did.
struct Delta {
    // The snapshot is taken when the object is constructed, so where a test declares its Delta
    // decides which lookups are counted. Lookups that only prepare the cache belong before it.
    Posix::FolderCacheCounters before = Posix::GetFolderCacheCounters();
    uint64_t Listings() const { return Posix::GetFolderCacheCounters().listings - before.listings; }
    uint64_t Cached() const { return Posix::GetFolderCacheCounters().cachedAnswers - before.cachedAnswers; }
};

void Touch(const std::string& path)
{
    // Without O_EXCL or O_TRUNC an existing file is opened and left as it is; only a missing one
    // adds a name to the folder.
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// What a fresh listing of folder says of name, in LookupInBatch's terms.
Posix::Listed Fresh(const std::string& folder, const std::string& name, std::string& variant)
{
    variant.clear();
    bool exact = false;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return Posix::Listed::kUnknown;
    while (dirent* entry = readdir(dir)) {
        const std::string found = entry->d_name;
        // Names of another length are passed over first, which also keeps the index into name
        // below within range.
        if (found == "." || found == ".." || found.size() != name.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < found.size() && equal; ++i)
            equal = std::tolower(static_cast<unsigned char>(found[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (!equal) continue;
        exact = exact || found == name;
        // readdir returns entries in no particular order, so the smallest name in byte order is
        // kept to make the answer definite. The exact name is tracked separately and wins at the
        // end, whatever else matched.
        if (variant.empty() || found < variant) variant = found;
    }
    closedir(dir);
    if (exact) return Posix::Listed::kExact;
    return variant.empty() ? Posix::Listed::kAbsent : Posix::Listed::kVariant;
}

}  // namespace

TEST_F(PosixPathCaseCache, RawChangesRightAfterACachedMissAreSeen)
{
    const std::string d = dir.path();
    EXPECT_EQ(Variant(d, "readme.txt"), "");  // lists and caches the folder
    Delta delta;
    // The steps build on one another, so their order matters. Among several variants the smallest
    // in byte order is expected, and capitals sort before small letters: README.txt beats
    // ReadMe.TXT at the third letter, and readme.TXT loses to both at the first.
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* expected;
    } steps[] = {
        {"create", [&] { Touch(d + "/ReadMe.TXT"); }, "ReadMe.TXT"},
        {"smaller variant wins", [&] { Touch(d + "/README.txt"); }, "README.txt"},
        {"larger variant loses", [&] { Touch(d + "/readme.TXT"); }, "README.txt"},
        {"delete the smallest", [&] { unlink((d + "/README.txt").c_str()); }, "ReadMe.TXT"},
        {"rename away", [&] { rename((d + "/ReadMe.TXT").c_str(), (d + "/other").c_str()); }, "readme.TXT"},
        {"rename over a variant", [&] { rename((d + "/other").c_str(), (d + "/readme.TXT").c_str()); }, "readme.TXT"},
        {"a folder", [&] { mkdir((d + "/README.TXT").c_str(), 0777); }, "README.TXT"},
        {"removed folder", [&] { rmdir((d + "/README.TXT").c_str()); }, "readme.TXT"},
        {"a dangling link", [&] { symlink("nowhere", (d + "/ReadMe.txt").c_str()); }, "ReadMe.txt"},
        {"hard link gone", [&] { link((d + "/readme.TXT").c_str(), (d + "/x").c_str()); unlink((d + "/readme.TXT").c_str()); }, "ReadMe.txt"},
        {"all gone", [&] { unlink((d + "/ReadMe.txt").c_str()); }, ""},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(Variant(d, "readme.txt"), step.expected) << step.what;
    }
    // Equal ignoring case but of another length never matches.
    Touch(d + "/readme.txt.bak");
    EXPECT_EQ(Variant(d, "README.TXT"), "");
    EXPECT_EQ(delta.Listings(), 0u);
    // Eleven steps and the question about README.TXT make twelve answers, all of them from the
    // cache.
    EXPECT_EQ(delta.Cached(), std::size(steps) + 1);

    // Without read access a listing fails (unless we are root): the folder
    // is read again rather than answered for.
    Touch(d + "/Locked");
    // Mode 0300 keeps write and search permission but takes away reading, so names can still be
    // reached while the folder cannot be listed.
    ASSERT_EQ(chmod(d.c_str(), 0300), 0);
    // Trying it is the direct way to learn whether the mode binds this process, and that decides
    // which answer to expect.
    DIR* probe = opendir(d.c_str());
    const bool readable = probe != nullptr;
    if (probe != nullptr) closedir(probe);
    EXPECT_EQ(Variant(d, "locked"), readable ? "Locked" : "");
    // One listing is counted in both cases, so a failed attempt counts as well.
    EXPECT_EQ(delta.Listings(), 1u);
    // Read permission has to come back, or the scratch folder could not be listed for its removal.
    ASSERT_EQ(chmod(d.c_str(), 0700), 0);
}

TEST_F(PosixPathCaseCache, AnExchangeKeepsBothNames)
{
    // An exchange reports each name as moved out and then in.
    const std::string d = dir.path();
    WriteRaw(d + "/Alpha", "a");
    WriteRaw(d + "/Beta", "b");
    EXPECT_EQ(Variant(d, "alpha"), "Alpha");
    Delta delta;
    // The two files swap places while both names stay. A cache that handled the moves out but
    // missed the moves in would lose names that still exist.
    ASSERT_EQ(renameat2(AT_FDCWD, (d + "/Alpha").c_str(), AT_FDCWD, (d + "/Beta").c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(Variant(d, "ALPHA"), "Alpha");
    EXPECT_EQ(Variant(d, "beta"), "Beta");
    // A name that moved out for good is gone.
    ASSERT_EQ(rename((d + "/Alpha").c_str(), (d + "/Gamma").c_str()), 0);
    EXPECT_EQ(Variant(d, "alpha"), "");
    EXPECT_EQ(Variant(d, "gamma"), "Gamma");
    EXPECT_EQ(delta.Listings(), 0u);
}

TEST_F(PosixPathCaseCache, ChangesByOtherProcessesAreSeen)
{
    const std::string d = dir.path();
    WriteRaw(d + "/Keep", "k");
    WriteRaw(d + "/Doomed", "d");
    WriteRaw(d + "/Moving", "m");
    EXPECT_EQ(Variant(d, "doomed"), "Doomed");
    Delta delta;
    // The child also asks the cache, which must not take the parent's
    // events from the inotify instance it inherits.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's findings are gathered in one flag and passed on by exit code, since a failed
        // expectation in the child would not reach the parent's results.
        char out[NAME_MAX + 1];
        bool ok = Posix::FindVariant(d.c_str(), nullptr, "keep", out) && std::string(out) == "Keep";
        ok = ok && unlink((d + "/Doomed").c_str()) == 0 && rename((d + "/Moving").c_str(), (d + "/Moved").c_str()) == 0;
        ok = ok && !Posix::FindVariant(d.c_str(), nullptr, "doomed", out);
        ok = ok && Posix::FindVariant(d.c_str(), nullptr, "MOVED", out) && std::string(out) == "Moved";
        // _exit ends the child without returning to the test runner, so it never destroys the
        // fixture and with it the folder the parent still uses.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting comes before the questions, so that all the child's changes are complete by then.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Variant(d, "doomed"), "");
    EXPECT_EQ(Variant(d, "moving"), "");
    EXPECT_EQ(Variant(d, "moved"), "Moved");
    EXPECT_EQ(Variant(d, "keep"), "Keep");
    EXPECT_EQ(delta.Listings(), 0u);
    // These are the parent's own four questions; the child's three lookups do not show up in its
    // count.
    EXPECT_EQ(delta.Cached(), 4u);
}

TEST_F(PosixPathCaseCache, AFolderReplacedUnderItsPathIsNeverAnsweredFor)
{
    const std::string parent = dir / "Parent";
    const std::string child = parent + "/Child";
    struct Case {
        const char* what;
        std::function<void()> replace;
    } cases[] = {
        {"parent renamed away", [&] { rename(parent.c_str(), (dir / "Gone").c_str()); }},
        {"parent deleted", [&] { std::filesystem::remove_all(parent); }},
    };
    // Each round builds the same path twice with a different folder behind it, so the path text
    // alone cannot tell the old one from the new.
    for (const Case& c : cases) {
        ASSERT_EQ(mkdir(parent.c_str(), 0777), 0) << c.what;
        ASSERT_EQ(mkdir(child.c_str(), 0777), 0);
        WriteRaw(child + "/Old.txt", "o");
        EXPECT_EQ(Variant(child, "old.txt"), "Old.txt") << c.what;
        // Renaming the parent does not touch Child itself, and an inotify watch on Child reports
        // nothing of it. The cache must notice in some other way that the path now leads
        // elsewhere.
        c.replace();
        ASSERT_EQ(mkdir(parent.c_str(), 0777), 0);
        ASSERT_EQ(mkdir(child.c_str(), 0777), 0);
        WriteRaw(child + "/New.txt", "n");
        Delta delta;
        EXPECT_EQ(Variant(child, "old.txt"), "") << c.what;
        EXPECT_EQ(Variant(child, "NEW.TXT"), "New.txt") << c.what;
        EXPECT_EQ(delta.Listings(), 1u) << c.what;  // the new folder, once
        // Both paths must be free for the next round's mkdir and rename. Where Gone does not
        // exist, remove_all simply does nothing.
        std::filesystem::remove_all(parent);
        std::filesystem::remove_all(dir / "Gone");
    }
    // Another working directory is another folder too.
    const std::string a = dir / "A";
    const std::string b = dir / "B";
    ASSERT_EQ(mkdir(a.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0777), 0);
    WriteRaw(a + "/InA", "a");
    WriteRaw(b + "/InB", "b");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(a.c_str()), 0);
    // The path is "." each time, but it names whichever folder is current. After the second chdir,
    // InA must be unknown and InB found.
    EXPECT_EQ(Variant(".", "ina"), "InA");
    ASSERT_EQ(chdir(b.c_str()), 0);
    EXPECT_EQ(Variant(".", "ina"), "");
    EXPECT_EQ(Variant(".", "inb"), "InB");
    // The working directory belongs to the whole process, and scratch folders without a base are
    // created in it, so it is put back.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(PosixPathCaseCache, AQueueOverflowDropsEveryFolder)
{
    unsigned long limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    // The limit stays 0 if the file cannot be read. A very high limit would mean creating that
    // many files, so the test is skipped then too.
    if (limit == 0 || limit > 200000) GTEST_SKIP() << "event queue limit " << limit;
    FileTest::ScratchFolder second{CachedBase()};
    const std::string d = dir.path();
    const std::string other = second.path();
    EXPECT_EQ(Variant(d, "target"), "");
    EXPECT_EQ(Variant(other, "other"), "");
    EXPECT_EQ(Counters().folders, 2u);
    const uint64_t overflows = Counters().overflows;
    // More events than the queue holds; the last ones are lost.
    for (unsigned long i = 0; i <= limit; ++i) Touch(d + "/f" + std::to_string(i));
    Touch(d + "/TARGET");
    Touch(other + "/Other");
    Delta delta;
    EXPECT_EQ(Variant(d, "target"), "TARGET");
    EXPECT_EQ(Counters().overflows, overflows + 1);
    // An overflow does not say which folders lost events, so the second folder has to be listed
    // again as well, although few of the events were its own. That makes two listings.
    EXPECT_EQ(Variant(other, "OTHER"), "Other");
    EXPECT_EQ(delta.Listings(), 2u);
    // Cached again from here on.
    EXPECT_EQ(Variant(d, "f0"), "f0");
    EXPECT_EQ(delta.Cached(), 1u);
}

TEST_F(PosixPathCaseCache, OtherFileSystemsAreListedEveryTime)
{
    {
        Delta delta;
        EXPECT_EQ(Variant("/proc", "SELF"), "self");  // procfs
        EXPECT_EQ(Variant("/proc", "SELF"), "self");
        EXPECT_EQ(delta.Listings(), 2u);
        EXPECT_EQ(delta.Cached(), 0u);
    }
    // A filter that refuses every file system makes even the scratch folder uncacheable. The
    // setter returns the filter it replaces, which goes back in at the end so that later tests can
    // cache again.
    const Posix::FileSystemFilter previous = Posix::SetFileSystemFilterForTesting([](int64_t) { return false; });
    const std::string d = dir.path();
    WriteRaw(d + "/Name", "n");
    Delta delta;
    EXPECT_EQ(Variant(d, "name"), "Name");
    Touch(d + "/NAME");
    // NAME sorts before Name, since "A" comes before "a" in byte order, so this answer proves that
    // the new file was seen.
    EXPECT_EQ(Variant(d, "name"), "NAME");
    EXPECT_EQ(delta.Listings(), 2u);
    EXPECT_EQ(delta.Cached(), 0u);
    EXPECT_EQ(Counters().folders, 0u);
    Posix::SetFileSystemFilterForTesting(previous);
}

TEST_F(PosixPathCaseCache, TheLeastRecentFolderMakesRoom)
{
    std::vector<std::string> folders;
    for (int i = 0; i < 70; ++i) {
        folders.push_back(dir / ("F" + std::to_string(i)));
        ASSERT_EQ(mkdir(folders.back().c_str(), 0777), 0);
        WriteRaw(folders.back() + "/Entry", "e");
        EXPECT_EQ(Variant(folders.back(), "entry"), "Entry");
    }
    // 70 folders were asked for and 64 are kept, so F0 to F5 have been dropped and F6 to F69
    // remain.
    EXPECT_EQ(Counters().folders, 64u);
    Delta delta;
    Touch(folders[0] + "/ENTRY");  // unseen while folder 0 was not watched
    EXPECT_EQ(Variant(folders[0], "entry"), "ENTRY");
    EXPECT_EQ(Variant(folders[69], "entry"), "Entry");
    // The one listing is for F0, which had to be read again; F69 was used last before that and is
    // still answered from the cache.
    EXPECT_EQ(delta.Listings(), 1u);
    EXPECT_EQ(delta.Cached(), 1u);
}

TEST_F(PosixPathCaseCache, ManyThreadsResolveWhileOthersCreate)
{
    constexpr int kCreators = 3;
    constexpr int kResolvers = 4;
    constexpr int kPerCreator = 400;
    const std::string d = dir.path();
    // Lists the folder before any thread starts, so that the files created later have to reach an
    // already cached folder.
    EXPECT_EQ(Variant(d, "none"), "");
    auto name = [](int creator, int i) {
        char text[32];
        std::snprintf(text, sizeof text, "Item-%d-%04d", creator, i);
        return std::string(text);
    };
    // made[c] is the number of files creator c has finished. It is stored with release after the
    // file exists and loaded with acquire by the resolvers, so a resolver that reads 5 may rely on
    // files 0 to 4 being there.
    std::atomic<int> made[kCreators] = {};
    std::atomic<int> creatorsLeft{kCreators};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kCreators; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < kPerCreator; ++i) {
                Touch(d + "/" + name(c, i));
                made[c].store(i + 1, std::memory_order_release);
            }
            creatorsLeft.fetch_sub(1);
        });
    for (int r = 0; r < kResolvers; ++r)
        threads.emplace_back([&, r] {
            char out[NAME_MAX + 1];
            // Once the creators are done, a resolver goes on until k is a multiple of 64, which
            // gives most of them some lookups in the finished folder too.
            for (unsigned k = r; creatorsLeft.load() > 0 || k % 64 != 0; ++k) {
                const int c = static_cast<int>(k % kCreators);
                const int n = made[c].load(std::memory_order_acquire);
                if (n == 0) continue;
                // The multiplier scatters the choice over the files known to exist. With k = 4 and
                // n = 10, c is 1 and 31676 % 10 is 6, so Item-1-0006 is asked for as item-1-0006.
                // Unsigned wraparound does no harm, as the remainder stays below n.
                const std::string exact = name(c, static_cast<int>(k * 7919u % static_cast<unsigned>(n)));
                std::string asked = exact;
                for (char& ch : asked) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (!Posix::FindVariant(d.c_str(), nullptr, asked.c_str(), out) || exact != out) ++wrong;
                // Creators are numbered 0 to 2, so this name must be absent at all times. It is as
                // long as the real ones, so its length alone cannot rule it out.
                if (Posix::FindVariant(d.c_str(), nullptr, "item-9-0000", out)) ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Variant(d, name(kCreators - 1, kPerCreator - 1).c_str()), name(kCreators - 1, kPerCreator - 1));
}

TEST_F(PosixPathCaseCache, ABatchAnswersAsAFreshListingThroughItsOwnChanges)
{
    namespace File = Corvalde::File;
    const std::string d = dir.path();
    WriteRaw(d + "/Readme.txt", "r");
    ASSERT_EQ(mkdir((d + "/Inner").c_str(), 0777), 0);
    WriteRaw(d + "/Inner/Entry", "e");
    const char* names[] = {"readme.txt", "Readme.txt", "new.txt",      "NEW.TXT", "moved.txt", "._moved.txt",
                           "renamed.txt", "._RENAMED.TXT", "sub",    "copy.txt", "inner",     "outer"};
    // Compares every name with a listing made by Fresh, which reads the folder directly and so
    // does not add to the cache's listing counter.
    auto same = [&](const std::string& folder, const char* what) {
        for (const char* name : names) {
            std::string wanted;
            const Posix::Listed fresh = Fresh(folder, name, wanted);
            char out[NAME_MAX + 1];
            const Posix::Listed got = Posix::LookupInBatch((folder + "/").c_str(), name, out);
            EXPECT_EQ(static_cast<int>(got), static_cast<int>(fresh)) << what << ": " << name;
            // The variant is compared only when both sides report one; a differing result has
            // already failed above, and out need not hold a name then.
            if (got == Posix::Listed::kVariant && fresh == Posix::Listed::kVariant) {
                EXPECT_EQ(std::string(out), wanted) << what;
            }
        }
    };
    File::Handle handle = nullptr;
    // Each step starts from the names the one before left: new.txt becomes Moved.txt, is created
    // again as MOVED.TXT, moves on to Renamed.txt and is deleted. Several steps name the file in
    // another case on purpose.
    struct Step {
        const char* what;
        std::function<bool()> change;
    } steps[] = {
        {"exclusive create", [&] { return File::Open((d + "/new.txt").c_str(), File::kModeCreateNew, handle) && File::Close(handle); }},
        {"move", [&] { return File::Move((d + "/new.txt").c_str(), (d + "/Moved.txt").c_str()); }},
        {"create in any case lands on the variant", [&] { return File::CreateEmpty((d + "/MOVED.TXT").c_str(), File::kModeCreateOrTruncate); }},
        {"sidecar", [&] { return File::CreateEmpty((d + "/._Moved.txt").c_str(), File::kModeCreateNew); }},
        {"move with the sidecar", [&] { return File::Move((d + "/moved.txt").c_str(), (d + "/Renamed.txt").c_str()); }},
        {"delete with the sidecar", [&] { return File::Delete((d + "/renamed.txt").c_str()); }},
        {"folder", [&] { return File::CreateDirectory((d + "/Sub").c_str(), false); }},
        {"folder removed", [&] { return File::RemoveDirectory((d + "/SUB").c_str()); }},
        {"copy over", [&] { return File::Copy((d + "/readme.txt").c_str(), (d + "/Copy.txt").c_str(), true); }},
        {"folder moved", [&] { return File::Move((d + "/Inner").c_str(), (d + "/Outer").c_str()); }},
    };
    // The batch must be alive for all the lookups below, as LookupInBatch answers kUnknown without
    // one.
    File::AnswerBatch batch;
    same(d, "start");
    // Asks about Inner now so that both folders are cached before the count starts.
    same(d + "/Inner", "start");
    Delta delta;
    for (const Step& step : steps) {
        ASSERT_TRUE(step.change()) << step.what;
        same(d, step.what);
    }
    // The moved folder is asked again under its new path, never answered
    // for under the old one.
    char out[NAME_MAX + 1];
    // Either kAbsent or kUnknown will do here; only an Entry still found under the old path would
    // be wrong.
    EXPECT_NE(Posix::LookupInBatch((d + "/Inner/").c_str(), "entry", out), Posix::Listed::kVariant);
    same(d + "/Outer", "after the move");
    EXPECT_EQ(delta.Listings(), 1u);  // Outer, once
}

TEST_F(PosixPathCaseCache, ChangesMadeElsewhereReachTheNextBatch)
{
    const std::string d = dir.path();
    const std::string folder = d + "/";
    char out[NAME_MAX + 1];
    {
        Corvalde::File::AnswerBatch batch;
        EXPECT_EQ(Posix::LookupInBatch(folder.c_str(), "other", out), Posix::Listed::kAbsent);
        // Made with a plain open rather than through File. The test does not ask again within this
        // batch; what it requires is that the next one knows of the file.
        Touch(d + "/OTHER");
    }
    EXPECT_EQ(Posix::LookupInBatch(folder.c_str(), "other", out), Posix::Listed::kUnknown);  // no batch
    Delta delta;
    Corvalde::File::AnswerBatch batch;
    EXPECT_EQ(Posix::LookupInBatch(folder.c_str(), "other", out), Posix::Listed::kVariant);
    EXPECT_EQ(std::string(out), "OTHER");
    // The new batch learnt of OTHER without reading the folder again, so the cached listing was
    // brought up to date.
    EXPECT_EQ(delta.Listings(), 0u);
    EXPECT_EQ(delta.Cached(), 1u);
}
