/*
 * Checks the install script text that the section writers produce, and the helpers that fill,
 * escape and filter it. Most section tests open the fixture's LineWriter on a temporary file, call
 * a section, then close the writer and compare or search the contents. Sections hand results on
 * through arguments: the archive section counts what it opens, and disk patching takes records out
 * of the file map and fills the copy maps and queues that the backup rebuild reads. Disk patching
 * therefore has to run before the rebuild.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Engine/ApplicationServices.h"
#include "Patch/BackupRebuildSection.h"
#include "Patch/DiskPatchingSection.h"
#include "Patch/ProgressMessages.h"
#include "Patch/RemovalSections.h"
#include "Patch/ScriptLines.h"
#include "Patch/ScriptSections.h"
#include "PatchPlanTestSupport.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::S;

// Reads in binary mode so that the \r\n endings the tests expect arrive unchanged. A file that
// cannot be opened gives an empty string.
std::string Contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fills slots from 0 in the order given and leaves the rest empty. The position matters: with base
// first, flags[0] and copies[0] in the queue test belong to base.
LocaleTable Table(std::initializer_list<const char*> codes)
{
    LocaleTable table{};
    std::size_t i = 0;
    for (const char* code : codes) table[i++] = MakeLocaleCode(code);
    return table;
}

// The last extension of the last path part decides: d.Trash/x and x.Trash.bak are refused, and so
// is Trash, which has no dot.
TEST(PatchSectionText, TheFilterTakesTemporaryAndTrashInAnyCase)
{
    const std::pair<const char*, bool> cases[] = {
        {"a/x.trash", true},   {"X.TEMPORARY", true}, {"b\\y.Trash", true}, {"Trash", false},
        {"x.tmp", false},      {"d.Trash/x", false},  {"x.Trash.bak", false}, {"", false},
    };
    for (const auto& [path, accepted] : cases) EXPECT_EQ(HasTemporaryOrTrashExtension(path), accepted) << path;
}

TEST(PatchSectionText, FillTakesEachValueWholeAndNothingAsAFormat)
{
    const std::string longValue(5000, 'k');
    // The %s inside the first value stays text instead of taking the 7. %.0s uses up its value,
    // gone, but prints nothing, which leaves two spaces before the 9.
    EXPECT_EQ(S(ScriptLines::Fill("a%sb%u?c%dd<!-- %.0s %u -->%%", "%s{x}", 7u, -3, "gone", 9u)),
              "a%s{x}b7?c-3d<!--  9 -->%");
    EXPECT_EQ(S(ScriptLines::Fill("<%s>", longValue)), "<" + longValue + ">");
    EXPECT_EQ(S(ScriptLines::Fill("%s and %s", "one")), "one and ");
}

TEST(PatchSectionText, ThePublicKeyIsHexadecimalPairsAndEightExponentDigits)
{
    const uint8_t modulus[] = {0x01, 0xAB, 0xFF};
    const uint8_t exponent[] = {0x01, 0x00, 0x01};
    // The three exponent bytes give 010001, and two zeros on the right fill up the eight digits:
    // 01000100.
    EXPECT_EQ(S(MakePublicKeyText(modulus, 3, exponent, 3)), "01abff/01000100/ARCHIVE");
    ScopedPatchPlanState scoped;
    const STL::String builtIn = GetPublicKeyText();
    // 512 modulus digits, a slash, eight exponent digits and the eight characters of /ARCHIVE: 529
    // in all.
    ASSERT_EQ(builtIn.size(), 512u + 1 + 8 + 8);
    EXPECT_EQ(S(builtIn).substr(512), "/01000100/ARCHIVE");
    // A key set in the state replaces the built-in one, until the scope puts the former state
    // back.
    scoped.state().publicKey = "set/by/test";
    EXPECT_EQ(S(GetPublicKeyText()), "set/by/test");
}

// Holds one writer and the path it writes to. A test may call Open again once Written has closed
// the file, as the queue test does for its second section.
class PatchSections : public Testing::PatchPlanTest {
protected:
    // Opens the writer on a new file of the test's folder.
    void Open(const std::string& name = "s.txt")
    {
        path_ = Temp(name);
        // ASSERT leaves only this helper, so after a failed Create the calling test still runs on,
        // with a writer that has no file.
        ASSERT_FALSE(IsFailure(writer_.Create(path_.c_str())));
    }
    // Closes before it reads, since lines may still be waiting in the writer's buffer.
    std::string Written()
    {
        EXPECT_FALSE(IsFailure(writer_.Close()));
        return Contents(path_);
    }

    LineWriter writer_;
    fs::path path_;
};

// The fixture's writer has no file until Open. A section must then report the error and buffer
// nothing, otherwise its lines could end up in a file opened later.
TEST_F(PatchSections, WithoutAFileEveryLineFailsAndNothingCollects)
{
    PatchSettings settings;
    settings.launcher = "Game.app";
    DiskPatchNoteList notes;
    int32_t open = 0;
    const InstallerResult results[] = {
        PatchList::WritePostPatchSection(writer_, settings),
        PatchList::WritePatchArchivesSection(writer_, {}, open),
        PatchList::WritePatchNotesSection(writer_, "\\x\\", notes),
        PatchList::WriteHardDiskRemovalSection(writer_, settings, "\\x\\"),
    };
    for (const InstallerResult& result : results) EXPECT_EQ(result.code, kResultError) << S(result.message);
    EXPECT_EQ(writer_.GetBufferedSize(), 0u);
    EXPECT_EQ(PatchList::WriteClosingSection(writer_, 2).code, kResultError);
}

TEST_F(PatchSections, AnEmptyArchiveListWritesTheHeadingOnly)
{
    Open();
    int32_t open = 0;
    EXPECT_EQ(PatchList::WritePatchArchivesSection(writer_, {}, open).code, 0);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(Written(), "\r\n"
                         "  <!-- ======================================================================== -->\r\n"
                         "  <!-- Patching -->\r\n"
                         "  <!-- ======================================================================== -->\r\n"
                         "  <!-- Open patch archives -->\r\n");
}

// A component view opens its whole bundle: the lists name its patch files
// with the view folder in front.
TEST_F(PatchSections, AViewOpensItsWholeArchive)
{
    Archive(Temp(), "a&b/bundle.qpk", {{"Comp\\patch.lst", "x"}});
    // The partial archive lies beside the bundle and is not passed in. The section finds it by
    // itself, which is why one view gives a count of 2.
    Archive(Temp(), "a&b/vt2-partial-1.QPK", {{"p.txt", "1"}});
    const std::string parentPath = Temp("a&b/bundle.qpk").string();
    ArchiveHandle parent = nullptr;
    ArchiveHandle view = nullptr;
    ASSERT_TRUE(QFileOpenArchive(parentPath.c_str(), 0, 0, &parent));
    ASSERT_TRUE(QFileOpenArchiveView(parent, "Comp", 0, &view));
    Open();
    int32_t open = 0;
    EXPECT_EQ(PatchList::WritePatchArchivesSection(writer_, {view}, open).code, 0);
    EXPECT_EQ(open, 2);
    QFileCloseArchive(view);
    QFileCloseArchive(parent);
    std::string escaped = Temp("a&b").string();
    escaped.replace(escaped.find('&'), 1, "&amp;");
    std::string partial = escaped + "/vt2-partial-1.QPK";
    // The partial's path is written with backslashes while the bundle's path keeps its slashes, so
    // just one of the two expected paths is converted.
    for (char& c : partial)
        if (c == '/') c = '\\';
    const std::string text = Written();
    // One search text spans both lines, so it also proves that the partial comes directly before
    // the bundle.
    EXPECT_NE(text.find("  <archive origin=\"root\" channel=\"1\" path=\"" + partial +
                        "\" signature=\"{PublicKey}\">\r\n  <archive origin=\"root\" channel=\"1\" path=\"" + escaped +
                        "/bundle.qpk\" signature=\"{PublicKey}\">\r\n"),
              std::string::npos)
        << text;
}

TEST_F(PatchSections, ClosingAndPostPatchWithoutAnythingOpen)
{
    Open();
    PatchSettings settings;
    EXPECT_EQ(PatchList::WritePostPatchSection(writer_, settings).code, 0);
    // With -1 as the count no archive is closed, and the section writes just the end of the
    // install element.
    EXPECT_EQ(PatchList::WriteClosingSection(writer_, -1).code, 0);
    // The writer has not been closed by the test here, so the closing section itself must have
    // brought the whole text to the file.
    EXPECT_EQ(Contents(path_), "\r\n"
                               "   <!-- ======================================================================== -->\r\n"
                               "   <!-- Post-patch actions -->\r\n"
                               "   <!-- ======================================================================== -->\r\n"
                               "\r\n"
                               "</install>\r\n");
}

TEST_F(PatchSections, TheSetupMakesItsScriptInThePrivateFolder)
{
    const STL::String folder = GetTempDataFolder();
    ASSERT_FALSE(folder.empty());
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string script = S(folder) + kPatchScriptName;
    const fs::path target = Temp("elsewhere.txt");
    Version::Testing::WriteFile(target, "keep\n");
    // A link already sits where the script will go. The setup has to replace it, because writing
    // through it would overwrite the text in the other file.
    fs::create_symlink(target, script);

    PatchSettings settings;
    settings.patchVersion = "1.0 <b>";
    // No Open comes before this call: the setup section creates the writer's file itself.
    EXPECT_EQ(PatchList::WriteSetupSection(writer_, settings).code, 0);
    EXPECT_FALSE(IsFailure(writer_.Close()));
    EXPECT_FALSE(fs::is_symlink(script));
    EXPECT_EQ(Contents(target), "keep\n");
    EXPECT_NE(Contents(script).find("  <log message=\"1.0 &lt;b&gt;\" />\r\n"), std::string::npos);
    DeleteTempDataFolder();
}

TEST_F(PatchSections, ProgressMessagesComeOncePerExtension)
{
    STL::String last = ScriptLines::kNoExtension;
    STL::String message;
    EXPECT_TRUE(PatchList::MakeProgressMessage(true, "patch", last, "Test/Backup.QPK", message));
    EXPECT_EQ(S(message), "Moving patches into Backup.QPK");
    EXPECT_EQ(S(last), "patch");
    message.clear();
    // The comparison with the last extension ignores case, so PATCH repeats patch: nothing is
    // announced and the message is left alone.
    EXPECT_FALSE(PatchList::MakeProgressMessage(true, "PATCH", last, "Test/Backup.QPK", message));
    EXPECT_TRUE(message.empty());
    // An extension without a meaning of its own takes the unknown one.
    EXPECT_TRUE(PatchList::MakeProgressMessage(true, "xyz", last, "a/b.QPK", message));
    EXPECT_EQ(S(last), "xyz");
    EXPECT_EQ(S(message), "Moving files into b.QPK");
    // The message goes into an attribute: whatever the texts hold is escaped.
    EXPECT_TRUE(PatchList::MakeProgressMessage(false, "", last, "a/b.QPK", message));
    EXPECT_EQ(S(message).find('<'), std::string::npos) << S(message);
}

TEST_F(PatchSections, DeleteNamesStayInsideTheFolder)
{
    const fs::path root = Temp("product");
    const fs::path outside = Temp("outside");
    fs::create_directories(root / "Good" / "sub");
    fs::create_directories(root / "Old.app");
    fs::create_directories(outside);
    Version::Testing::WriteFile(root / "file.txt", "x");
    // Links are refused wherever they lead: Maps leaves the folder and alias.txt points back
    // inside it, yet both fail, as does Good/link/x, which only passes through a link.
    fs::create_directory_symlink(outside, root / "Maps");
    fs::create_directory_symlink(outside, root / "Good" / "link");
    fs::create_symlink(root / "file.txt", root / "alias.txt");
    const std::string folder = root.string() + "/";
    // A name need not exist: Gone passes. Good/../file.txt passes too, because it resolves to a
    // place within the folder. An empty name, a root or drive path and a name in braces are
    // refused.
    const std::pair<const char*, bool> cases[] = {
        {"..\\..\\x", false}, {"/etc", false},        {"C:\\Windows", false},   {"Maps", false},
        {"Maps/x", false},    {"Good/link/x", false}, {"alias.txt", false},     {"{Symbols}", false},
        {"", false},          {"Good", true},         {"Old.app", true},        {"file.txt", true},
        {"Gone", true},       {"Good/sub", true},     {"Good/../file.txt", true}, {"file.txt/x", true},
    };
    for (const auto& [name, confined] : cases)
        EXPECT_EQ(IsConfinedDeleteName(folder, STL::String(name)), confined) << name;
}

TEST_F(PatchSections, ALeftOverFileShowsTheLowWordOfItsSize)
{
    const fs::path root = Temp("left");
    fs::create_directories(root);
    {
        // resize_file needs an existing file. The temporary stream closes this one at the end of
        // the statement, before the size is changed.
        std::ofstream(root / "big.Trash").put('x');
    }
    std::error_code error;
    // The low 32 bits of 2^32 + 5 are 5, the number expected in the script. Where the file system
    // supports holes, the 4 GB take up no real space.
    fs::resize_file(root / "big.Trash", (uint64_t(1) << 32) + 5, error);
    if (error) GTEST_SKIP() << "no sparse file of 4 GB here";
    Open();
    EXPECT_EQ(PatchList::WriteLeftoverCleanupSection(writer_, ToInstallerPath(STL::String(root.c_str())), {}).code, 0);
    const std::string text = Written();
    EXPECT_NE(text.find("big.Trash\" /><!--  5 -->\r\n"), std::string::npos) << text;
}

// One hard-disk record of a long name: its line is written whole.
TEST_F(PatchSections, ALongKeyIsNeverCut)
{
    const std::string key = "Support/" + std::string(3000, 'k') + ".dat";
    PatchFileMap files;
    PatchFileRecord record("base");
    record.patchFile = "Patches/long.patch";
    record.hardDisk = 1;
    record.size = 1024;
    files.emplace(STL::String(key.c_str()), record);
    HardDiskFileMap hardDisk;
    DiskPatchNoteList notes;
    BackupCopyMaps copies;
    PendingRepackQueue first, second, third;
    PatchSettings settings;
    Open();
    const InstallerResult result = PatchList::WriteDiskPatchingSection(
        writer_, "\\t\\", Table({"base"}), "\\i\\", {}, files, hardDisk, notes, copies, first, second, third, settings);
    EXPECT_EQ(result.code, 0);
    const std::string text = Written();
    EXPECT_NE(text.find("input0=\"\\i\\" + key + "\" input1=\"Patches/long.patch\" to=\"\\t\\" + key +
                        "\" size=\"1024?\" /></repack_into>\r\n"),
              std::string::npos);
    EXPECT_TRUE(files.empty());
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(S(third[0].line), "     <repack type=\"patch\" input0=\"\\i\\" + key +
                                    "\" input1=\"Patches/long.patch\" to=\"" + key + "\" size=\"1024?\" />");
}

// What the disk section leaves for the rebuild, and what the rebuild makes
// of it, on a plan of base and enUS records.
TEST_F(PatchSections, TheQueuesCarryWhatTheBackupRebuildWrites)
{
    PatchPlanState& state = State();
    state.backupContents["base"] = {{"A/kept.bin", 7}, {"A/p.dat", 5}, {"A/alt.dat", 6}};
    PatchFileMap files;
    // Starts from a record with hardDisk set and size 3 and lets the caller change it, so the
    // calls below show just what is special about a case.
    const auto add = [&](const char* key, const char* code, auto&& change) {
        PatchFileRecord record(code);
        record.patchFile = STL::String("P/") + key;
        record.hardDisk = 1;
        record.size = 3;
        change(record);
        files.emplace(STL::String(key), record);
    };
    add("A/p.dat", "base", [](PatchFileRecord&) {});
    add("A/alt.dat", "base", [](PatchFileRecord& r) { r.alternativeTarget = "A/other.dat"; });
    add("A/disk.dat", "base", [](PatchFileRecord& r) { r.noBackup = 1; });
    add("A/e.txt", "enUS", [](PatchFileRecord& r) { r.optional = 1; });
    add("A/de.txt", "deDE", [](PatchFileRecord&) {});
    HardDiskFileMap hardDisk;
    for (const char* key : {"A/kept.bin", "A/p.dat", "A/alt.dat"})
        hardDisk.emplace(STL::String(key), HardDiskFileEntry{1, MakeLocaleCode("base"), 9});
    BackupFlags flags{};
    // Slot 0 is base, so base is flagged and enUS in slot 1 is not. Base's backup lines end up in
    // the first queue, the enUS line in the third.
    flags[0] = 1;
    DiskPatchNoteList notes;
    BackupCopyMaps copies;
    PendingRepackQueue first, second, third;
    PatchSettings settings;
    const LocaleTable table = Table({"base", "enUS"});
    Open("d.txt");
    EXPECT_EQ(PatchList::WriteDiskPatchingSection(writer_, "\\t\\", table, "\\i\\", flags, files, hardDisk, notes,
                                                  copies, first, second, third, settings)
                  .code,
              0);
    const std::string disk = Written();
    // deDE is in no slot: the copy-patch block opens and closes around nothing.
    EXPECT_NE(disk.find("\t  <repack_into type=\"file\" conflict=\"replace\">\r\n\t  </repack_into>\r\n"),
              std::string::npos);
    ASSERT_EQ(files.size(), 1u);
    // No slot has deDE, so its record stays in the map, while the other four have been taken out.
    EXPECT_EQ(S(files.begin()->first), "A/de.txt");
    EXPECT_TRUE(notes.empty());
    // p.dat left the copy map; the alternative target kept alt.dat's entry.
    std::vector<std::string> kept;
    for (const auto& [key, line] : copies[0]) kept.push_back(S(key));
    // The order is part of the check: kept.bin comes before alt.dat, although the alphabet would
    // put alt.dat first.
    EXPECT_EQ(kept, (std::vector<std::string>{"A/kept.bin", "A/alt.dat"}));
    ASSERT_EQ(first.size(), 2u);
    // alt.dat has size 6 in the backup contents, 3 in its record and 9 in the disk map, and the
    // line takes the 9. e.txt has no disk entry, so its line below shows the record's 3.
    EXPECT_EQ(S(first[0].line), "      <repack type=\"patch\" input0=\"A/alt.dat\" input1=\"P/A/alt.dat\" "
                                "to=\"A/other.dat\" size=\"9?\" />");
    EXPECT_TRUE(second.empty());
    ASSERT_EQ(third.size(), 1u);  // e.txt; disk.dat takes no backup
    // The optional field puts this line inside a nonfatal element.
    EXPECT_EQ(S(third[0].line), "     <nonfatal><repack type=\"patch\" input0=\"\\i\\A/e.txt\" input1=\"P/A/e.txt\" "
                                "to=\"A/e.txt\" size=\"3?\" /></nonfatal>");
    // The code travels with the queued line, so the rebuild can tell which slot the line belongs
    // to.
    EXPECT_EQ(S(third[0].code), "enUS");

    Open("b.txt");
    EXPECT_EQ(PatchList::WriteBackupRebuildSection(writer_, table, "\\i\\", settings, flags, copies, first, second,
                                                   third)
                  .code,
              0);
    const std::string rebuild = Written();
    // Only base's lines: the enUS line of the third queue is not the slot's.
    EXPECT_EQ(rebuild.find("A/e.txt"), std::string::npos);
    EXPECT_NE(rebuild.find("     <archive origin=\"root\" channel=\"0\" path=\"\\i\\Mods/Core.VT2Mod/Backup.QPK\">\r\n"),
              std::string::npos);
    // The rebuild works on Backup.QPK; base's own archive must not appear.
    EXPECT_EQ(rebuild.find("Base.QPK"), std::string::npos);
}

}  // namespace
}  // namespace Corvalde::Installer
