// The neighbouring services of the engine: the stand-ins that answer now
// (free space, folder clean-up, installer data, the internal archive, the
// temporary data folder, autostart, the installer path, the disc volumes)
// and the replacement of each service.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Path.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/LauncherConnection.h"
#include "Engine/PatchServices.h"
#include "Engine/QPKArchive.h"
#include "Engine/StreamingServices.h"
#include "Engine/TrackerServices.h"
#include "Support/FaultLayer.h"
#include "TempFolder.h"
#include "TestArchive.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::TempFolder;

// Built from data() and size() rather than from a C string, so a text with an embedded zero byte
// would still compare in full.
std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// Parent folders are made first, so tests can name deep paths directly. ASSERT_NE returns from
// this helper only: the calling test goes on after a failed open, with a failure recorded. The
// default of one byte keeps the file from being empty.
void MakeFile(const fs::path& path, const std::string& bytes = "x")
{
    fs::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// The stand-ins log to "Installer.log", by default beside the program; for
// the whole test program it goes to a temporary folder instead.
class LogFolderEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = std::make_unique<TempFolder>();
        Log::SetChannelOption(0, Log::kDirectory, (folder_->Path() + "/").c_str());
    }
    void TearDown() override
    {
        // The order matters: what is still buffered is written while the folder's owner exists,
        // then the channel lets go of the directory, and only then is the owner destroyed.
        Log::Flush(0);
        Log::SetChannelOption(0, Log::kDirectory, nullptr);
        folder_.reset();
    }

private:
    // Held by pointer so that the folder's life runs from SetUp to TearDown and not from static
    // initialisation, when this environment object is built.
    std::unique_ptr<TempFolder> folder_;
};

// A namespace-scope initialiser registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so it must not be deleted here; the variable exists only to
// trigger the call.
[[maybe_unused]] ::testing::Environment* const logFolder =
    ::testing::AddGlobalTestEnvironment(new LogFolderEnvironment);

// "<digits>.<digit> MB" or the same in GB.
bool IsSizeText(const std::string& text)
{
    const std::size_t dot = text.find('.');
    // After the dot come exactly one digit, a space and a two-letter unit, so the text is dot + 5
    // long: "12.3 MB" has its dot at 2 and a length of 7. This check also keeps the indexing below
    // in range.
    if (dot == 0 || dot == std::string::npos || text.size() != dot + 5) return false;
    for (std::size_t at = 0; at < dot; ++at)
        if (text[at] < '0' || text[at] > '9') return false;
    // The unit is taken with its leading space, which makes the comparison cover the separator
    // too.
    const std::string unit = text.substr(dot + 2);
    return text[dot + 1] >= '0' && text[dot + 1] <= '9' && (unit == " MB" || unit == " GB");
}

// ---------------------------------------------------------------------------

class EngineServicesDiskSpace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The localization table is global, so the texts defined here are visible to every test
        // until TearDown clears them. The message has three slots: the name, the free size and the
        // needed size.
        auto& table = Global::InstallerLocalization();
        table.Define("DiskIsTooFullFor%s", "No room for %s: %s free of %s");
        table.Define("%.1fMB", "%.1f MB");
        table.Define("%.1fGB", "%.1f GB");
    }
    void TearDown() override { Global::InstallerLocalization().Clear(); }

    TempFolder folder;
    StandInApplicationServices services;
};

TEST_F(EngineServicesDiskSpace, BelowTheNeedIsAnErrorWithTheFormattedSizes)
{
    // No real disk has UINT64_MAX bytes free, so this call fails on any machine.
    const InstallerResult result =
        services.CheckFreeDiskSpace(folder.Path().c_str(), "Gamma", "{DiskIsTooFullFor%s}", UINT64_MAX);
    EXPECT_EQ(result.code, kResultError);
    // UINT64_MAX bytes are 18446744073.7 GB; the free space is what it is.
    const std::string message = S(result.message);
    // The tail pins decimal units: dividing by 10^9 gives 18446744073.7, while 2^30 would give
    // 17179869184.0.
    const std::string head = "No room for Gamma: ", tail = " free of 18446744073.7 GB";
    // This has to stop the test when the message is too short, because the length computed for the
    // middle part below is unsigned and would wrap around.
    ASSERT_GT(message.size(), head.size() + tail.size()) << message;
    EXPECT_EQ(message.substr(0, head.size()), head) << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    const std::string size = message.substr(head.size(), message.size() - head.size() - tail.size());
    EXPECT_TRUE(IsSizeText(size)) << message;
}

TEST_F(EngineServicesDiskSpace, EnoughRoomIsSuccessAlsoForAFolderNotMadeYet)
{
    // Neither Game nor Data exists, and the separators are backslashes, so an answer needs both a
    // path conversion and a fallback to something that does exist.
    const std::string notYet = folder.Path() + "\\Game\\Data\\";
    for (const std::string& path : {folder.Path(), notYet}) {
        // Needs of 0 and 1 byte are the smallest there are, so the result does not depend on how
        // full the test machine is.
        for (uint64_t need : {uint64_t{0}, uint64_t{1}}) {
            // The free function is called here, not the fixture's object, so the namespace-level
            // entry point is exercised as well.
            const InstallerResult result =
                CheckFreeDiskSpace(path.c_str(), "Gamma", "{DiskIsTooFullFor%s}", need);
            EXPECT_EQ(result.code, kResultSuccess) << path << " " << need;
            EXPECT_TRUE(result.message.empty()) << result.message;
        }
    }
}

// ---------------------------------------------------------------------------

class EngineServicesDeleteFolderTree : public ::testing::Test {
protected:
    TempFolder folder;
    StandInApplicationServices services;
    // Must stay below folder: members are initialised in declaration order, and root is built from
    // its path.
    fs::path root{folder.Path()};
};

TEST_F(EngineServicesDeleteFolderTree, DeletesTheTreeAndOnlyTheLinksThatLeaveIt)
{
    const fs::path base = root / "Game";
    const fs::path outside = root / "Outside";
    MakeFile(base / "temp" / "a.txt");
    MakeFile(base / "temp" / "sub" / "b.txt");
    MakeFile(base / "temp" / "sub" / "deeper" / "c.bin", std::string(70000, 'c'));
    // A folder without files has to be removed in its own right, not just as the parent of
    // something deleted.
    fs::create_directories(base / "temp" / "empty");
    MakeFile(outside / "keep.txt");
    // One link to a folder and one to a file, both leading out of the tree. Following the first
    // while deleting would take keep.txt with it.
    fs::create_directory_symlink(outside, base / "temp" / "sub" / "to-outside");
    fs::create_symlink(outside / "keep.txt", base / "temp" / "file-link");
    MakeFile(base / "Other" / "stays.txt");

    // The base as the engine has it: installer form, trailing separator.
    const std::string installerBase = base.string() + "\\";
    const InstallerResult result = DeleteFolderTree(installerBase.c_str(), "temp", 6);
    EXPECT_EQ(result.code, kResultSuccess) << result.message;
    // symlink_status does not follow links, so a link left behind would count as existing even if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "temp")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(outside)));
    EXPECT_TRUE(fs::exists(base / "Other" / "stays.txt"));

    // A link standing in for the sub-folder itself goes, its target stays.
    fs::create_directory_symlink(outside, base / "Trash");
    EXPECT_EQ(services.DeleteFolderTree(base.c_str(), "Trash", 6).code, kResultSuccess);
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "Trash")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    // Nothing there is no error.
    EXPECT_EQ(services.DeleteFolderTree(base.c_str(), "Temporary", 6).code, kResultSuccess);
}

TEST_F(EngineServicesDeleteFolderTree, RefusesBasesAndNamesThatPointOutsideTheInstallation)
{
    // Every refused call would otherwise reach one of these, relative to the
    // working directory or to the base itself.
    const fs::path game = root / "Game";
    MakeFile(root / "temp" / "k");
    MakeFile(root / "rel" / "x" / "temp" / "k");
    MakeFile(root / "{OriginalInstallPath}" / "temp" / "k");
    MakeFile(game / "{X}" / "temp" / "k");
    MakeFile(game / "inner" / "k");
    // The working directory belongs to the whole process, so it is kept here and put back after
    // the loop.
    const fs::path previous = fs::current_path();
    fs::current_path(root);

    struct Case {
        std::string base;
        std::string name;
    };
    // The first two bases are empty or relative, the next two hold an unresolved name in braces.
    // The remaining rows have a good base but a name that resolves to the base itself or above it:
    // "inner\\..\\.." from Game goes to inner, back to Game, then to root.
    const std::vector<Case> cases = {
        {"", "temp"},
        {"rel/x", "temp"},
        {"{OriginalInstallPath}", "temp"},
        {(game / "{X}").string(), "temp"},
        {game.string(), ""},
        {game.string(), "."},
        {game.string(), "/"},
        {game.string(), ".\\"},
        {game.string(), "./."},
        {(game / "inner").string(), ".."},
        {game.string(), "inner\\..\\.."},
    };
    for (const Case& c : cases) {
        const InstallerResult result = services.DeleteFolderTree(c.base.c_str(), c.name.c_str(), 6);
        // A refusal is silent: it reports success with no message, so only the files checked at
        // the end show that nothing was deleted. EXPECT rather than ASSERT matters here, since
        // leaving early would skip restoring the working directory.
        EXPECT_EQ(result.code, kResultSuccess) << c.base << " | " << c.name;
        EXPECT_TRUE(result.message.empty()) << result.message;
    }
    fs::current_path(previous);
    for (const fs::path& kept : {root / "temp" / "k", root / "rel" / "x" / "temp" / "k",
                                 root / "{OriginalInstallPath}" / "temp" / "k", game / "{X}" / "temp" / "k",
                                 game / "inner" / "k"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST_F(EngineServicesDeleteFolderTree, AFailedDeleteIsReportedAndTheRestStillGoes)
{
    const fs::path tree = root / "Game" / "temp";
    MakeFile(tree / "one.txt");
    MakeFile(tree / "sub" / "stuck.txt");
    MakeFile(tree / "sub" / "three.txt");

    // The scope object is created before the fault is set and lives to the end of this test.
    Corvalde::Test::FaultScope faults;
    // The fault is aimed at stuck.txt by name, so the deletes of its neighbours are left to
    // succeed.
    Corvalde::Test::FaultLayer::FailNth(File::kOpDelete, 1, 8, "stuck.txt");
    const InstallerResult result = services.DeleteFolderTree((root / "Game").c_str(), "temp", 6);
    EXPECT_EQ(result.code, kResultError);
    // The message must name both the file that could not be deleted and the operation that failed.
    EXPECT_NE(result.message.find("stuck.txt"), STL::String::npos) << result.message;
    EXPECT_NE(result.message.find("(DeleteFolderTree)"), STL::String::npos) << result.message;
    EXPECT_TRUE(fs::exists(tree / "sub" / "stuck.txt"));
    // one.txt lies a level above the stuck file and three.txt right beside it, so the clean-up has
    // to carry on in both folders after the failure, whatever order the entries are listed in.
    EXPECT_FALSE(fs::exists(tree / "one.txt"));
    EXPECT_FALSE(fs::exists(tree / "sub" / "three.txt"));
}

// ---------------------------------------------------------------------------

TEST(EngineServicesTempData, OnePrivateFolderUntilDeleted)
{
    StandInApplicationServices services;
    const std::string first = S(services.GetTempDataFolder());
    // An assertion that ends the test, because back() on an empty string is undefined.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), '/');
    // A repeated call must hand back the same folder, not make another one.
    EXPECT_EQ(S(services.GetTempDataFolder()), first);

    char items[1024];
    ASSERT_TRUE(File::GetTemporaryItemsFolder(items, sizeof items));
    // The system's folder may or may not end in a separator. Trailing ones are stripped to match
    // what parent_path() yields, but a lone "/" is kept.
    std::string itemsFolder = items;
    while (itemsFolder.size() > 1 && itemsFolder.back() == '/') itemsFolder.pop_back();
    // first ends in "/": its parent path is the folder itself.
    EXPECT_EQ(fs::path(first).parent_path().parent_path().string(), itemsFolder);

    struct stat st {};
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 includes the set-id and sticky bits besides the permissions, so the folder
    // must be open to its owner and carry nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Puts a file in a sub-folder, so that the deletion has to be recursive to succeed.
    MakeFile(fs::path(first) / "Notes" / "patch.html");
    services.DeleteTempDataFolder();
    EXPECT_FALSE(fs::exists(first));

    // Deleting also forgets the path: the next request makes a new folder under a different name
    // instead of returning the one that is gone.
    const std::string second = S(services.GetTempDataFolder());
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    services.DeleteTempDataFolder();
    EXPECT_FALSE(fs::exists(second));
}

// ---------------------------------------------------------------------------

TEST(EngineServicesDataPath, MappedThenFoundInTheDataFolderElseTheNameItself)
{
    TempFolder folder;
    const fs::path data = fs::path(folder.Path()) / "Data";
    MakeFile(data / "Notes" / "Notes.html");
    MakeFile(data / "Top.xml");
    // A real file beside the data folder. Without it the "..\\secret" case would pass merely
    // because nothing was found.
    MakeFile(fs::path(folder.Path()) / "secret");

    StandInApplicationServices services;
    services.SetInstallerDataFolder(data.c_str());
    // The mapped target is an absolute path outside the data folder, and it comes back as it was
    // given.
    services.MapInstallerData("InstallerFileList.xml", "/scripts/run.xml");

    struct Case {
        const char* name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"installerfilelist.XML", "/scripts/run.xml"},  // a mapping need not exist; names ignore case
        {"Notes\\Notes.html", (data / "Notes" / "Notes.html").string()},
        {"Top.xml", (data / "Top.xml").string()},
        {"Missing.html", "Missing.html"},
        {"..\\secret", "..\\secret"},  // never looked for outside the data folder
        {"Notes", "Notes"},            // a folder is no data file
    };
    for (const Case& c : cases) {
        // The status starts as a warning with a text of its own, so any write to it would show.
        // Even a name that is not found must leave it alone.
        InstallerResult status{kResultWarning, "kept"};
        EXPECT_EQ(S(services.ResolveInstallerDataPath(c.name, status, true)), c.expected) << c.name;
        EXPECT_EQ(status.code, kResultWarning);
        EXPECT_EQ(S(status.message), "kept");
    }

    // A null path removes the mapping. No file of that name is in the data folder, so the lookup
    // falls through to the name itself.
    services.MapInstallerData("InstallerFileList.xml", nullptr);
    InstallerResult status;
    EXPECT_EQ(S(services.ResolveInstallerDataPath("InstallerFileList.xml", status, true)), "InstallerFileList.xml");
}

// ---------------------------------------------------------------------------

TEST(EngineServicesInternalArchive, OpensTheConfiguredArchiveOrSaysThereIsNone)
{
    StandInApplicationServices services;
    QPKArchive archive;
    // Nothing has been configured on this fresh object, so the error comes from the service and
    // not from a failed open.
    InstallerResult result = services.OpenInternalArchive(archive, 2, 0);
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(S(result.message), "No internal archive. (OpenInternalArchive)");
    EXPECT_FALSE(archive.IsOpen());

    TempFolder folder;
    const std::string path = folder.File("Installer Data.qpk");
    ASSERT_TRUE(Testing::BuildTestArchive(path, {{"patch.html", "<p>notes</p>"}}));
    services.SetInternalArchivePath(path.c_str());
    for (int32_t phase : {2, 3}) {
        // Each phase gets its own archive object, so neither open depends on the state the other
        // left.
        QPKArchive opened;
        result = services.OpenInternalArchive(opened, phase, 0);
        EXPECT_EQ(result.code, kResultSuccess) << result.message;
        EXPECT_TRUE(opened.IsOpen());
        EXPECT_EQ(opened.Close().code, kResultSuccess);
    }

    // Something that is no archive fails with the open's own error.
    services.SetInternalArchivePath(folder.Write("plain.txt", "not an archive").c_str());
    result = services.OpenInternalArchive(archive, 3, 0);
    EXPECT_EQ(result.code, kResultError);
    EXPECT_FALSE(archive.IsOpen());
}

// ---------------------------------------------------------------------------

TEST(EngineServicesAutostart, NeedsANonZeroLeadingNumber)
{
    struct Case {
        const char* value;  // null: not defined
        bool expected;
    };
    // Leading blanks are skipped and text after the number is ignored: " 2 yes" reads as 2 and
    // "007" as 7, both true. "yes" and the empty text have no number and count as zero, just like
    // "00".
    const std::vector<Case> cases = {
        {nullptr, false}, {"1", true},   {"0", false},   {"", false},
        {"00", false},    {"007", true}, {" 2 yes", true}, {"yes", false},
    };
    StandInApplicationServices services;
    for (const Case& c : cases) {
        auto& data = Global::InstallerProductData();
        // Clearing in each round is what makes the null row truly undefined; otherwise the value
        // of an earlier row would remain.
        data.Clear();
        if (c.value != nullptr) data.Define("AutostartInstall", c.value);
        EXPECT_EQ(services.IsAutostartInstall(), c.expected) << (c.value != nullptr ? c.value : "(undefined)");
    }
    // The product data is global, so the last value must not reach later tests.
    Global::InstallerProductData().Clear();
}

// ---------------------------------------------------------------------------

class EngineServicesInstallerPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* bundle = std::getenv("CORVALDE_BUNDLE_PATH");
        // Copied into a string, because the pointer from getenv may become invalid once the test
        // calls setenv.
        if (bundle != nullptr) saved_ = bundle;
        hadBundle_ = bundle != nullptr;
    }
    void TearDown() override
    {
        // A variable that was set, even to an empty text, is restored; one that was absent is
        // removed again. The saved text alone could not tell these two apart.
        if (hadBundle_) ::setenv("CORVALDE_BUNDLE_PATH", saved_.c_str(), 1);
        else ::unsetenv("CORVALDE_BUNDLE_PATH");
    }
    StandInApplicationServices services;
    std::string saved_;
    bool hadBundle_ = false;
};

TEST_F(EngineServicesInstallerPath, TheBundleFolderUntilAFolderIsSet)
{
    ::setenv("CORVALDE_BUNDLE_PATH", "/opt/Games/Gamma Installer.app", 1);
    // The bundle's own name is dropped and the folder that holds it is returned in installer form,
    // with backslashes and a closing separator.
    EXPECT_EQ(S(services.GetInstallerPath()), "\\opt\\Games\\");

    struct Case {
        const char* given;
        const char* kept;
    };
    const std::vector<Case> cases = {
        {"/media/disc/Installer", "\\media\\disc\\Installer\\"},
        {"/media/disc/Installer/", "\\media\\disc\\Installer\\"},
        {"\\media\\disc\\", "\\media\\disc\\"},
        {"", "\\opt\\Games\\"},
        {nullptr, "\\opt\\Games\\"},
    };
    // All rows share one object, so the empty row must discard the folder set by the row before it
    // and fall back to the bundle folder.
    for (const Case& c : cases) {
        services.SetInstallerPath(c.given);
        EXPECT_EQ(S(services.GetInstallerPath()), c.kept) << (c.given != nullptr ? c.given : "(null)");
    }
    services.SetInstallerPath("/media/disc");
    services.ClearConfiguration();
    EXPECT_EQ(S(services.GetInstallerPath()), "\\opt\\Games\\");
}

class EngineServicesVolumes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Listed in byte order: "Disc 2" before "Gamma Disc 1" before
        // "gamma disc 1" before "zeta"; "notes.txt" is a file, no volume.
        for (const char* name : {"zeta", "gamma disc 1", "Gamma Disc 1", "Disc 2"}) fs::create_directories(root / name);
        // The two names differ only in case and hold different files, so this fixture needs a file
        // system that tells case apart. On one that does not, they would merge into a single
        // folder.
        MakeFile(root / "gamma disc 1" / "Data" / "check.bin");
        MakeFile(root / "Gamma Disc 1" / "Setup.txt");
        MakeFile(root / "zeta" / "Data" / "check.bin");
        MakeFile(root / "notes.txt");
        services.SetVolumesFolder((folder.Path() + "/").c_str());
    }
    // Gives the form that FindVolumeByName returns: the full path with backslashes and a closing
    // one. The local variable hides the member of the same name, hence this->root.
    std::string Root(const std::string& name) const
    {
        std::string root = (this->root / name).string() + "/";
        for (char& c : root)
            if (c == '/') c = '\\';
        return root;
    }

    TempFolder folder;
    fs::path root{folder.Path()};
    StandInApplicationServices services;
};

TEST_F(EngineServicesVolumes, TheFirstVolumeOfTheNameThatHoldsTheFile)
{
    struct Case {
        const char* name;
        const char* file;
        std::string expected;  // "" when no volume fits
    };
    // Names match without regard to case, and an empty name matches every volume, so listing order
    // decides. "Gamma Disc 1" sorts first since 'G' is below 'g' in byte order, but a search for
    // check.bin passes over it to "gamma disc 1", which has that file. File names also ignore
    // case, take either separator and may start with one.
    const std::vector<Case> cases = {
        {"GAMMA DISC 1", "", Root("Gamma Disc 1")},
        {"gamma disc 1", "Data\\check.bin", Root("gamma disc 1")},
        {"Gamma Disc 1", "data/CHECK.BIN", Root("gamma disc 1")},
        {"", "", Root("Disc 2")},
        {"", "Data\\check.bin", Root("gamma disc 1")},
        {"", "\\Setup.txt", Root("Gamma Disc 1")},
        {"zeta", "Data", ""},  // a folder is no file
        {"Disc 3", "", ""},
        {"notes.txt", "", ""},
        {"Disc 2", "missing.bin", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S(services.FindVolumeByName(c.name, c.file)), c.expected) << c.name << " | " << c.file;
}

TEST_F(EngineServicesVolumes, NothingIsMountedWithoutAFolderOrThroughAnotherLister)
{
    // Reports one volume whose path has no closing separator; the lookup adds it and converts the
    // slashes.
    class OneVolume : public VolumeLister {
    public:
        MountedVolumeList ListVolumes() override
        {
            MountedVolumeList volumes;
            volumes.push_back(MountedVolume{STL::String("Elsewhere"), STL::String("/mnt/elsewhere")});
            return volumes;
        }
    } one;
    // The setter returns the lister it replaces, which is kept here to show below that null brings
    // back this same built-in one.
    VolumeLister* builtIn = services.SetVolumeLister(&one);
    EXPECT_EQ(S(services.FindVolumeByName("elsewhere", "")), "\\mnt\\elsewhere\\");
    EXPECT_EQ(S(services.FindVolumeByName("Disc 2", "")), "");
    // Null selects the built-in lister again, which also keeps the fixture's services from holding
    // a pointer to the local object after the test body ends.
    EXPECT_EQ(services.SetVolumeLister(nullptr), &one);
    EXPECT_EQ(S(services.FindVolumeByName("Disc 2", "")), Root("Disc 2"));
    EXPECT_EQ(services.SetVolumeLister(builtIn), builtIn);

    services.SetVolumesFolder(nullptr);
    EXPECT_EQ(S(services.FindVolumeByName("", "")), "");
    // A volumes folder that does not exist acts like none at all: the answer is empty, not an
    // error.
    services.SetVolumesFolder((folder.Path() + "/missing").c_str());
    EXPECT_EQ(S(services.FindVolumeByName("", "")), "");
}

// ---------------------------------------------------------------------------

class RecordingStreaming : public StandInStreamingServices {
public:
    bool IsStreamingInitialized() override { return true; }
    // Packs both arguments into one number so that a single comparison checks them: 5000 and 1000
    // become 50001000. This stays readable only while steps is below 10000 and the product fits 32
    // bits.
    void SetStreamingRateLimit(uint32_t limit, uint32_t steps) override { calls.push_back(limit * 10000 + steps); }
    // Only class 6 gives a non-zero length, so the 3 seen by the test proves that the argument
    // arrived.
    uint32_t GetStreamingQueueLength(int32_t priorityClass) override { return priorityClass == 6 ? 3 : 0; }
    std::vector<uint32_t> calls;
};

class RecordingTracker : public StandInTrackerServices {
public:
    void SendStatus(int32_t stage, int32_t status, int32_t error) override
    {
        // Each argument gets its own decimal digit: stage 2, status 1 and error 0 become 210.
        sent.push_back(stage * 100 + status * 10 + error);
    }
    std::vector<int32_t> sent;
};

class AutostartApplication : public StandInApplicationServices {
public:
    bool IsAutostartInstall() override { return true; }
    STL::String GetInstallScriptPath() override { return STL::String("/generated.xml"); }
};

// Kept outside the connection, because the test connects through a temporary that is destroyed at
// the end of its statement.
bool connectedClient = false;

class AcceptingConnection : public LauncherConnection {
public:
    // The single = is intended: it records whether the expected client id arrived and returns the
    // same value.
    bool Connect(int32_t clientId, void*) override { return connectedClient = clientId == 1001; }
    void Close() override {}
    bool SendFinished() override { return true; }
    bool SendProgress(uint32_t, uint32_t) override { return true; }
    bool SendText(const char*, uint32_t, int32_t) override { return true; }
};

std::unique_ptr<LauncherConnection> MakeAccepting(uint16_t) { return std::make_unique<AcceptingConnection>(); }
std::unique_ptr<LauncherConnection> MakeNothing(uint16_t) { return nullptr; }

TEST(EngineServicesInstall, EachServiceIsReplacedAndRestored)
{
    // Streaming.
    RecordingStreaming streaming;
    // The recorder is a local object, so it has to be uninstalled before the test returns. Each
    // setter hands back the service it replaced, and null selects the built-in one.
    StreamingServices* previousStreaming = SetStreamingServices(&streaming);
    EXPECT_TRUE(IsStreamingInitialized());
    EXPECT_EQ(GetStreamingQueueLength(6), 3u);
    SetStreamingRateLimit(5000, 1000);
    EXPECT_EQ(streaming.calls, std::vector<uint32_t>{50001000u});
    EXPECT_EQ(SetStreamingServices(nullptr), &streaming);
    EXPECT_FALSE(IsStreamingInitialized());
    // Class 6 is included on purpose: it gave 3 a moment ago and must read 0 once the recorder is
    // out.
    for (int32_t priorityClass = 0; priorityClass <= 6; ++priorityClass)
        EXPECT_EQ(GetStreamingQueueLength(priorityClass), 0u) << priorityClass;
    EXPECT_TRUE(GetStreamingStatistics().empty());
    SetStreamingServices(previousStreaming);

    // Usage statistics.
    RecordingTracker tracker;
    SetTrackerServices(&tracker);
    Tracker::SendStatus(2, 1, 0);
    // The recorder does not override this call, so it adds nothing to the list checked next.
    Tracker::SetAppName("VINS");
    EXPECT_EQ(tracker.sent, std::vector<int32_t>{210});
    EXPECT_EQ(SetTrackerServices(nullptr), &tracker);
    Tracker::SendStatus(0, 0, 0);
    // The count is still 1, so the status sent after the removal did not reach the old recorder.
    EXPECT_EQ(tracker.sent.size(), 1u);

    // Patch planning.
    PatchServices patch;
    PatchServices* previousPatch = SetPatchServices(&patch);
    // The services are compared by address: the getter must return the installed object itself,
    // and a different one after null.
    EXPECT_EQ(&GetPatchServices(), &patch);
    EXPECT_EQ(SetPatchServices(nullptr), &patch);
    EXPECT_NE(&GetPatchServices(), &patch);
    SetPatchServices(previousPatch);

    // The application.
    AutostartApplication application;
    SetApplicationServices(&application);
    EXPECT_TRUE(IsAutostartInstall());
    EXPECT_EQ(S(GetInstallScriptPath()), "/generated.xml");
    EXPECT_EQ(&GetApplicationServices(), &application);
    EXPECT_EQ(SetApplicationServices(nullptr), &application);
    EXPECT_EQ(&GetApplicationServices(), &GetStandInApplicationServices());
    EXPECT_FALSE(IsAutostartInstall());
    EXPECT_TRUE(GetInstallScriptPath().empty());

    // The launcher connection: the stand-in never connects.
    std::unique_ptr<LauncherConnection> standIn = CreateLauncherConnection(9112);
    ASSERT_NE(standIn, nullptr);
    EXPECT_FALSE(standIn->Connect(1001, nullptr));
    EXPECT_FALSE(standIn->SendFinished());
    standIn->Close();
    SetLauncherConnectionFactory(&MakeAccepting);
    EXPECT_TRUE(CreateLauncherConnection(9112)->Connect(1001, nullptr));
    EXPECT_TRUE(connectedClient);
    // A factory that builds nothing still leaves a connection that fails.
    EXPECT_EQ(SetLauncherConnectionFactory(&MakeNothing), &MakeAccepting);
    std::unique_ptr<LauncherConnection> fallback = CreateLauncherConnection(9112);
    ASSERT_NE(fallback, nullptr);
    EXPECT_FALSE(fallback->Connect(1001, nullptr));
    SetLauncherConnectionFactory(nullptr);
    EXPECT_FALSE(CreateLauncherConnection(9112)->Connect(1001, nullptr));
}

}  // namespace
}  // namespace Corvalde::Installer
