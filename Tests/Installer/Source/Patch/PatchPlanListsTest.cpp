/*
 * Feeds small list texts to the patch-list parsers and checks the records, sets and result codes
 * that come out. Parsing patch.lst fills a PatchFileMap; the hard disk, optional, revert and
 * expansion lists then mark or remove records already in that map, so the tests parse patch.lst
 * text first. The delete list fills a set of its own. One fixture test goes through a real archive
 * instead of memory, to check the order in which the lists are read and what remains after a
 * failure. The last tests cover the part filter and the lookups over finished maps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/QPKArchive.h"
#include "Patch/ListFiles.h"
#include "Patch/PlanLookups.h"
#include "PatchPlanTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::ArchiveContents;
using Testing::S;

// Returns the keys in the map's own order with duplicates kept, so comparing the result checks
// sorting as well as content.
std::vector<std::string> Keys(const PatchFileMap& files)
{
    std::vector<std::string> keys;
    for (const auto& entry : files) keys.push_back(S(entry.first));
    return keys;
}

// The view text is put unchanged before each patch file name, so it must bring its own trailing
// separator. The closing 4 is the archive index that a parsed record reports in listArchive.
InstallerResult ParsePatchLst(const std::string& text, PatchFileMap& files, const char* view = "")
{
    return PatchList::ParsePatchLstText(reinterpret_cast<const uint8_t*>(text.data()),
                                        static_cast<uint32_t>(text.size()), view, files, 4);
}

// The pointer borrows from text, so the string must outlive the parse call that reads it.
const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }
uint32_t Size(const std::string& text) { return static_cast<uint32_t>(text.size()); }

TEST(PatchPlanRecord, KeysSortByExtensionThenWholeKeyIgnoringCaseAndEqualKeysKeepTheirOrder)
{
    PatchFileMap files;
    for (const char* key : {"b.txt", "a.dat", "c.txt", "B.TXT", "noext", "dir.x/file", "Z.Dat"}) {
        PatchFileRecord record("base");
        record.target = key;  // tells the equal keys apart
        files.emplace(key, record);
    }
    // The dot in "dir.x/file" belongs to a folder, so that key counts as having no extension and
    // sorts with "noext", before the dat and txt groups. "b.txt" and "B.TXT" compare equal and
    // stay in the order they were inserted.
    EXPECT_EQ(Keys(files),
              (std::vector<std::string>{"dir.x/file", "noext", "a.dat", "Z.Dat", "b.txt", "B.TXT", "c.txt"}));
}

TEST(PatchPlanRecord, ThePlainRecordTakesItsFolderOnlyAfterASeparator)
{
    struct Case {
        const char* code;
        const char* sub;
    };
    // The code is the first four characters. What follows becomes the folder only after a slash or
    // backslash, and is stored with a closing backslash: "enUS/Sub" gives "Sub\". After a colon,
    // as in "base:Folder", the folder stays empty.
    for (const Case& c : {Case{"base", ""}, Case{"enUS\\Mods\\Foo", "Mods\\Foo\\"}, Case{"enUS/Sub", "Sub\\"},
                          Case{"base:Folder", ""}}) {
        const PatchFileRecord record(c.code);
        EXPECT_EQ(S(record.subFolder), c.sub) << c.code;
        EXPECT_EQ(std::string(record.code.data()), std::string(c.code).substr(0, 4));
        // With flags of 0 or 1, a sum of 2 means that both are set. A record parsed from an
        // ordinary patch line has neither.
        EXPECT_EQ(record.placed + record.deleted, 2);
        // No list has supplied this record yet; -1 cannot be confused with archive index 0.
        EXPECT_EQ(record.listArchive, -1);
        EXPECT_EQ(record.archive, 0u);
    }
}

TEST(PatchPlanLists, NamesFromAListMustStayInsideTheirFolder)
{
    struct Case {
        const char* name;
        bool contained;
    };
    // What counts is whether the path ever climbs above its start, not whether it contains "..":
    // "a\..\b" comes back to the start and passes, while "a\..\..\x" goes one level higher and is
    // refused. Absolute names, drive letters and a brace of either kind are refused too.
    for (const Case& c : {Case{"Data\\a.txt", true}, Case{"a/./b/../c", true}, Case{"a\\..\\b", true},
                          Case{"..\\..\\etc\\x", false}, Case{"a\\..\\..\\x", false}, Case{"\\abs\\y", false},
                          Case{"/abs", false}, Case{"C:\\z", false}, Case{"Data\\{Symbols}.txt", false},
                          Case{"x}", false}, Case{"", false}, Case{"..", false}}) {
        EXPECT_EQ(IsContainedListName(STL::String(c.name), false), c.contained) << c.name;
    }
    // The second argument decides whether an empty name is accepted; the same empty name is
    // refused above with false.
    EXPECT_TRUE(IsContainedListName(STL::String(), true));
}

TEST(PatchPlanLists, EveryPatchLstLineFormGivesItsKeyTargetCodeAndFolder)
{
    PatchFileMap files;
    // The text mixes CRLF, LF and a lone CR, which all end a line. The line "x" is skipped without
    // an error, so six lines give five records.
    const InstallerResult result = ParsePatchLst("Data\\a.txt;Patches\\a.txt.patch;enUS\\Sub;\r\n"
                                                 "Data\\n.dat;Patches\\n.patch;base nobackup\n"
                                                 "Data\\f.txt;Patches\\f.patch;base:Folder;Alt\\f.txt\r"
                                                 "D:Old\\x.bin;base\n"
                                                 "x\n"
                                                 "Settings\\RunOnce.cfg;Patches\\r.patch;base\n",
                                                 files, "Bundle\\");
    EXPECT_EQ(result.code, 0) << S(result.message);
    ASSERT_EQ(files.size(), 5u);
    // The key is the code's folder followed by the target, with forward slashes: "enUS\Sub" and
    // "Data\a.txt" become "Sub/Data/a.txt". The target itself stays without the folder, and
    // subFolder keeps backslashes.
    const auto& a = files.find("Sub/Data/a.txt")->second;
    EXPECT_EQ(S(a.target), "Data/a.txt");
    EXPECT_EQ(S(a.subFolder), "Sub\\");
    EXPECT_EQ(std::string(a.code.data()), "enUS");
    EXPECT_EQ(S(a.patchFile), "Bundle\\Patches/a.txt.patch");
    EXPECT_EQ(a.listArchive, 4);
    EXPECT_EQ(a.placed + a.deleted, 0);
    const auto& n = files.find("Data/n.dat")->second;
    EXPECT_EQ(n.noBackup, 1);
    EXPECT_EQ(std::string(n.code.data()), "base");
    // A folder after a colon goes into the key but not into subFolder, so the key alone shows it.
    // The alternative target keeps its backslashes.
    const auto& f = files.find("Folder/Data/f.txt")->second;
    EXPECT_EQ(S(f.subFolder), "");
    EXPECT_EQ(S(f.alternativeTarget), "Alt\\f.txt");
    // A "D:" line has no patch file; it gives a record with both flags set, like one built from a
    // code alone.
    const auto& x = files.find("Old/x.bin")->second;
    EXPECT_EQ(x.placed + x.deleted, 2);
    // This line has no option word such as "nobackup"; the flag comes from the target's name.
    EXPECT_EQ(files.find("Settings/RunOnce.cfg")->second.runOnce, 1);
}

TEST(PatchPlanLists, HostileLinesAreDroppedAndTheFirstOneIsNamed)
{
    PatchFileMap files;
    // Every field that names a path is checked, not just the target: the lines also try the folder
    // after the code, the patch file, the alternative target and a "D:" name. A refused line sets
    // code 2 but does not stop the parse, so the good last line is still stored.
    const InstallerResult result = ParsePatchLst("..\\..\\etc\\x;P\\x;base\n"
                                                 "\\abs\\y;P\\y;base\n"
                                                 "C:\\z;P\\z;base\n"
                                                 "Data\\{Symbols}.txt;P\\s;base\n"
                                                 "Data\\up.txt;P\\up;base\\..\\..\\up\n"
                                                 "Data\\p.txt;..\\..\\outside.patch;base\n"
                                                 "Data\\t.txt;P\\t;base;..\\t3\n"
                                                 "D:..\\gone;base\n"
                                                 "Data\\good.txt;P\\good;base\n",
                                                 files);
    EXPECT_EQ(result.code, 2);
    EXPECT_NE(S(result.message).find("\"..\\..\\etc\\x\", which leaves the product folder"), std::string::npos)
        << S(result.message);
    EXPECT_EQ(Keys(files), std::vector<std::string>{"Data/good.txt"});

    // The message names only the first refused line, so the wording for a symbol needs a parse of
    // its own.
    PatchFileMap braces;
    const InstallerResult symbol = ParsePatchLst("Data\\{Symbols}.txt;P\\s;base\n", braces);
    EXPECT_NE(S(symbol.message).find("which holds a symbol"), std::string::npos) << S(symbol.message);
}

TEST(PatchPlanLists, HdFilesMarksOnlyTheExactCodeAndEveryRecordOfTheKey)
{
    PatchFileMap files;
    // The three Tool.exe records share one key and differ in code: two have "base" and one has
    // "Base". Names match without regard to case, but the code must match exactly, so the third
    // record is left unmarked.
    ParsePatchLst("Support\\Tool.exe;P\\t;base\nSupport\\Tool.exe;P\\t2;base\nSupport\\Tool.exe;P\\t3;Base\n"
                  "Uninstall.exe;P\\u;base\n",
                  files);
    HardDiskFileMap hardDisk;
    UninstallerFileSet uninstaller;
    const std::string hd = "Support\\Tool.exe;base\nuninstall.exe;base\n";
    EXPECT_EQ(PatchList::ParseHdFilesText(Bytes(hd), Size(hd), files, hardDisk, uninstaller).code, 0);
    const std::string optional = "Support\\Tool.exe\nUninstall.exe\n";
    PatchList::ParseOptionalText(Bytes(optional), Size(optional), files);
    // Packs three flags into decimal digits: 110 is hard disk and optional, 111 is uninstaller as
    // well. The "Base" record gives 0, so it misses the optional mark too, although the optional
    // line names no code.
    std::vector<int> marks;
    for (const auto& [key, record] : files)
        marks.push_back(record.hardDisk * 100 + record.optional * 10 + record.uninstaller);
    // All four keys end in "exe": the three Tool.exe records come first.
    EXPECT_EQ(marks, (std::vector<int>{110, 110, 0, 111}));
    // Two lines give two entries, although three records were marked.
    EXPECT_EQ(hardDisk.size(), 2u);
    EXPECT_EQ(uninstaller.size(), 2u);
    EXPECT_EQ(std::string(hardDisk.find("SUPPORT/tool.exe")->second.code.data()), "base");
}

TEST(PatchPlanLists, RevertLinesFindTheRecordUnderTheCodeFolder)
{
    PatchFileMap files;
    ParsePatchLst("Data\\x.dat;P\\x;enUS\\Mods\\Foo\nData\\x.dat;P\\y;enUS\nData\\x.dat;P\\z;base\n", files);
    // The folder after the code is joined to the name to form the key, so the first line reaches
    // "Mods/Foo/Data/x.dat" and leaves both "Data/x.dat" records alone. Here the code matches in
    // any case, ENUS for enUS. A line that finds no record is no error.
    const std::string revert = "Data\\x.dat;ENUS\\Mods\\Foo\nData\\missing.dat;enUS\n";
    EXPECT_EQ(PatchList::ParseRevertText(Bytes(revert), Size(revert), files).code, 0);
    for (const auto& [key, record] : files)
        EXPECT_EQ(record.revert, S(key) == "Mods/Foo/Data/x.dat" ? 1 : 0) << S(key);
}

TEST(PatchPlanLists, ExpansionAndDeleteListsTakeWholeLines)
{
    PatchFileMap files;
    ParsePatchLst("Data\\a.txt;P\\a;base\nData\\b.txt;P\\b;base\n", files);
    const std::string only = "data\\A.txt\n";
    // A name in this list removes its record from the plan instead of marking it, and matches in
    // any case.
    PatchList::ParseExpansionOnlyText(Bytes(only), Size(only), "expansion3only.lst", files);
    EXPECT_EQ(Keys(files), std::vector<std::string>{"Data/b.txt"});
    DeleteSet names;
    const std::string deletes = "Data\\a.txt\nDATA\\A.TXT\nx\n..\\up\n";
    EXPECT_EQ(PatchList::ParseDeleteText(Bytes(deletes), Size(deletes), names).code, 2);
    EXPECT_EQ(names.size(), 1u);
    // A folder entry is judged by the name after "F:".
    const std::string folders = "F:Maps\nF:..\\up\nF:\n";
    EXPECT_EQ(PatchList::ParseDeleteText(Bytes(folders), Size(folders), names).code, 2);
    EXPECT_EQ(names.count("F:Maps"), 1u);
    EXPECT_EQ(names.size(), 2u);
}

// Takes the temporary folder and archive writer from the shared fixture, because
// ReadPatchListFiles works on an open archive handle.
class PatchPlanListArchives : public Testing::PatchPlanTest {};

TEST_F(PatchPlanListArchives, TheReadersNeedEveryListAndRefuseAnEmptySlot)
{
    const ArchiveContents lists = {{"patch.lst", "Data\\a.txt;Patches\\a.patch;base\r\n"},
                                   {"Patches\\a.patch", "0123456789"},
                                   {"revert.lst", ""},
                                   {"hdfiles.lst", ""},
                                   {"optional.lst", ""},
                                   {"expansion3only.lst", "Data\\a.txt\r\n"}};
    Archive(Temp(), "lists.qpk", lists);
    QPKArchive archive;
    ASSERT_FALSE(IsFailure(archive.Open((Temp() / "lists.qpk").c_str(), 0, 0)));
    struct Case {
        int32_t campaigns;
        int32_t code;
        std::size_t records;
    };
    // Three campaigns read no expansion list; two read the third; none need
    // all three, and the first missing one ends the reading.
    for (const Case& c : {Case{3, 0, 1}, Case{2, 0, 0}, Case{0, 3, 1}}) {
        PatchFileMap files;
        HardDiskFileMap hardDisk;
        UninstallerFileSet uninstaller;
        const InstallerResult result =
            PatchList::ReadPatchListFiles(c.campaigns, files, hardDisk, uninstaller, archive.GetHandle(), 0);
        EXPECT_EQ(result.code, c.code) << c.campaigns << " " << S(result.message);
        EXPECT_EQ(files.size(), c.records) << c.campaigns;
        if (c.records == 1) {
            // The size is the length of the stored patch "0123456789". It is already set in the
            // failing case, so it does not depend on the expansion lists.
            EXPECT_EQ(files.begin()->second.size, 10u);
        }
    }
    PatchFileMap files;
    HardDiskFileMap hardDisk;
    UninstallerFileSet uninstaller;
    // The handle is null; the slot number serves to name the slot in the message.
    const InstallerResult empty = PatchList::ReadPatchListFiles(3, files, hardDisk, uninstaller, nullptr, 7);
    EXPECT_EQ(empty.code, 3);
    EXPECT_EQ(S(empty.message), "No patch archive in slot 7. (ReadPatchListFiles)");
}

TEST(PatchPlanLookups, TheArchiveFilterOfEachPart)
{
    struct Case {
        ArchiveFilter filter;
        const char* part;
        bool passes;
    };
    // An empty part passes with both flags off or both on. "base" needs both off, "nxlk" needs
    // onlineService on and localesOnly off, and a locale such as "enUS" passes under localesOnly
    // but not under onlineService alone.
    for (const Case& c : {Case{{false, false}, "", true}, Case{{true, true}, "", true},
                          Case{{false, false}, "base", true}, Case{{true, false}, "base", false},
                          Case{{false, true}, "base", false}, Case{{false, true}, "nxlk", true},
                          Case{{true, true}, "nxlk", false}, Case{{false, false}, "nxlk", false},
                          Case{{true, false}, "enUS", true}, Case{{false, true}, "enUS", false}}) {
        EXPECT_EQ(PatchList::PartMatchesFilter(c.filter, c.part), c.passes)
            << c.part << " " << c.filter.localesOnly << c.filter.onlineService;
    }
}

TEST(PatchPlanLookups, FindersMatchCodesAsTheirCallersNeed)
{
    HardDiskFileMap hardDisk;
    hardDisk.emplace("Support/Tool.exe", HardDiskFileEntry{0, MakeLocaleCode("deDE"), 0});
    hardDisk.emplace("Support/Tool.exe", HardDiskFileEntry{0, MakeLocaleCode("BASE"), 7});
    // No entry has the code enUS, so the search falls back to the base entry, written BASE here.
    // The size 7 tells it from the deDE entry inserted first.
    const auto found = PatchList::FindEntryForPart(hardDisk, STL::String("support\\tool.EXE"), "enUS");
    ASSERT_NE(found, hardDisk.end());
    EXPECT_EQ(found->second.backupSize, 7u);
    EXPECT_EQ(PatchList::FindEntryForPart(hardDisk, STL::String("Support/Tool.exe"), "dede")->second.code[0], 'd');

    PatchFileMap files;
    PatchFileRecord disk("enUS");
    disk.hardDisk = 1;
    files.emplace("a.txt", disk);
    // A record marked as a hard disk file does not count as active, so the locale is found only
    // once the unmarked b.txt joins it. This check compares the code with case.
    EXPECT_FALSE(PatchList::HasActiveEntryForLocale(files, "enUS"));
    files.emplace("b.txt", PatchFileRecord("enUS"));
    EXPECT_TRUE(PatchList::HasActiveEntryForLocale(files, "enUS"));
    EXPECT_FALSE(PatchList::HasActiveEntryForLocale(files, "ENUS"));
    // Only the first four characters of the part count, in any case, so "ENUS-more" finds the enUS
    // record.
    EXPECT_NE(PatchList::FindPlanEntry(files, STL::String("B.TXT"), "ENUS-more"), files.end());
    EXPECT_EQ(PatchList::FindPlanEntry(files, STL::String("b.txt"), "deDE"), files.end());
}

}  // namespace
}  // namespace Corvalde::Installer
