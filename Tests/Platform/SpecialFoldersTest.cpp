/*
 * Checks which path FindFolder gives for each kind of folder, when it makes a missing one and with
 * what permissions. The answers depend on environment variables, so the fixture saves those before
 * a test, points them at a scratch folder through the tests, and puts them back afterwards. Tests
 * go through the Find helper, which reports the path and the success flag separately, so that a
 * refusal can be seen to empty the buffer as well. One test swaps in a fake source instead of the
 * real lookup.
 */
#include "Platform/SpecialFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Platform = Corvalde::Platform;
using Platform::SpecialFolder;

namespace {

// A scratch folder and an environment that each test may change freely.
class SpecialFoldersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before the scratch folder is made: TearDown runs even if the assertion below
        // fails, and it indexes saved_ for each variable. An empty optional records that a
        // variable was unset, which is not the same as set to nothing.
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        std::string pattern = std::filesystem::temp_directory_path().string() + "/folders.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Taken over only once mkdtemp has succeeded, so on failure TearDown does not remove a
        // folder named by the bare pattern.
        root_ = pattern;
    }
    void TearDown() override
    {
        // Entry i of saved_ belongs to entry i of kVariables. Restoring TMPDIR matters to the next
        // SetUp too, which finds its scratch folder through it.
        for (std::size_t i = 0; i < std::size(kVariables); ++i) {
            if (saved_[i]) ::setenv(kVariables[i], saved_[i]->c_str(), 1);
            else ::unsetenv(kVariables[i]);
        }
        std::filesystem::remove_all(root_);
    }

    // mkdir takes the umask's bits away from the mode, so chmod sets it again in full. Without
    // that, 01777 would come out as 01755 under a umask of 022.
    std::string MakeFolder(const std::string& name, mode_t mode)
    {
        std::string path = root_ + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // An existing file is emptied. Failing to open or to close gives false.
    static bool MakeFile(const std::string& path)
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        return f != nullptr && std::fclose(f) == 0;
    }

    // lstat keeps a link from being judged by its target. The failure value 0xFFFF has bits
    // outside 07777, so it cannot equal a real mode.
    static unsigned Mode(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
    }

    static std::string Find(SpecialFolder folder, bool create, bool* ok)
    {
        // Preset text, so an empty result proves that the refusal wrote a terminator.
        char out[1024] = "garbage";
        *ok = Platform::FindFolder(folder, create, out, sizeof out);
        return out;
    }

    // A variable that a test changes must be listed here, or its value would leak into the tests
    // that follow.
    static constexpr const char* kVariables[] = {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_DATA_HOME", "HOME",
                                                "XDG_CONFIG_HOME", "CORVALDE_SHARED_DIR"};
    std::vector<std::optional<std::string>> saved_;
    std::string root_;
};

}  // namespace

TEST_F(SpecialFoldersTest, TemporaryItemsIsMadePrivateUnderTheRuntimeFolder)
{
    // The variable gets a trailing slash that the expected path does not double.
    std::string run = MakeFolder("run", 0700);
    ::setenv("XDG_RUNTIME_DIR", (run + "/").c_str(), 1);
    bool ok = false;
    EXPECT_EQ(Find(SpecialFolder::TemporaryItems, false, &ok), "");
    EXPECT_FALSE(ok) << "missing and not to be made";

    EXPECT_EQ(Find(SpecialFolder::TemporaryItems, true, &ok), run + "/corvalde");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Mode(run + "/corvalde"), 0700u);
    EXPECT_EQ(Find(SpecialFolder::TemporaryItems, false, &ok), run + "/corvalde");
    EXPECT_TRUE(ok) << "an existing folder is found again";
}

TEST_F(SpecialFoldersTest, TemporaryItemsFallsBackToTheTemporaryFolder)
{
    std::string temp = MakeFolder("tmp", 01777);
    // The temporary folder is shared by all users, so the name carries the user's number:
    // corvalde-1000 for user 1000.
    const std::string expected = temp + "/corvalde-" + std::to_string(::geteuid());
    ::setenv("TMPDIR", temp.c_str(), 1);
    // A runtime folder that is relative, missing or a file does not count.
    std::string file = root_ + "/file";
    ASSERT_TRUE(MakeFile(file));
    // The empty string stands for an unset variable. The first pass makes the folder, and the
    // later ones must find the same one again.
    for (const std::string& runtime : {std::string("relative/run"), root_ + "/missing", file, std::string()}) {
        if (runtime.empty()) ::unsetenv("XDG_RUNTIME_DIR");
        else ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        bool ok = false;
        EXPECT_EQ(Find(SpecialFolder::TemporaryItems, true, &ok), expected) << runtime;
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(Mode(expected), 0700u);
}

TEST_F(SpecialFoldersTest, TemporaryItemsRefusesWhatIsNotPrivate)
{
    std::string run = MakeFolder("run", 0700);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    const std::string target = run + "/corvalde";
    bool ok = true;

    // The link leads to the scratch folder, which mkdtemp made with mode 0700 for this user. Its
    // target would pass, so the refusal is due to the link alone.
    ASSERT_EQ(::symlink(root_.c_str(), target.c_str()), 0);
    EXPECT_EQ(Find(SpecialFolder::TemporaryItems, true, &ok), "");
    EXPECT_FALSE(ok) << "a link";
    ASSERT_EQ(::unlink(target.c_str()), 0);

    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    // One bit for the group or for others is enough: 0701 grants others no more than passage. The
    // folder is refused although it belongs to this user and creating was asked for.
    for (mode_t open : {0750, 0705, 0701}) {
        ASSERT_EQ(::chmod(target.c_str(), open), 0);
        EXPECT_EQ(Find(SpecialFolder::TemporaryItems, true, &ok), "");
        EXPECT_FALSE(ok) << std::oct << open;
    }
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    ASSERT_EQ(::rmdir(target.c_str()), 0);

    ASSERT_TRUE(MakeFile(target));
    // With no buffer to empty, the call must still return false and not write through the null
    // pointer.
    EXPECT_FALSE(Platform::FindFolder(SpecialFolder::TemporaryItems, true, nullptr, 0));
    EXPECT_EQ(Find(SpecialFolder::TemporaryItems, true, &ok), "");
    EXPECT_FALSE(ok) << "a file";
    ASSERT_EQ(::unlink(target.c_str()), 0);

    // Only root can give a folder to another user. The checks above have already run when the rest
    // is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Find(SpecialFolder::TemporaryItems, true, &ok), "");
    EXPECT_FALSE(ok) << "another user's folder";
}

TEST_F(SpecialFoldersTest, SharedUserDataIsCreatedWithItsParents)
{
    // Neither the data folder nor its two parents exist, and the trailing slashes set here must
    // not appear in the result.
    std::string data = root_ + "/a/b/data";
    ::setenv("XDG_DATA_HOME", (data + "//").c_str(), 1);
    bool ok = false;
    EXPECT_EQ(Find(SpecialFolder::SharedUserData, false, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(Find(SpecialFolder::SharedUserData, true, &ok), data);
    EXPECT_TRUE(ok);
    // The parents made on the way are as private as the folder itself.
    EXPECT_EQ(Mode(root_ + "/a"), 0700u);
    EXPECT_EQ(Mode(data), 0700u);

    // Not absolute: the home's data folder.
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", root_.c_str(), 1);
    EXPECT_EQ(Find(SpecialFolder::SharedUserData, true, &ok), root_ + "/.local/share");
    EXPECT_TRUE(ok);
    ::unsetenv("XDG_DATA_HOME");
    // Unset leads to the same place as a relative value. Creating is off, so this relies on the
    // folder made by the call before.
    EXPECT_EQ(Find(SpecialFolder::SharedUserData, false, &ok), root_ + "/.local/share");
    EXPECT_TRUE(ok);
}

TEST_F(SpecialFoldersTest, PreferencesAreOurOwnFolderInTheConfigurationFolder)
{
    // The mask is set so that the expected 0755 does not depend on the caller's: a mask of 077
    // would take the group's and others' bits from a new folder. It belongs to the whole process
    // and is therefore put back at the end.
    const mode_t mask = ::umask(022);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/a/config/").c_str(), 1);
    bool ok = false;
    EXPECT_EQ(Find(SpecialFolder::Preferences, false, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(Find(SpecialFolder::Preferences, true, &ok), root_ + "/a/config/corvalde");
    EXPECT_TRUE(ok);
    // The configuration folder made on the way is private, while our own folder inside it follows
    // the umask.
    EXPECT_EQ(Mode(root_ + "/a/config"), 0700u);
    EXPECT_EQ(Mode(root_ + "/a/config/corvalde"), 0755u);

    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", root_.c_str(), 1);
    EXPECT_EQ(Find(SpecialFolder::Preferences, true, &ok), root_ + "/.config/corvalde");
    EXPECT_TRUE(ok);
    ::umask(mask);
}

TEST_F(SpecialFoldersTest, MachineSharedFolderFollowsItsVariable)
{
    const mode_t mask = ::umask(022);
    ::setenv("CORVALDE_SHARED_DIR", (root_ + "/machine/shared").c_str(), 1);
    bool ok = false;
    EXPECT_EQ(Find(SpecialFolder::MachineShared, false, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(Find(SpecialFolder::MachineShared, true, &ok), root_ + "/machine/shared");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Mode(root_ + "/machine/shared"), 0755u);
    ::umask(mask);

    // Not absolute: the machine's own folder, which this test does not make.
    ::setenv("CORVALDE_SHARED_DIR", "relative", 1);
    const std::string found = Find(SpecialFolder::MachineShared, false, &ok);
    // Whether the folder exists depends on the machine, so the expected text follows the flag: the
    // full path on success, empty on failure.
    EXPECT_EQ(found, ok ? "/var/lib/corvalde" : "");
}

TEST_F(SpecialFoldersTest, PathThatDoesNotFitIsRefusedNotCut)
{
    std::string data = MakeFolder("data", 0700);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // As long as the path but without room for its terminator, so the call must fail. One byte
    // more, as in the second buffer, is just enough.
    std::string out(data.size(), 'x');
    EXPECT_FALSE(Platform::FindFolder(SpecialFolder::SharedUserData, true, out.data(), data.size()));
    EXPECT_EQ(out[0], '\0');
    std::string fits(data.size() + 1, 'x');
    EXPECT_TRUE(Platform::FindFolder(SpecialFolder::SharedUserData, true, fits.data(), fits.size()));
    EXPECT_STREQ(fits.c_str(), data.c_str());
}

TEST_F(SpecialFoldersTest, FakeSourceReplacesTheLookup)
{
    // Static, so that it lives on while the lookup holds its address. It ignores the buffer's
    // size, which is fine for the 1024 bytes that Find passes.
    static const Platform::SpecialFolderSource fake{[](SpecialFolder f, bool, char* out, std::size_t) {
        std::strcpy(out, f == SpecialFolder::SharedUserData ? "/fake/shared" : "/fake/temp");
        return true;
    }};
    Platform::SetSpecialFoldersForTesting(&fake);
    bool ok = false;
    EXPECT_EQ(Find(SpecialFolder::TemporaryItems, true, &ok), "/fake/temp");
    // Takes the fake out again, as it would otherwise answer the tests that run later in this
    // process.
    Platform::SetSpecialFoldersForTesting(nullptr);
}

TEST_F(SpecialFoldersTest, DesktopComesFromTheUserDirectoriesFileAndIsNeverMade)
{
    const std::string home = MakeFolder("home", 0700);
    const std::string config = MakeFolder("config", 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The possible desktops are made beforehand, because the lookup does not make one and would
    // report failure for a missing folder.
    MakeFolder("home/Desktop", 0700);
    MakeFolder("home/Schreibtisch", 0700);
    MakeFolder("home/quoted \"desk\"", 0700);
    const std::string elsewhere = MakeFolder("elsewhere", 0700);

    struct Case {
        std::string file;  // empty: no user-dirs.dirs
        std::string expected;
    };
    // The entry naming the other folder has no line break at its end and still counts, and its
    // trailing slash is dropped. Spaces around the name and the equals sign are allowed, and \"
    // stands for a quote. $HOMEWORK begins like $HOME but has no slash after it, so it is not
    // expanded.
    const std::vector<Case> cases = {
        {"", home + "/Desktop"},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", home + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home + "/Schreibtisch"},
        {"XDG_DESKTOP_DIR=\"" + elsewhere + "/\"", elsewhere},
        {"  XDG_DESKTOP_DIR = \"$HOME/quoted \\\"desk\\\"\"\n", home + "/quoted \"desk\""},
        // The last entry counts; a comment is no entry.
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n# XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n",
         home + "/Schreibtisch"},
        // Neither absolute nor under $HOME, or not closed: the default.
        {"XDG_DESKTOP_DIR=\"Schreibtisch\"\n", home + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOMEWORK/x\"\n", home + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\n", home + "/Desktop"},
    };
    const std::string dirs = config + "/user-dirs.dirs";
    for (const Case& c : cases) {
        // Removed for each case, so that one with no file does not see the file of the case
        // before.
        std::filesystem::remove(dirs);
        if (!c.file.empty()) {
            std::FILE* f = std::fopen(dirs.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(c.file.c_str(), f);
            std::fclose(f);
        }
        bool ok = false;
        EXPECT_EQ(Find(SpecialFolder::Desktop, false, &ok), c.expected) << c.file;
        EXPECT_TRUE(ok);
    }

    // Without XDG_CONFIG_HOME the file is looked for in $HOME/.config.
    ::unsetenv("XDG_CONFIG_HOME");
    // rename does not make folders, so the target's folder has to be there first.
    MakeFolder("home/.config", 0700);
    std::filesystem::rename(dirs, home + "/.config/user-dirs.dirs");
    bool ok = false;
    EXPECT_EQ(Find(SpecialFolder::Desktop, false, &ok), home + "/Desktop");  // the last case's file

    // A missing desktop is not made, even when asked to.
    std::filesystem::remove(home + "/Desktop");
    EXPECT_EQ(Find(SpecialFolder::Desktop, true, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(std::filesystem::exists(home + "/Desktop"));
}
