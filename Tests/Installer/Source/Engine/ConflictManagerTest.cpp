/*
 * Checks the manager that plans file and folder changes per pass, prepares them under temporary
 * names and then puts them in place. Registration only records states and reports conflicts;
 * CreateAllObjects makes the working objects on disk; the test writes through the working paths;
 * ResolveConflicts moves old objects aside, moves new ones in and deletes the old. Rollback undoes
 * the preparation as long as nothing is committed, and Reset forgets the plan. That order matters,
 * since working paths may change during preparation and again at the commit. Result codes are 0
 * for success, 2 for a warning and 3 for an error.
 */
#include "Engine/ConflictManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "DiskManifest.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerFile.h"
#include "Engine/StringUtilities.h"
#include "Support/FaultLayer.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Test::FaultLayer;
using Testing::BuildTree;
using Testing::DiskManifest;
using Testing::TempFolder;

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// Descriptors of this process open on path.
int Holders(const std::string& path)
{
    int count = 0;
    std::error_code error;
    // Each entry of /proc/self/fd is a link to what the descriptor has open, so matching targets
    // gives the number of open handles. A descriptor that vanishes meanwhile yields an empty path
    // and is not counted.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
        count += std::filesystem::read_symlink(entry.path(), error) == path;
    return count;
}

std::vector<uint32_t> gSleeps;
uint32_t gClock = 0;
// The step of FakeClock. The fixture resets neither this nor gClock, so a test that installs the
// clock must set the step itself.
uint32_t gClockStep = 0;
bool RecordSleep(uint32_t ms)
{
    gSleeps.push_back(ms);
    return true;
}
// Advances before it returns: with a step of 1000, readings from zero are 1000, 2000, 3000.
uint32_t FakeClock() { return gClock += gClockStep; }

const ConflictResolution kReplace{ConflictResolution::kReplace, STL::String()};
const ConflictResolution kWarn{ConflictResolution::kWarn, STL::String()};
const ConflictResolution kOverlay{ConflictResolution::kOverlayFolders, STL::String()};

class EngineConflictManager : public testing::Test {
protected:
    // root is computed from folder, so folder must stay declared before root below. The sleep list
    // and the install log are shared by the process and are emptied here for each test.
    EngineConflictManager() : root(S(ToInstallerPath(STL::String(folder.Path().c_str()))))
    {
        manager.SetRetryHooks(&RecordSleep, nullptr);
        gSleeps.clear();
        GetHtmlInstallLog().Clear();
    }
    // An ASSERT can leave a test early with a fault still armed; this keeps it from hitting later
    // tests.
    ~EngineConflictManager() override { FaultLayer::Reset(); }

    // Installer form below the root, and the same on disk.
    std::string P(const std::string& relative) const { return root + "\\" + relative; }
    // The same path as a map key, for looking into a copy of the object map.
    STL::String K(const std::string& relative) const { return STL::String(P(relative).c_str()); }
    std::string D(const std::string& relative) const { return folder.File(relative); }
    InstallerResult AddFile(uint32_t pass, const std::string& relative, const ConflictResolution& resolution = kReplace,
                            bool optional = false, UninstallInfo* uninstall = UninstallInfo::Normal())
    {
        return manager.AddFileOptional(pass, P(relative).c_str(), uninstall, resolution, optional);
    }
    InstallerResult AddFolder(uint32_t pass, const std::string& relative, const ConflictResolution& resolution = kOverlay,
                              UninstallInfo* uninstall = UninstallInfo::Normal())
    {
        return manager.AddFolderOptional(pass, P(relative).c_str(), uninstall, resolution, false, false);
    }
    // Reads a copy of the map and so adds no records, unlike a path lookup. It gives -1 if the
    // object is unknown or has no record for that pass yet.
    int32_t State(uint32_t pass, const std::string& relative)
    {
        const ConflictManager::ObjectMap objects = manager.GetObjectsCopy();
        const auto found = objects.find(P(relative));
        if (found == objects.end() || found->second.records.size() <= pass) return -1;
        return found->second.records[pass].state;
    }
    // Not a pure query: asking for a pass that an object has no record for creates the records up
    // to it.
    std::string Working(uint32_t pass, const std::string& relative)
    {
        return S(ToPosixPath(manager.GetWorkingPath(pass, P(relative).c_str())));
    }
    void Write(uint32_t pass, const std::string& relative, const std::string& text)
    {
        std::ofstream(Working(pass, relative), std::ios::binary | std::ios::trunc) << text;
    }
    // Succeeds only if the manager reported nothing at all; each message becomes a test failure of
    // its own, so the cause can be seen.
    bool Prepare()
    {
        ResultList results;
        const bool ok = manager.CreateAllObjects(results);
        for (const InstallerResult& result : results) ADD_FAILURE() << result.code << ": " << result.message;
        return ok && results.empty();
    }

    // Declaration order is part of the set-up: folder first, then root, which the constructor
    // derives from it.
    TempFolder folder;
    std::string root;
    ConflictManager manager;
};

// ---- model --------------------------------------------------------------

TEST_F(EngineConflictManager, LookupsMakeAncestorsAndKeepTheFirstSpelling)
{
    EXPECT_EQ(S(manager.GetWorkingPath(0, P("A\\B\\c.txt").c_str())), P("A\\B\\c.txt"));
    const std::size_t count = manager.GetObjectsCopy().size();
    EXPECT_EQ(manager.GetObjectsCopy().count(""), 1u);  // the root of a path that starts with a separator
    // Other case and other separators lead to the same object, so the answer keeps the first
    // spelling and the object count below does not grow.
    EXPECT_EQ(S(manager.GetWorkingPath(3, (root + "/a/b/C.TXT").c_str())), P("A\\B\\c.txt"));
    EXPECT_EQ(manager.GetObjectsCopy().size(), count);
    // Passes count from 0, so a lookup for pass 3 leaves four records.
    EXPECT_EQ(manager.GetObjectsCopy().at(K("a\\b\\c.txt")).records.size(), 4u);
    EXPECT_EQ(State(0, "A"), nothingIsHere);
    EXPECT_EQ(manager.GetObjectsCopy().at("").records[0].state, folderIsHere);
    EXPECT_EQ(S(manager.GetWorkingPathBeforePass(0, "/x/y")), "/x/y");
    // The lookup alone raised the last pass; nothing was registered.
    EXPECT_EQ(manager.GetLastPass(), 3u);
}

TEST_F(EngineConflictManager, RecordsCarryTheLastOutcomeForward)
{
    ASSERT_EQ(AddFile(1, "f.txt").code, 0);
    const std::string pass1 = Working(1, "f.txt");
    EXPECT_EQ(pass1, D("f.txt.temp"));
    // Object types are numbers here: 1 for a file, and 0, as in the check before pass 1, for
    // nothing.
    EXPECT_EQ(manager.GetObjectTypeAfterPass(2, P("f.txt").c_str()), 1u);
    EXPECT_EQ(State(2, "f.txt"), fileIsHere);
    // Pass 2 changes nothing, so it goes on using the working file of pass 1.
    EXPECT_EQ(Working(2, "f.txt"), pass1);
    EXPECT_EQ(manager.GetObjectTypeBeforePass(1, P("f.txt").c_str()), 0u);
    EXPECT_TRUE(manager.IsChangedInLaterPass(0, P("f.txt").c_str()));
    EXPECT_FALSE(manager.IsChangedInLaterPass(2, P("f.txt").c_str()));
    // Planning is not enough; the answer turns true only once the preparation has run.
    EXPECT_FALSE(manager.WillFileBeCreated(1, P("f.txt").c_str()));
    ASSERT_TRUE(Prepare());
    EXPECT_TRUE(manager.WillFileBeCreated(1, P("f.txt").c_str()));
}

TEST_F(EngineConflictManager, TemporaryNamesAvoidTheDiskEarlierRecordsAndOtherKeys)
{
    ASSERT_TRUE(BuildTree(folder.Path(), "f.temp=x"));
    ASSERT_EQ(AddFile(1, "f").code, 0);
    const std::string name = Working(1, "f").substr(folder.Path().size() + 1);
    // The plain name "f.temp" is taken on disk, so eight hex digits are put in: 2 + 8 + 5
    // characters make 15.
    EXPECT_EQ(name.size(), 15u) << name;  // "f." 8 hex digits ".temp"
    EXPECT_EQ(name.rfind("f.", 0), 0u) << name;
    // The search starts behind "f." at index 2; the first character that is not a hex digit is the
    // dot at 2 + 8 = 10.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 2), 10u) << name;
    EXPECT_EQ(name.substr(10), ".temp");
    // A second pass never reuses the first one's name.
    ASSERT_EQ(AddFile(2, "f").code, 0);
    EXPECT_NE(Working(2, "f"), Working(1, "f"));

    // "x" and "x.temp" in one folder, in both orders: the commit must put
    // each content at its own path.
    ASSERT_EQ(AddFile(1, "x").code, 0);
    // Paths are compared without regard to case, so this key equals the temporary name that "x"
    // would get by default. If both used it, one content would overwrite the other.
    ASSERT_EQ(AddFile(1, "X.TEMP").code, 0);
    ASSERT_EQ(AddFile(1, "y.temp").code, 0);
    ASSERT_EQ(AddFile(1, "y").code, 0);
    EXPECT_NE(Working(1, "x"), D("x.temp"));
    EXPECT_NE(Working(1, "y"), D("y.temp"));
    ASSERT_TRUE(Prepare());
    // Each file holds its own name, so a mix-up at the commit shows in the contents.
    for (const char* name : {"x", "X.TEMP", "y", "y.temp"}) Write(1, name, name);
    ResultList results;
    ASSERT_TRUE(manager.ResolveConflicts(results));
    EXPECT_TRUE(results.empty());
    for (const char* name : {"x", "X.TEMP", "y", "y.temp"}) EXPECT_EQ(TempFolder::Read(D(name)), name);
}

// ---- registration ----------------------------------------------------------

TEST_F(EngineConflictManager, RegistrationOutsideAPassChangesNothing)
{
    // Pass 0 stands for the state before the first pass, so it takes no changes.
    const InstallerResult result = AddFile(0, "a.txt");
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "File operations must be wrapped inside a <pass> block. (ConflictManager::AddFile)");
    // The refusal comes before the path is entered; not even its parent folders were added.
    EXPECT_TRUE(manager.GetObjectsCopy().empty());
    EXPECT_EQ(S(manager.DeleteFolder(0, P("a").c_str()).message),
              "File operations must be wrapped inside a <pass> block. (ConflictManager::DeleteFolder)");
    EXPECT_EQ(IsAbsolutePath("relative\\x").code, 3);
}

TEST_F(EngineConflictManager, FilesOverExistingObjects)
{
    ASSERT_TRUE(BuildTree(folder.Path(), "w.txt r.txt o.txt e/ plain"));
    // The resolution decides about an existing file: warn gives 2 and still plans the replacement,
    // replace gives 0, and overlay, which is meant for folders, gives 3.
    EXPECT_EQ(AddFile(1, "w.txt", kWarn).code, 2);
    EXPECT_EQ(State(1, "w.txt"), fileWillBeReplacedByFile);
    EXPECT_EQ(AddFile(1, "r.txt", kReplace).code, 0);
    EXPECT_EQ(AddFile(1, "o.txt", kOverlay).code, 3);
    EXPECT_EQ(AddFile(1, "r.txt", kReplace).code, 0);  // twice in a pass is accepted
    // A file where a folder stands or is planned: both texts, and no
    // temporary name for the folder.
    ASSERT_EQ(AddFolder(1, "n").code, 0);
    const InstallerResult onFolder = AddFile(1, "n");
    EXPECT_EQ(onFolder.code, 3);
    EXPECT_EQ(S(onFolder.message), "<CouldntCreateFile" + D("n") + "> <FoldernAlreadyExists> (ConflictManager::AddFile)");
    EXPECT_EQ(AddFile(1, "e").code, 3);
    // After the refusal the folder keeps its real path; a temporary name here would send later
    // operations to a place that is never made.
    EXPECT_EQ(Working(1, "e"), D("e"));
    EXPECT_EQ(AddFile(1, "e", kReplace, true).code, 2);  // optional: a warning
    // A file used as a folder.
    const InstallerResult below = AddFile(1, "plain\\x.txt");
    EXPECT_EQ(below.code, 3);
    EXPECT_EQ(S(below.message), "<CouldntCreateFolder" + D("plain") +
                                     "> <FileplainAlreadyExists> (ConflictManager::CreateFoldersForPath)");
}

TEST_F(EngineConflictManager, DeletingFilesAndFolders)
{
    ASSERT_TRUE(BuildTree(folder.Path(), "d/a d/s/b k"));
    EXPECT_EQ(manager.DeleteFile(1, P("missing").c_str()).code, 2);
    ASSERT_EQ(AddFile(1, "new").code, 0);
    // One pass cannot both add and delete the same file.
    EXPECT_EQ(manager.DeleteFile(1, P("new").c_str()).code, 3);
    EXPECT_EQ(manager.DeleteFile(1, P("k").c_str()).code, 0);
    EXPECT_EQ(State(1, "k"), fileWillBeRemoved);
    EXPECT_EQ(manager.DeleteFolder(1, P("nothing").c_str()).code, 2);
    EXPECT_EQ(manager.DeleteFolder(1, P("k").c_str()).code, 2);
    // One call marks the folder and everything below it, each object with a record of its own.
    ASSERT_EQ(manager.DeleteFolder(1, P("d").c_str()).code, 0);
    EXPECT_EQ(State(1, "d"), folderWillBeRemoved);
    EXPECT_EQ(State(1, "d\\a"), fileWillBeRemoved);
    EXPECT_EQ(State(1, "d\\s\\b"), fileWillBeRemoved);
    EXPECT_EQ(State(1, "d\\s"), folderWillBeRemoved);
    bool empty = false;
    // Emptiness is judged from the plan: the files are still on disk, but all of them are marked
    // for removal.
    EXPECT_EQ(manager.IsFolderEmptyAfterPass(1, P("d").c_str(), empty).code, 0);
    EXPECT_TRUE(empty);
    // Added again in the same pass: the folder stays, its contents still go.
    EXPECT_EQ(AddFolder(1, "d").code, 0);
    EXPECT_EQ(State(1, "d"), folderIsHere);
    EXPECT_EQ(State(1, "d\\a"), fileWillBeRemoved);
    // A file added in pass 2 makes the folder count as filled from then on, although pass 1
    // emptied it.
    ASSERT_EQ(AddFile(2, "d\\c").code, 0);
    EXPECT_EQ(manager.IsFolderEmptyAfterPass(3, P("d").c_str(), empty).code, 0);
    EXPECT_FALSE(empty);
}

TEST_F(EngineConflictManager, ReplacingAFolder)
{
    ASSERT_TRUE(BuildTree(folder.Path(), "full/a full/s/ void/ busy/"));
    const InstallerResult full = AddFolder(1, "full", kReplace);
    // Replacing gives a warning, and its second part about erased contents appears only if there
    // are contents; the empty folder "void" below gets the first part alone.
    EXPECT_EQ(full.code, 2);
    EXPECT_EQ(S(full.message), "<Folder" + D("full") + "AlreadyExists> <FolderContentsWillBeErased>");
    EXPECT_EQ(State(1, "full\\a"), fileWillBeRemoved);
    EXPECT_EQ(State(1, "full\\s"), folderWillBeRemoved);
    EXPECT_EQ(S(AddFolder(1, "void", kReplace).message), "<Folder" + D("void") + "AlreadyExists>");
    // A file planned inside before the replacement is an error; after it,
    // it simply replaces what was marked for removal.
    ASSERT_EQ(AddFile(1, "busy\\n").code, 0);
    const InstallerResult clash = AddFolder(1, "busy", kReplace);
    EXPECT_EQ(clash.code, 3);
    EXPECT_NE(clash.message.find("(ConflictManager::ResolveConflictsAgainstFolderContents)"), STL::String::npos);
    EXPECT_EQ(AddFile(1, "full\\a").code, 0);
    EXPECT_EQ(State(1, "full\\a"), fileWillBeReplacedByFile);
}

TEST_F(EngineConflictManager, ListingDepthCaseClashAndRecursiveUninstall)
{
    std::string deep = "top";
    // Builds top/l1/l2 and so on down to l14, the deepest tree that is still accepted.
    for (int level = 1; level <= 14; ++level) deep += "/l" + std::to_string(level);
    ASSERT_TRUE(BuildTree(folder.Path(), deep + "/"));
    EXPECT_EQ(manager.DeleteFolder(1, P("top").c_str()).code, 0);  // 14 levels below are listed
    ASSERT_TRUE(BuildTree(folder.Path(), deep + "/l15/"));
    // Drops the records of the first deletion, so that the second one plans afresh from the disk.
    manager.Reset();
    const InstallerResult tooDeep = manager.DeleteFolder(1, P("top").c_str());
    EXPECT_EQ(tooDeep.code, 3);
    EXPECT_NE(tooDeep.message.find("(ConflictManager::FindObjectsRecursive/too deep)"), STL::String::npos);

    // On a case-sensitive disk these are two files, but both would share one key. Planning for one
    // of them would lose the other, so the whole replacement is refused.
    ASSERT_TRUE(BuildTree(folder.Path(), "c/a.txt c/A.txt"));
    const std::string before = DiskManifest(folder.Path());
    const InstallerResult clash = AddFolder(1, "c", kReplace);
    EXPECT_EQ(clash.code, 3);
    EXPECT_EQ(S(clash.message),
              "<ErrorDeletingFolder" + D("c") + "> <ContactTechSupport> (ConflictManager::FindObjectsRecursive/case clash)");
    // Even a refused registration leaves the disk as it was.
    EXPECT_EQ(DiskManifest(folder.Path()), before);

    UninstallInfo recursive(UninstallInfo::kRecursive);
    ASSERT_EQ(AddFolder(1, "A\\B\\C", kOverlay, &recursive).code, 0);
    const ConflictManager::ObjectMap objects = manager.GetObjectsCopy();
    // The record holds the caller's pointer itself and not a copy. Parents that were added only to
    // complete the path get the normal entry, so a recursive uninstall does not spread upwards.
    EXPECT_EQ(objects.at(K("A\\B\\C")).records[1].uninstall, &recursive);
    EXPECT_EQ(objects.at(K("A\\B")).records[1].uninstall, UninstallInfo::Normal());
    EXPECT_EQ(objects.at(K("A")).records[1].uninstall, UninstallInfo::Normal());
}

// ---- links, preparation, rollback -----------------------------------------

TEST_F(EngineConflictManager, LinksAreRemovedAndNeverFollowed)
{
    TempFolder outside;
    outside.Write("x", "keep");
    ASSERT_TRUE(BuildTree(folder.Path(), "old/ rep/a"));
    // Both links lead to a folder outside the tree. Were they followed, deleting or replacing
    // would erase "x" there.
    ASSERT_EQ(symlink(outside.Path().c_str(), D("old/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), D("rep/link").c_str()), 0);
    ASSERT_EQ(manager.DeleteFolder(1, P("old").c_str()).code, 0);
    EXPECT_EQ(State(1, "old\\link"), fileWillBeRemoved);
    EXPECT_EQ(AddFolder(1, "rep", kReplace).code, 2);
    // A link named as a folder to delete is a file to the manager.
    ASSERT_EQ(symlink(outside.Path().c_str(), D("alias").c_str()), 0);
    EXPECT_EQ(manager.DeleteFolder(1, P("alias").c_str()).code, 3);
    ASSERT_TRUE(Prepare());
    ResultList results;
    ASSERT_TRUE(manager.ResolveConflicts(results));
    // The streamed message is evaluated only if the check fails, so results[0] is not read while
    // the list is empty.
    EXPECT_TRUE(results.empty()) << results[0].message;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and could report a link that remains as
    // missing, or the other way round.
    EXPECT_NE(lstat(D("old").c_str(), &st), 0);
    EXPECT_NE(lstat(D("rep/link").c_str(), &st), 0);
    EXPECT_EQ(lstat(D("rep").c_str(), &st), 0);
    EXPECT_EQ(TempFolder::Read(outside.File("x")), "keep");
}

TEST_F(EngineConflictManager, SomethingPlantedAtATemporaryNameIsLeftAlone)
{
    TempFolder outside;
    outside.Write("target", "precious");
    ASSERT_EQ(AddFile(1, "f.txt").code, 0);
    ASSERT_EQ(AddFolder(1, "dir").code, 0);
    ASSERT_EQ(AddFile(1, "dir\\in.txt").code, 0);
    ASSERT_EQ(Working(1, "f.txt"), D("f.txt.temp"));
    ASSERT_EQ(Working(1, "dir"), D("dir.temp"));
    // Planted between the conflict check and the preparation.
    ASSERT_EQ(symlink(outside.File("target").c_str(), D("f.txt.temp").c_str()), 0);
    ASSERT_EQ(mkdir(D("dir.temp").c_str(), 0777), 0);
    ASSERT_TRUE(Prepare());
    EXPECT_NE(Working(1, "f.txt"), D("f.txt.temp"));
    EXPECT_NE(Working(1, "dir"), D("dir.temp"));
    // The folder got a new working name, so the working path of the file in it has to move along
    // with it.
    EXPECT_EQ(Working(1, "dir\\in.txt").rfind(Working(1, "dir") + "/", 0), 0u);
    ResultList results;
    manager.Rollback(results);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(TempFolder::Read(outside.File("target")), "precious");
    // What is left is exactly the two planted objects: the rollback removes what the preparation
    // made, not whatever carries a temporary name.
    EXPECT_EQ(DiskManifest(folder.Path()), "dir.temp/ d 755\nf.txt.temp l 777 -> " + outside.File("target") + "\n");
}

TEST_F(EngineConflictManager, ARollbackAfterTheCommitDeletesNothing)
{
    ASSERT_TRUE(BuildTree(folder.Path(), "old=1"));
    ASSERT_EQ(AddFile(1, "old").code, 0);
    ASSERT_EQ(AddFile(1, "n\\new").code, 0);
    ASSERT_TRUE(Prepare());
    Write(1, "old", "2");
    ResultList results;
    ASSERT_TRUE(manager.ResolveConflicts(results));
    EXPECT_TRUE(manager.IsCommitted());
    const std::string installed = DiskManifest(folder.Path());
    // After the commit the working files have become the installed ones, so a rollback must do
    // nothing at all; otherwise it would remove them.
    manager.Rollback(results);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(DiskManifest(folder.Path()), installed);
    EXPECT_EQ(TempFolder::Read(D("old")), "2");
    manager.Reset();
    // Reset also clears the committed mark, so the manager can be used for another plan.
    EXPECT_FALSE(manager.IsCommitted());
}

TEST_F(EngineConflictManager, OperationsWriteThroughTheHandleThePreparationCreated)
{
    ASSERT_EQ(AddFile(1, "a.txt").code, 0);
    ASSERT_EQ(AddFile(1, "b.txt").code, 0);
    ASSERT_TRUE(Prepare());
    const std::string a = Working(1, "a.txt");
    // The preparation keeps each new file open. Whoever asks first takes over that handle and so
    // writes to the very file that was created, not to something put under its name later.
    EXPECT_EQ(Holders(a), 1);
    EXPECT_EQ(Holders(Working(1, "b.txt")), 1);
    InstallerFile file;
    ASSERT_EQ(manager.OpenWorkingFile(1, P("a.txt").c_str(), file).code, 0);
    EXPECT_EQ(Holders(a), 1);  // taken over, not opened again
    EXPECT_EQ(S(file.GetName()), a);
    EXPECT_EQ(file.Overwrite(3, "new").code, 0);
    EXPECT_EQ(file.Close().code, 0);
    EXPECT_EQ(Holders(a), 0);
    // Taken once; later asks open the working path again.
    ASSERT_EQ(manager.OpenWorkingFile(1, P("a.txt").c_str(), file).code, 0);
    EXPECT_EQ(Holders(a), 1);
    EXPECT_EQ(file.Close().code, 0);
    ResultList results;
    ASSERT_TRUE(manager.ResolveConflicts(results));
    EXPECT_TRUE(results.empty());
    // The commit closed what no operation took.
    EXPECT_EQ(Holders(D("b.txt")), 0);
    EXPECT_EQ(TempFolder::Read(D("a.txt")), "new");
    EXPECT_EQ(TempFolder::Read(D("b.txt")), "");
}

TEST_F(EngineConflictManager, RollbackAndResetCloseTheHeldWorkingFiles)
{
    // The same plan ends once by Rollback and once by Reset; either way no descriptor may stay
    // open, for files of the first pass and of a later one.
    for (const bool reset : {false, true}) {
        ASSERT_EQ(AddFile(1, "f.txt").code, 0);
        ASSERT_EQ(AddFile(2, "g.txt").code, 0);
        ASSERT_TRUE(Prepare());
        const std::string f = Working(1, "f.txt");
        const std::string g = Working(2, "g.txt");
        EXPECT_EQ(Holders(f) + Holders(g), 2) << reset;
        ResultList results;
        if (reset) {
            manager.Reset();
        } else {
            manager.Rollback(results);
            EXPECT_EQ(DiskManifest(folder.Path()), "");
        }
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(Holders(f) + Holders(g), 0) << reset;
        // The next round uses the same manager and the same names, so both the plan and the folder
        // have to be empty again.
        manager.Reset();
        std::filesystem::remove_all(folder.Path());
        std::filesystem::create_directory(folder.Path());
    }
}

// ---- commit ---------------------------------------------------------------

TEST_F(EngineConflictManager, RetryLimitAndAttempts)
{
    // The limit grows by 60 ms per million bytes and is kept between 5000 and 300000 ms: 10
    // million bytes would give 600 and are raised to 5000, 100 million give 6000, and 50 billion
    // would give 3000000 and are cut to 300000.
    EXPECT_EQ(ConflictManager::ComputeRetryLimit(0), 5000u);
    EXPECT_EQ(ConflictManager::ComputeRetryLimit(10000000), 5000u);
    EXPECT_EQ(ConflictManager::ComputeRetryLimit(100000000), 6000u);
    EXPECT_EQ(ConflictManager::ComputeRetryLimit(2000000000), 120000u);
    EXPECT_EQ(ConflictManager::ComputeRetryLimit(5000000000ull), 300000u);
    EXPECT_EQ(ConflictManager::ComputeRetryLimit(50000000000ull), 300000u);

    folder.Write("a", "a");
    Corvalde::Test::FaultScope scope;
    FaultLayer::FailCall(File::kOpMove, 1);
    EXPECT_FALSE(manager.MoveWithRetry(D("a").c_str(), D("b").c_str()));
    // The recorded sleeps take no time, so it is the cap of 50 attempts that ends the loop and not
    // the limit of five seconds.
    EXPECT_EQ(FaultLayer::Count(File::kOpMove), 50u);
    // No sleep follows the last attempt. The waits grow from 100 to 4900 ms, which fits 100 ms
    // times the attempt number.
    ASSERT_EQ(gSleeps.size(), 49u);
    EXPECT_EQ(gSleeps.front(), 100u);
    EXPECT_EQ(gSleeps.back(), 4900u);
    const std::string log = S(GetHtmlInstallLog().GetEntryText());
    EXPECT_NE(log.find("Error moving " + D("a") + " to " + D("b") + ".  Will retry.  (1 attempt(s) in "),
              std::string::npos);
    EXPECT_NE(log.find("Failed to move " + D("a") + " to " + D("b") + ".  (50 attempt(s) in "), std::string::npos);

    // The time limit cuts the attempts short: 5 s on a clock that moves 1 s
    // per reading.
    gSleeps.clear();
    gClockStep = 1000;
    manager.SetRetryHooks(&RecordSleep, &FakeClock);
    FaultLayer::FailCall(File::kOpDelete, 1);
    EXPECT_FALSE(manager.DeleteWithRetry(D("a").c_str()));
    // Six attempts with five sleeps between them, far below the cap of 50, so here the clock ended
    // the loop.
    EXPECT_EQ(FaultLayer::Count(File::kOpDelete), 6u);
    EXPECT_EQ(gSleeps.size(), 5u);
    // Nothing there: no attempt at all.
    EXPECT_FALSE(manager.DeleteWithRetry(D("nothing").c_str()));
    EXPECT_EQ(FaultLayer::Count(File::kOpDelete), 6u);
}

TEST_F(EngineConflictManager, ReplacingMovesAsideThenDeletes)
{
    // The usual name for the object moved aside is already in use by a stranger's file, which must
    // be neither overwritten nor deleted.
    ASSERT_TRUE(BuildTree(folder.Path(), "game.exe=old game.exe.Trash=other"));
    ASSERT_EQ(AddFile(1, "game.exe").code, 0);
    ASSERT_TRUE(Prepare());
    Write(1, "game.exe", "new");
    ResultList results;
    ASSERT_TRUE(manager.ResolveConflicts(results));
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(TempFolder::Read(D("game.exe")), "new");
    EXPECT_EQ(TempFolder::Read(D("game.exe.Trash")), "other");
    EXPECT_EQ(DiskManifest(folder.Path()).find(".temp"), std::string::npos);
    const std::string manifest = DiskManifest(folder.Path());
    // One line for the new file and one for the foreign ".Trash" file; the old program, moved
    // aside under another name, is gone.
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2);
    // Once committed, the working path is the final path.
    EXPECT_EQ(Working(1, "game.exe"), D("game.exe"));
}

TEST_F(EngineConflictManager, ACaseVariantIsReplacedUnderTheScriptsSpelling)
{
    ASSERT_TRUE(BuildTree(folder.Path(), "data/file.txt=old"));
    ASSERT_EQ(manager.AddFileOptional(1, (root + "\\DATA\\FILE.TXT").c_str(), UninstallInfo::Normal(), kReplace, false).code, 0);
    ASSERT_TRUE(Prepare());
    // Through the file layer, which finds "DATA" as "data".
    InstallerFile file;
    // The working path spells the folder "DATA", which a plain stream would not find on a
    // case-sensitive disk, so this test does not use Write.
    ASSERT_EQ(file.Open(manager.GetWorkingPath(1, (root + "\\DATA\\FILE.TXT").c_str()).c_str()).code, 0);
    EXPECT_EQ(file.Overwrite(3, "new").code, 0);
    EXPECT_EQ(file.Close().code, 0);
    ResultList results;
    ASSERT_TRUE(manager.ResolveConflicts(results));
    EXPECT_TRUE(results.empty());
    const std::string manifest = DiskManifest(folder.Path());
    // The existing folder keeps its name on disk, while the replaced file takes the spelling of
    // the registration. Two lines in all mean that no second folder or old file is left.
    EXPECT_EQ(manifest.substr(0, manifest.find('\n')), "data/ d 755");
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2);
    EXPECT_EQ(TempFolder::Read(D("data/FILE.TXT")), "new");
}

TEST_F(EngineConflictManager, AnOptionalObjectWhoseMoveFailsKeepsTheOldFile)
{
    // The first move (aside) fails, then the second (into place).
    for (uint32_t failing : {1u, 2u}) {
        SCOPED_TRACE(failing);
        TempFolder tree;
        const std::string base = S(ToInstallerPath(STL::String(tree.Path().c_str())));
        tree.Write("opt", "old");
        // Each round has its own manager and tree, since a commit cannot be repeated on the same
        // plan.
        ConflictManager local;
        local.SetRetryHooks(&RecordSleep, nullptr);
        ASSERT_EQ(local.AddFileOptional(1, (base + "\\opt").c_str(), UninstallInfo::Normal(), kReplace, true).code, 0);
        // The required file beside it shows that the commit goes on after the optional one has
        // failed.
        ASSERT_EQ(local.AddFileOptional(1, (base + "\\req").c_str(), UninstallInfo::Normal(), kReplace, false).code, 0);
        ResultList results;
        ASSERT_TRUE(local.CreateAllObjects(results));
        const std::string working = S(ToPosixPath(local.GetWorkingPath(1, (base + "\\opt").c_str())));
        std::ofstream(working, std::ios::trunc) << "new";
        Corvalde::Test::FaultScope scope;
        FaultLayer::FailCall(File::kOpMove, failing, 8, "opt");
        EXPECT_TRUE(local.ResolveConflicts(results));
        FaultLayer::Reset();
        EXPECT_TRUE(results.empty()) << results[0].message;
        // If the second move fails, the old file is already aside and must be brought back; if the
        // first fails, it never left.
        EXPECT_EQ(TempFolder::Read(tree.File("opt")), "old");
        // The new content stays under its working name; the commit neither installs nor deletes
        // it.
        EXPECT_EQ(TempFolder::Read(working), "new");
        struct stat st;
        EXPECT_EQ(lstat(tree.File("req").c_str(), &st), 0);
        EXPECT_EQ(DiskManifest(tree.Path()).find("Trash"), std::string::npos);
    }
}

TEST_F(EngineConflictManager, AFailedMoveUndoesTheOthersInReverse)
{
    ASSERT_TRUE(BuildTree(folder.Path(), "a=1 b=2 c=3"));
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(AddFile(1, name).code, 0);
    ASSERT_TRUE(Prepare());
    // Taken after the preparation, because a failed commit goes back to this state, with the
    // working files still there. Removing those is left to Rollback.
    const std::string prepared = DiskManifest(folder.Path());
    Corvalde::Test::FaultScope scope;
    // Objects are handled from the last to the first, two moves for each: c aside, c in, b aside,
    // b in. The fourth move is thus the one from "b.temp" to "b", which the message names.
    FaultLayer::FailCall(File::kOpMove, 4);  // c and b went aside, c came in; b's new one fails
    ResultList results;
    EXPECT_FALSE(manager.ResolveConflicts(results));
    FaultLayer::Reset();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(S(results[0].message), "<CouldntRename" + D("b.temp") + "To" + D("b") +
                                         "> <ContactTechSupport> (ConflictManager::ResolveConflicts/2)");
    EXPECT_EQ(DiskManifest(folder.Path()), prepared);
}

// ---- net changes -----------------------------------------------------------

TEST_F(EngineConflictManager, NetChangesAndTheirListing)
{
    ASSERT_TRUE(BuildTree(folder.Path(), "twice=1 gone/a gone/b f=1 seen"));
    // A marker of its own lets the test see that the uninstall entry given at registration comes
    // out with the created file.
    UninstallInfo skip(UninstallInfo::kSkip);
    ASSERT_EQ(AddFile(1, "new", kReplace, false, &skip).code, 0);
    ASSERT_EQ(AddFile(1, "twice").code, 0);
    ASSERT_EQ(AddFile(2, "twice").code, 0);
    ASSERT_EQ(AddFile(1, "brief").code, 0);
    // Created in pass 1 and deleted in pass 2, so nothing remains of it and no list may name it.
    ASSERT_EQ(manager.DeleteFile(2, P("brief").c_str()).code, 0);
    ASSERT_EQ(manager.DeleteFolder(1, P("gone").c_str()).code, 0);
    ASSERT_EQ(manager.DeleteFile(1, P("f").c_str()).code, 0);
    // The path changes from file to folder, so it belongs in two lists: a removed file and a
    // created folder.
    ASSERT_EQ(AddFolder(1, "f").code, 0);
    // Asking about a file gives it a record, but a record without a change must not appear as a
    // net change.
    EXPECT_EQ(manager.GetObjectTypeAfterPass(1, P("seen").c_str()), 1u);

    ConflictManager::UninstallMap created, createdFolders, touchedFolders;
    ConflictManager::PathSet removedFiles, removedFolders;
    // One map for created and touched files, as callers may pass it.
    manager.CollectNetChanges(1, created, created, removedFiles, createdFolders, touchedFolders, removedFolders);
    std::vector<std::string> files;
    for (const auto& [key, info] : created) files.push_back(S(key));
    // "twice" was written in two passes and still counts once. The map is sorted by path, which
    // fixes the order compared here.
    EXPECT_EQ(files, (std::vector<std::string>{P("new"), P("twice")}));
    EXPECT_EQ(created.at(K("new")), &skip);
    EXPECT_EQ(std::vector<std::string>(removedFiles.begin(), removedFiles.end()),
              (std::vector<std::string>{P("f"), P("gone\\a"), P("gone\\b")}));
    EXPECT_EQ(std::vector<std::string>(removedFolders.begin(), removedFolders.end()), (std::vector<std::string>{P("gone")}));
    EXPECT_EQ(createdFolders.size(), 1u);
    EXPECT_EQ(createdFolders.count(P("f")), 1u);
    EXPECT_TRUE(touchedFolders.empty());

    GetHtmlInstallLog().Clear();
    manager.LogNetChanges();
    const auto posix = [&](const char* name) { return D(name); };
    // The order is created folders, installed files, deleted files, deleted folders, each in path
    // order. The log escapes the angle brackets of the text names.
    EXPECT_EQ(S(GetHtmlInstallLog().GetEntryText()),
              "&lt;InstalledFolder" + posix("f") + "&gt;\r\n&lt;InstalledFile" + posix("new") + "&gt;\r\n&lt;InstalledFile" +
                  posix("twice") + "&gt;\r\n&lt;DeletedFile" + posix("f") + "&gt;\r\n&lt;DeletedFile" + posix("gone/a") +
                  "&gt;\r\n&lt;DeletedFile" + posix("gone/b") + "&gt;\r\n&lt;DeletedFolder" + posix("gone") + "&gt;\r\n");
}

// ---- concurrency -----------------------------------------------------------

TEST_F(EngineConflictManager, WorkingPathsWhileRegistering)
{
    ASSERT_EQ(AddFolder(1, "w").code, 0);
    std::thread worker([&] {
        // Fifty names are asked for again and again, so the worker both adds objects and finds
        // them while the main thread makes the same map grow.
        for (int i = 0; i < 2000; ++i)
            EXPECT_EQ(Working(1, "w\\q" + std::to_string(i % 50)), D("w.temp/q" + std::to_string(i % 50)));
    });
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(AddFile(1, "w\\f" + std::to_string(i)).code, 0);
    worker.join();
    // A registered file gets a temporary name inside the folder's temporary name, whereas the
    // worker's unregistered names get only the folder's.
    EXPECT_EQ(Working(1, "w\\f7"), D("w.temp/f7.temp"));
}

}  // namespace
}  // namespace Corvalde::Installer
