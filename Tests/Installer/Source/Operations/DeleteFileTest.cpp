/*
 * Tests how DeleteFile reads its attributes, answers each phase and plans removals through the
 * conflict manager. Attribute tests look at the made object alone, while the later ones run
 * ConflictCheck against a small tree on disk and read the planned state back. Planning and removal
 * are separate steps: ConflictCheck only records what will go, and files leave the disk when the
 * fixture's Commit runs. The conflict manager, installer state and symbols are shared by the whole
 * process, so a case that checks several plans has to reset the manager between them.
 */
#include "Operations/DeleteFile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileOperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::BuildTree;
using Testing::DiskManifest;
using Testing::Make;
using Testing::S;

// Every test gets its own tree. The base constructor has already set the target path to this
// folder and the pass to 1, so relative paths in the tests resolve inside it.
class OperationsDeleteFile : public Testing::FileOperationsTest {
protected:
    void SetUp() override
    {
        // An entry with a trailing slash makes an empty folder, and text after "=" becomes the
        // file's content. The tree offers one case of each kind: a lone file, a nested folder, an
        // empty folder, a folder with one file, and a file reachable only through the source path.
        ASSERT_TRUE(BuildTree(folder.Path(), "old.txt=x gone/b.txt=b gone/in/c.txt empty/ full/keep.txt=k src/s.txt"));
    }
    // A state record of the pass, -1 when the path is unknown.
    int32_t State(const std::string& relative)
    {
        // Works on a copy of the manager's map, so reading a state cannot change the plan. Keys
        // are full installer paths with backslashes, which is why the relative path goes through
        // Key.
        const ConflictManager::ObjectMap objects = GetConflictManager().GetObjectsCopy();
        const auto found = objects.find(STL::String(Key(relative).c_str()));
        // Index 1 below is the record of pass 1, the pass set by the base fixture. An object with
        // one record or none has nothing for that pass and counts as unknown.
        if (found == objects.end() || found->second.records.size() <= 1) return -1;
        return found->second.records[1].state;
    }
};

TEST_F(OperationsDeleteFile, TypeKeywordsMatchExactlyAndAreNotExpanded)
{
    // With this symbol set, an expanding parser would turn "{Kind}" into the valid keyword
    // "folder". The expected error therefore proves that the text is compared raw.
    Global::Symbols().Set("Kind", "folder");
    struct Case {
        std::initializer_list<const char*> pairs;
        int32_t code;
        int32_t type;
        const char* message;
    };
    // A rejected keyword leaves the type as it was: "folder" followed by "Folder" fails with code
    // 3 but still holds kFolder, while a lone bad value leaves the default kFile. With two valid
    // values the later one wins.
    const Case kCases[] = {
        {{}, 0, DeleteFile::kFile, ""},
        {{"type", "folder"}, 0, DeleteFile::kFolder, ""},
        {{"type", "recursive_folder"}, 0, DeleteFile::kRecursiveFolder, ""},
        {{"type", "folder", "type", "file"}, 0, DeleteFile::kFile, ""},
        {{"type", "folder", "type", "Folder"}, 3, DeleteFile::kFolder,
         "Unrecognized delete type \"Folder\". (DeleteFile::SetType)"},
        {{"type", "{Kind}"}, 3, DeleteFile::kFile, "Unrecognized delete type \"{Kind}\". (DeleteFile::SetType)"},
        {{"type", ""}, 3, DeleteFile::kFile, "Unrecognized delete type \"\". (DeleteFile::SetType)"},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(item.pairs.begin(), item.pairs.end())));
        InstallerResult result;
        auto made = Make<DeleteFile>(result, item.pairs);
        // An object is expected even when parsing fails with code 3, and the type check below
        // dereferences it.
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message), item.message);
        EXPECT_EQ(made->type, item.type);
    }
}

TEST_F(OperationsDeleteFile, OtherAttributesAreExpanded)
{
    Global::Symbols().Set("Name", "old.txt");
    Global::Symbols().Set("One", "1");
    InstallerResult result;
    // "{One}" becomes "1" before it is read as a flag, so optional ends up true. A warning text
    // presets a result with the warning code, which ConflictCheck returns later when the deletion
    // can be planned.
    auto made = Make<DeleteFile>(result, {"path", "a\\{Name}", "warning", "Mind {Name}", "optional", "{One}",
                                          "__use_source_path__", "2"});
    EXPECT_EQ(result.code, kResultSuccess);
    EXPECT_EQ(S(made->path), "a\\old.txt");
    EXPECT_EQ(made->presetResult.code, kResultWarning);
    EXPECT_EQ(S(made->presetResult.message), "Mind old.txt");
    EXPECT_TRUE(made->optional);
    EXPECT_TRUE(made->useSourcePath);

    made = Make<DeleteFile>(result, {});
    EXPECT_EQ(made->presetResult.code, kResultSuccess);
    EXPECT_FALSE(made->optional);
    EXPECT_FALSE(made->useSourcePath);
    // Flags are off for "0" and also for "x1", which does not start with a digit; the "2" above
    // counted as on.
    made = Make<DeleteFile>(result, {"optional", "x1", "__use_source_path__", "0"});
    EXPECT_FALSE(made->optional);
    EXPECT_FALSE(made->useSourcePath);
}

TEST_F(OperationsDeleteFile, PhaseSlots)
{
    InstallerResult result;
    auto made = Make<DeleteFile>(result, {});
    // The default type is a file, and a file deletion without a path has nothing to name, so
    // validation refuses it.
    const InstallerResult invalid = made->Validate();
    EXPECT_EQ(invalid.code, kResultError);
    EXPECT_EQ(S(invalid.message), "Path not specified. Call support. (DeleteFile::Validate)");
    // An empty path on a folder type names the base folder itself.
    for (const char* type : {"folder", "recursive_folder"}) {
        made = Make<DeleteFile>(result, {"type", type});
        EXPECT_EQ(made->Validate().code, kResultSuccess) << type;
    }
    made = Make<DeleteFile>(result, {"path", "old.txt"});
    EXPECT_EQ(made->Validate().code, kResultSuccess);
    EXPECT_EQ(made->CalculateDiskSpaceAndInstallDuration().code, kResultSuccess);
    // A deletion carries a fixed weight although it needs no bytes on disk, so the two values are
    // checked apart.
    EXPECT_EQ(made->weight, 1024.0f);
    EXPECT_EQ(made->byteCount, 0u);
    EXPECT_EQ(made->Preflight().code, kResultSuccess);
    EXPECT_EQ(made->Preload().code, kResultSuccess);
    EXPECT_EQ(made->Execute().code, kResultSuccess);
    EXPECT_EQ(made->Postflight().code, kResultSuccess);
    EXPECT_EQ(made->GetJobSyncFlags(), 2u);
    // Execute deletes nothing itself.
    EXPECT_NE(DiskManifest(folder.Path()).find("old.txt f"), std::string::npos);
}

TEST_F(OperationsDeleteFile, ConflictCheckRegistersByTypeAndOptionalShortCuts)
{
    // The text holds the temporary folder's path and has to be built at run time. The table below
    // keeps only the pointer from c_str(), so this string must stay alive and unchanged until the
    // loop ends.
    const std::string notEmpty = "Error deleting folder " + S(ToPosixPath(STL::String(Key("full").c_str()))) +
                                 ". Call support. (DeleteFile::ConflictCheck/not empty)";
    struct Case {
        std::initializer_list<const char*> pairs;
        int32_t code;
        const char* message;  // null: not compared
        const char* path;     // whose state is checked
        int32_t state;
    };
    // Optional turns a failed or pointless deletion into plain success and also drops the warning
    // text, as the "nothing.txt" row with "W" shows. It never forces a removal: "full" keeps its
    // file, and "gone" named as a file stays a folder. A preset warning does not hide an error
    // either, since "full" with "W" still returns 3.
    const Case kCases[] = {
        {{"path", "old.txt"}, 0, "", "old.txt", fileWillBeRemoved},
        {{"path", "OLD.TXT"}, 0, "", "old.txt", fileWillBeRemoved},
        {{"path", "old.txt", "warning", "Careful"}, 2, "Careful", "old.txt", fileWillBeRemoved},
        // Something already gone warns, and the run goes on.
        {{"path", "nothing.txt"}, 2, nullptr, "nothing.txt", nothingIsHere},
        {{"path", "nothing.txt", "optional", "1", "warning", "W"}, 0, "", "nothing.txt", nothingIsHere},
        {{"path", "gone", "optional", "1"}, 0, "", "gone", folderIsHere},
        {{"path", "gone"}, 3, nullptr, "gone", folderIsHere},
        {{"path", "empty", "type", "folder"}, 0, "", "empty", folderWillBeRemoved},
        {{"path", "full", "type", "folder"}, 3, notEmpty.c_str(), "full\\keep.txt", fileIsHere},
        {{"path", "full", "type", "folder", "warning", "W"}, 3, notEmpty.c_str(), "full\\keep.txt", fileIsHere},
        {{"path", "full", "type", "folder", "optional", "1"}, 0, "", "full\\keep.txt", fileIsHere},
        {{"path", "missing", "type", "folder", "optional", "1"}, 0, "", "missing", nothingIsHere},
        {{"path", "gone", "type", "recursive_folder"}, 0, "", "gone\\in\\c.txt", fileWillBeRemoved},
        {{"path", "missing", "type", "recursive_folder"}, 2, nullptr, "missing", nothingIsHere},
        {{"path", "missing", "type", "recursive_folder", "optional", "1"}, 0, "", "missing", nothingIsHere},
        {{"path", "old.txt", "type", "recursive_folder", "optional", "1"}, 0, "", "old.txt", fileIsHere},
        {{"path", "old.txt", "type", "recursive_folder"}, 3, nullptr, "old.txt", fileIsHere},
        {{"path", "s.txt", "__use_source_path__", "1"}, 0, "", "src\\s.txt", fileWillBeRemoved},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(item.pairs.begin(), item.pairs.end())));
        // Without this reset a plan would carry over: the first row marks old.txt for removal, and
        // the later rows that expect fileIsHere for it would fail.
        GetConflictManager().Reset();
        // Used by the last row, where "s.txt" has to resolve to "src\s.txt" instead of the target
        // folder.
        GetInstallerState().sourcePath = STL::String(Key("src\\").c_str());
        InstallerResult result;
        auto made = Make<DeleteFile>(result, item.pairs);
        ASSERT_EQ(result.code, kResultSuccess);
        const InstallerResult checked = made->ConflictCheck();
        EXPECT_EQ(checked.code, item.code) << S(checked.message);
        if (item.message != nullptr) {
            EXPECT_EQ(S(checked.message), item.message);
        }
        const int32_t state = State(item.path);
        // A path the manager has never recorded gives -1, which counts here as nothing being
        // there. The rows thus do not depend on whether a missing path gets a record.
        EXPECT_EQ(state < 0 ? nothingIsHere : state, item.state);
    }
}

TEST_F(OperationsDeleteFile, AFolderEmptiedInThePassGoesAndTheTreeIsRemovedOnCommit)
{
    InstallerResult result;
    auto keep = Make<DeleteFile>(result, {"path", "full\\keep.txt"});
    auto full = Make<DeleteFile>(result, {"path", "full", "type", "folder"});
    auto gone = Make<DeleteFile>(result, {"path", "gone", "type", "recursive_folder"});
    // The order matters. The folder's check passes only because keep.txt is already planned for
    // removal in the same pass; checked first, "full" would be refused as not empty, as in the
    // table above.
    EXPECT_EQ(keep->ConflictCheck().code, kResultSuccess);
    EXPECT_EQ(full->ConflictCheck().code, kResultSuccess);
    EXPECT_EQ(gone->ConflictCheck().code, kResultSuccess);
    // The plan already shows the folder as gone, although nothing has been committed yet.
    EXPECT_EQ(TypeAfter("full"), 0u);
    Commit();
    // Searching for the bare name also covers everything below the folder, such as
    // "full/keep.txt".
    EXPECT_EQ(DiskManifest(folder.Path()).find("full"), std::string::npos);
    EXPECT_EQ(DiskManifest(folder.Path()).find("gone"), std::string::npos);
    EXPECT_NE(DiskManifest(folder.Path()).find("old.txt"), std::string::npos);
}

TEST_F(OperationsDeleteFile, AnEmptyFolderPathNamesTheBaseFolderAndOutsideAPassIsRefused)
{
    InstallerResult result;
    // With no path the key is the target path itself, trailing separator included, and the message
    // shows it that way. The base folder holds the whole test tree, so it is refused as not empty.
    auto root = Make<DeleteFile>(result, {"type", "folder"});
    const InstallerResult checked = root->ConflictCheck();
    EXPECT_EQ(checked.code, kResultError);
    EXPECT_EQ(S(checked.message), "Error deleting folder " + S(ToPosixPath(STL::String((Root() + "\\").c_str()))) +
                                      ". Call support. (DeleteFile::ConflictCheck/not empty)");

    GetConflictManager().Reset();
    // The file exists and could be deleted in pass 1, so the error comes from the pass number
    // alone.
    GetInstallerState().passNumber = 0;
    auto outside = Make<DeleteFile>(result, {"path", "old.txt"});
    EXPECT_EQ(outside->ConflictCheck().code, kResultError);
}

}  // namespace
}  // namespace Corvalde::Installer
