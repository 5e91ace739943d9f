/*
 * Tests the helpers that find, measure, list and clean install folders, mostly against real files
 * in temporary folders. Many expectations are in installer form, with backslashes and often a
 * trailing one, while the file system calls use slashes, so InstallerForm converts between the
 * two. The common archive count and the base location are remembered by the process. Tests that
 * touch them must call ResetInstallLocationsForTesting before a new value can show and again when
 * they finish.
 */
#include "App/InstallLocations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Engine/GlobalSymbolTables.h"
#include "Platform/AliasRecord.h"
#include "QRegCompat/QRegCompat.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;

// Changes the separators and nothing else: no trailing backslash is added, so callers append one
// where a folder is expected.
std::string InstallerForm(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Creates the parent folders as well, so a test can lay out a tree by naming its files.
void Touch(const std::string& path)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

std::vector<std::string> Strings(const StringList& list)
{
    std::vector<std::string> out;
    for (const STL::String& s : list) out.emplace_back(s.c_str());
    return out;
}

TEST(AppInstallLocations, TextualHelpers)
{
    EXPECT_STREQ("\\A\\B\\", CStringToInstallerPath("/A/B/c.txt").c_str());
    EXPECT_STREQ("", CStringToInstallerPath("c.txt").c_str());
    // The split is at the last separator of either kind, and needs text on both sides. "A/B\\C"
    // gives "A/B" and "C", while "Key\\" and "\\Value" stay whole with an empty value name.
    const struct {
        const char* text;
        const char* key;
        const char* value;
    } splits[] = {
        {"Corvalde Sample\\InstallPath", "Corvalde Sample", "InstallPath"},
        {"A/B\\C", "A/B", "C"},
        {"A\\B/C", "A\\B", "C"},
        {"Key\\", "Key\\", ""},
        {"\\Value", "\\Value", ""},
        {"NoSeparator", "NoSeparator", ""},
        {"", "", ""},
    };
    for (const auto& c : splits) {
        const auto [key, value] = SplitKeyAndValueName(c.text);
        EXPECT_STREQ(c.key, key.c_str()) << c.text;
        EXPECT_STREQ(c.value, value.c_str()) << c.text;
    }
    // The extension is compared without regard to case and must belong to the last path component:
    // "sound.OGG" changes, but the folder in "a.ogg\\sound" does not count.
    const struct {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    } replacements[] = {
        {"sound.OGG", "ogg", "wav", "sound.wav"},
        {"a.b\\sound.ogg", "ogg", "wav", "a.b\\sound.wav"},
        {"a.ogg\\sound", "ogg", "wav", "a.ogg\\sound"},
        {"sound.mp3", "ogg", "wav", "sound.mp3"},
    };
    for (const auto& c : replacements) {
        STL::String text(c.text);
        ReplaceExtension(text, c.from, c.to);
        EXPECT_STREQ(c.expected, text.c_str()) << c.text;
    }
    EXPECT_EQ(1, GetExpectedMajorVersion());
}

TEST(AppInstallLocations, ExistingFolderPrefix)
{
    Testing::TempFolder temp;
    fs::create_directories(temp.File("a"));
    const std::string root = temp.Path();
    // When missing components are cut off, the result ends with a separator: "/a/b/c" under the
    // root gives "/a/". A path that exists in full comes back unchanged, as the third check shows.
    EXPECT_EQ(root + "/a/", GetExistingFolderPrefix((root + "/a/b/c").c_str()).c_str());
    EXPECT_EQ(root + "/", GetExistingFolderPrefix((root + "/x/y").c_str()).c_str());
    EXPECT_EQ(root + "/a", GetExistingFolderPrefix((root + "/a").c_str()).c_str());
    EXPECT_STREQ("/", GetExistingFolderPrefix("/no-such-folder-anywhere/at/all").c_str());
    EXPECT_STREQ("/", GetExistingFolderPrefix("/").c_str());
    // A relative path with no existing part has no root to fall back on, so the result is empty.
    EXPECT_STREQ("", GetExistingFolderPrefix("relative/none").c_str());
}

TEST(AppInstallLocations, FreeSpaceOfAFolderThatDoesNotExistYet)
{
    Testing::TempFolder temp;
    // Neither a nor b exists, so the space has to be measured at an existing folder above them.
    // One byte is enough to succeed.
    EXPECT_EQ(0, CheckFreeSpaceOfFolder((temp.Path() + "/a/b").c_str(), "Sample", "{Full%s}", 1).code);
    // No disk has UINT64_MAX bytes free, so this fails on every machine. The path is in installer
    // form here and in slash form above, and both are accepted.
    const InstallerResult full =
        CheckFreeSpaceOfFolder(InstallerForm(temp.Path() + "/a/b").c_str(), "Sample", "Full %s %s %s", UINT64_MAX);
    EXPECT_EQ(3, full.code);
    // A position of 0 means the message starts with this text. The two later values are left
    // unchecked.
    EXPECT_EQ(0u, std::string(full.message.c_str()).find("Full Sample "));
}

class AppInstallPathValues : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both variables point into the temporary folder during a test. An unset variable is saved
        // as nullopt, so that it can be told from one set to an empty string.
        for (const char* name : {"XDG_CONFIG_HOME", "CORVALDE_SHARED_DIR"}) {
            const char* value = std::getenv(name);
            saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            ::setenv(name, (temp_.Path() + "/" + name).c_str(), 1);
        }
        fs::create_directories(temp_.File("Game/Game.app"));
    }
    void TearDown() override
    {
        // The order must match the list in SetUp, because saved values are found by index.
        const char* names[] = {"XDG_CONFIG_HOME", "CORVALDE_SHARED_DIR"};
        for (std::size_t i = 0; i < 2; ++i) {
            if (saved_[i]) ::setenv(names[i], saved_[i]->c_str(), 1);
            else ::unsetenv(names[i]);
        }
    }
    static constexpr const char* kKey = "Corvalde App Test Locations";
    Testing::TempFolder temp_;
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(AppInstallPathValues, StringAndAliasValues)
{
    const std::string game = InstallerForm(temp_.Path()) + "\\Game\\";
    const std::string bundle = temp_.File("Game/Game.app");
    // The same bundle path is stored under two names. InstallPath reads back as the folder that
    // holds the bundle, and Folder as the bundle itself with a trailing backslash.
    ASSERT_TRUE(QRegSaveString(kKey, "InstallPath", kQRegLocalMachine, bundle.c_str()));
    ASSERT_TRUE(QRegSaveString(kKey, "Folder", kQRegLocalMachine, bundle.c_str()));
    ASSERT_TRUE(QRegSaveString(kKey, "Gone", kQRegLocalMachine, temp_.File("none").c_str()));
    // A slash and 1,100 letters make 1,101 characters. Such a value reads as empty, like a path
    // that does not exist.
    ASSERT_TRUE(QRegSaveString(kKey, "Long", kQRegLocalMachine, ("/" + std::string(1100, 'a')).c_str()));
    EXPECT_EQ(game, ReadInstallPathValue(kKey, "InstallPath", kQRegLocalMachine).c_str());
    EXPECT_EQ(game + "Game.app\\", ReadInstallPathValue(kKey, "Folder", kQRegLocalMachine).c_str());
    EXPECT_EQ("", ReadInstallPathValue(kKey, "Gone", kQRegLocalMachine));
    EXPECT_EQ("", ReadInstallPathValue(kKey, "Long", kQRegLocalMachine));
    EXPECT_EQ("", ReadInstallPathValue(kKey, "Missing", kQRegLocalMachine));
    // Key and value name can also arrive as one string, which is split at its last separator.
    EXPECT_EQ(game, ReadInstallPathForKey((std::string(kKey) + "\\InstallPath").c_str(), kQRegLocalMachine).c_str());

    uint8_t record[512];
    // An alias is stored as binary data, not as text, and reads back as the folder it points to.
    const std::size_t size = Platform::MakeAliasRecord("Disc", temp_.File("Game").c_str(), record, sizeof record);
    ASSERT_GT(size, 0u);
    ASSERT_TRUE(QRegSaveData(kKey, "Alias", kQRegLocalMachine, record, static_cast<uint32_t>(size)));
    EXPECT_EQ(game, ReadInstallPathValue(kKey, "Alias", kQRegLocalMachine).c_str());
    // Changing the first byte spoils the record, and a record that cannot be read gives an empty
    // path, not an error.
    record[0] = 'X';
    ASSERT_TRUE(QRegSaveData(kKey, "BadAlias", kQRegLocalMachine, record, static_cast<uint32_t>(size)));
    EXPECT_EQ("", ReadInstallPathValue(kKey, "BadAlias", kQRegLocalMachine));
}

TEST(AppInstallLocations, CommonArchivesCountTheUnbrokenRun)
{
    Testing::TempFolder temp;
    const std::string base = temp.Path() + "/B/";
    Touch(base + "Data/common.QPK");
    // This archive lies in the Data folder beside the base, not below it, and still counts once
    // the numbers before it are present.
    Touch(temp.Path() + "/Data/common-3.QPK");
    const std::string installerBase = InstallerForm(base);
    ResetInstallLocationsForTesting();
    // The result is the first number missing from the run. With common.QPK alone that is 2, and
    // common-3 is not reached. Adding common-2 closes the gap, and the result becomes 4.
    EXPECT_EQ(2, CountCommonArchives(installerBase.c_str()));
    Touch(base + "Data/common-2.QPK");
    // Computed once per process.
    EXPECT_EQ(2, CountCommonArchives(installerBase.c_str()));
    ResetInstallLocationsForTesting();
    EXPECT_EQ(4, CountCommonArchives(installerBase.c_str()));
    ResetInstallLocationsForTesting();
}

TEST(AppInstallLocations, ListFolderTreeIsDepthFirstAndNeverEntersLinks)
{
    Testing::TempFolder temp;
    Testing::TempFolder outside;
    Touch(outside.File("x.temp"));
    Touch(temp.File("t/f1"));
    Touch(temp.File("t/s1/f2"));
    Touch(temp.File("t/s1/s2/f3"));
    ASSERT_EQ(0, symlink(outside.Path().c_str(), temp.File("t/l1").c_str()));
    StringList files;
    StringList folders;
    // A depth of 0 is refused and leaves the lists empty. A depth of 1 covers the folder itself
    // without its subfolders.
    EXPECT_FALSE(ListFolderTree(temp.File("t").c_str(), files, folders, 0));
    EXPECT_TRUE(files.empty());
    ASSERT_TRUE(ListFolderTree(temp.File("t").c_str(), files, folders, 1));
    // Directory order is not fixed, so the names are sorted before comparing.
    std::vector<std::string> got = Strings(files);
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{temp.File("t") + "\\f1", temp.File("t") + "\\l1"}), got);
    EXPECT_EQ((std::vector<std::string>{temp.File("t") + "\\s1"}), Strings(folders));
    files.clear();
    folders.clear();
    ASSERT_TRUE(ListFolderTree(temp.File("t").c_str(), files, folders, 10));
    // The four are f1, f2, f3 and the link l1. A link to a folder is listed as a file and not
    // entered, so x.temp does not appear.
    EXPECT_EQ(4u, files.size());
    EXPECT_EQ((std::vector<std::string>{temp.File("t") + "\\s1", temp.File("t") + "\\s1\\s2"}), Strings(folders));
    // A folder's own files come before those of its subfolders, so the deepest file is last.
    EXPECT_EQ(temp.File("t") + "\\s1\\s2\\f3", Strings(files).back());
    EXPECT_FALSE(ListFolderTree(temp.File("none").c_str(), files, folders, 1));
}

TEST(AppInstallLocations, DeleteFilesWithExtensionDeletesLinksNotTheirTargets)
{
    Testing::TempFolder temp;
    Testing::TempFolder outside;
    Touch(outside.File("x.temp"));
    Touch(temp.File("t/a.temp"));
    Touch(temp.File("t/b.TEMP"));
    Touch(temp.File("t/s/c.temp"));
    Touch(temp.File("t/s/._c.temp"));
    Touch(temp.File("t/s/d.txt"));
    Touch(temp.File("t/s/s/s/deep.temp"));
    ASSERT_EQ(0, symlink(outside.Path().c_str(), temp.File("t/l1").c_str()));
    ASSERT_EQ(0, symlink(outside.File("x.temp").c_str(), temp.File("t/k.temp").c_str()));
    // Depth 3 covers t, t/s and t/s/s. The file deep.temp is one level further down and stays.
    // Case matters here, so b.TEMP stays too.
    EXPECT_EQ(0, DeleteFilesWithExtension(temp.File("t").c_str(), "temp", 3).code);
    // symlink_status looks at the link itself. Plain exists would follow it and report on the
    // target.
    for (const char* gone : {"t/a.temp", "t/s/c.temp", "t/s/._c.temp", "t/k.temp"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp.File(gone)))) << gone;
    for (const char* kept : {"t/b.TEMP", "t/s/d.txt", "t/s/s/s/deep.temp", "t/l1", "t/s"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(temp.File(kept)))) << kept;
    EXPECT_TRUE(fs::exists(outside.File("x.temp")));
    // A folder that does not exist has nothing to delete and counts as success.
    EXPECT_EQ(0, DeleteFilesWithExtension(temp.File("none").c_str(), "temp", 6).code);
}

class AppBaseInstallLocation : public ::testing::Test {
protected:
    void SetUp() override { ResetInstallLocationsForTesting(); }
    void TearDown() override
    {
        Global::InstallerProductData().Clear();
        ResetInstallLocationsForTesting();
    }
};

TEST_F(AppBaseInstallLocation, ProductDataFirstThenTheSystemCandidates)
{
    Testing::TempFolder temp;
    const std::string base = InstallerForm(temp.Path()) + "\\";
    Global::InstallerProductData().Define("MacOS_BaseInstallLocation", base.c_str());
    Global::InstallerProductData().Define("AppendToInstallLocation", "Corvalde/Sample");
    EXPECT_EQ(base, GetBaseInstallLocation().c_str());
    // The appended part is given with a slash and comes back with backslashes and a trailing one.
    EXPECT_EQ(base + "Corvalde\\Sample\\", GetDefaultInstallLocation().c_str());
    EXPECT_TRUE(fs::is_empty(temp.Path()));  // the probe is gone

    ResetInstallLocationsForTesting();
    Global::InstallerProductData().Define("MacOS_BaseInstallLocation", (base + "missing\\").c_str());
    const std::string fallback = GetBaseInstallLocation().c_str();
    if (geteuid() == 0) {
        EXPECT_EQ("\\opt\\", fallback);
    } else {
        const char* home = std::getenv("HOME");
        ASSERT_NE(nullptr, home);
        std::string expected = InstallerForm(home);
        if (expected.back() != '\\') expected += '\\';
        EXPECT_EQ(expected, fallback);
    }
    // The base is computed once.
    Global::InstallerProductData().Define("MacOS_BaseInstallLocation", base.c_str());
    EXPECT_EQ(fallback, GetBaseInstallLocation().c_str());
}

}  // namespace
}  // namespace Corvalde::Installer
