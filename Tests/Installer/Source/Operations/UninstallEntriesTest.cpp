/*
 * Checks how paths and their UninstallInfo become uninstall_file and uninstall_folder lines, and
 * how two maps of them are written to a file. The first tests call the line builders directly and
 * compare text; the last one sends maps through a LineWriter and reads the file back. The maps
 * hold pointers to the infos, so the infos must outlive the write.
 */
#include "Operations/UninstallEntries.h"

#include <string>

#include <gtest/gtest.h>

#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::TempFolder;

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

UninstallInfo Info(uint32_t type, const char* message = "")
{
    UninstallInfo info(type);
    info.optionMessage = message;
    return info;
}

// Paths change to forward slashes and are escaped for XML, but braces and percent signs pass
// through unexpanded. A path containing ".lnk" makes a file entry optional; a folder entry with
// such a path stays plain.
TEST(OperationsUninstallEntries, LinesCarryTheTypeTextAndMarkShortcutsOptional)
{
    const UninstallInfo normal = Info(UninstallInfo::kNormal);
    const UninstallInfo defer = Info(UninstallInfo::kDefer);
    const UninstallInfo recursive = Info(UninstallInfo::kRecursive);
    const UninstallInfo asking = Info(UninstallInfo::kRecursive, "Keep \"saves\"?");
    struct Case {
        bool file;
        const char* path;
        const UninstallInfo* info;
        const char* line;
    };
    // The double space before "/>" or "optional" is part of the expected text: it remains where a
    // normal entry has no type to print. A null info gives the same line as a normal one.
    const Case kCases[] = {
        {true, "\\t\\a.txt", &normal, "<uninstall_file path=\"/t/a.txt\"  />"},
        {true, "\\t\\a.txt", nullptr, "<uninstall_file path=\"/t/a.txt\"  />"},
        {true, "\\t\\Game.lnk", &normal, "<uninstall_file path=\"/t/Game.lnk\"  optional=\"1\" />"},
        {true, "\\t\\x.lnk\\in.dat", &defer, "<uninstall_file path=\"/t/x.lnk/in.dat\" type=\"defer\" optional=\"1\" />"},
        // The test is a case-sensitive substring test.
        {true, "\\t\\Game.LNK", &normal, "<uninstall_file path=\"/t/Game.LNK\"  />"},
        {true, "\\t\\Uninstall.xml", &defer, "<uninstall_file path=\"/t/Uninstall.xml\" type=\"defer\" />"},
        {true, "\\t\\A&B <\"c\">.txt", &normal,
         "<uninstall_file path=\"/t/A&amp;B &lt;&quot;c&quot;&gt;.txt\"  />"},
        {true, "\\t\\{Key} 100%s", &normal, "<uninstall_file path=\"/t/{Key} 100%s\"  />"},
        {false, "\\t\\Saves", &recursive, "<uninstall_folder path=\"/t/Saves\" type=\"recursive\" />"},
        {false, "\\t\\Saves", &asking,
         "<uninstall_folder path=\"/t/Saves\" type=\"recursive\" option_message=\"Keep &quot;saves&quot;?\" />"},
        {false, "\\t\\Links.lnk", &normal, "<uninstall_folder path=\"/t/Links.lnk\"  />"},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.path);
        const STL::String path(item.path);
        EXPECT_EQ(S(item.file ? BuildUninstallFileLine(path, item.info) : BuildUninstallFolderLine(path, item.info)),
                  item.line);
    }
}

TEST(OperationsUninstallEntries, LongEscapedPathsAreNeverCut)
{
    // Five times a legal path's length once escaped.
    const std::string name(1000, '&');
    std::string escaped;
    // One "&" becomes the five characters of its entity, so 1000 of them grow to 5000.
    for (int i = 0; i < 1000; ++i) escaped += "&amp;";
    const std::string line = S(BuildUninstallFolderLine(STL::String(("\\t\\" + name).c_str()), nullptr));
    EXPECT_EQ(line, "<uninstall_folder path=\"/t/" + escaped + "\"  />");
}

TEST(OperationsUninstallEntries, FilesThenFoldersInMapOrderWithoutSkippedOnes)
{
    UninstallInfo normal = Info(UninstallInfo::kNormal);
    UninstallInfo skip = Info(UninstallInfo::kSkip);
    UninstallInfo recursive = Info(UninstallInfo::kRecursive);
    ConflictManager::UninstallMap files;
    // Filled out of order on purpose. The output is sorted ignoring case: A.txt before b.txt, and
    // data before Saves, which a plain byte order would reverse.
    files.emplace("\\t\\b.txt", &normal);
    files.emplace("\\t\\A.txt", &normal);
    files.emplace("\\t\\cache.bin", &skip);
    ConflictManager::UninstallMap folders;
    folders.emplace("\\t\\Saves", &recursive);
    folders.emplace("\\t\\Cache", &skip);
    folders.emplace("\\t\\data", &normal);

    TempFolder folder;
    const std::string out = folder.File("out.xml");
    LineWriter writer;
    ASSERT_EQ(writer.Create(out.c_str()).code, 0);
    EXPECT_EQ(WriteUninstallEntries(writer, files, folders).code, 0);
    // The file is read back after Close, when the writer has finished with it.
    ASSERT_EQ(writer.Close().code, 0);
    EXPECT_EQ(TempFolder::Read(out),
              "<uninstall_file path=\"/t/A.txt\"  />\r\n"
              "<uninstall_file path=\"/t/b.txt\"  />\r\n"
              "<uninstall_folder path=\"/t/data\"  />\r\n"
              "<uninstall_folder path=\"/t/Saves\" type=\"recursive\" />\r\n");

    // Empty maps write nothing.
    LineWriter empty;
    // Opens the same path again, so the empty result also shows that Create discards the earlier
    // content.
    ASSERT_EQ(empty.Create(out.c_str()).code, 0);
    EXPECT_EQ(WriteUninstallEntries(empty, {}, {}).code, 0);
    ASSERT_EQ(empty.Close().code, 0);
    EXPECT_EQ(TempFolder::Read(out), "");
}

}  // namespace
}  // namespace Corvalde::Installer
