/*
 * Exercises archive opening, name enumeration, file reads and symbol file loading against small
 * archives built on disk for each test. The fixture writes one archive of three entries into a
 * temporary folder, and the tests open it through a QPKArchive and pass its raw handle on to the
 * enumerator and file classes. Results come back as a code with a message: 0 is success, and the
 * failures provoked here give 3. The symbol file test builds a second archive and fills shared
 * global definitions, which it clears before and after use.
 */
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerData.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKEnumerator.h"
#include "Engine/QPKFile.h"
#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"
#include "Quarry/QFile.h"
#include "TempFolder.h"
#include "TestArchive.h"

namespace Corvalde::Installer {
namespace {

using Testing::BuildTestArchive;
using Testing::TempFolder;

// Copies by length, so embedded NUL bytes survive into the string that the checks compare.
std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }
bool Mentions(const InstallerResult& result, const char* text) { return S(result.message).find(text) != std::string::npos; }

class EngineQPK : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = folder.File("a.qpk");
        // The entries cover a nested path, a file of no bytes and a name at the root. A failed
        // assertion in SetUp keeps the test body from running without its archive.
        ASSERT_TRUE(BuildTestArchive(path, {{"InstallCD\\Notes\\Notes.html", "<html>notes</html>"},
                                            {"Data\\empty.bin", ""},
                                            {"readme.txt", "hello"}}));
    }

    TempFolder folder;
    std::string path;
};

TEST_F(EngineQPK, ASecondOpenFailsAndKeepsTheFirstArchive)
{
    QPKArchive archive;
    ASSERT_EQ(archive.Open(path.c_str(), 1000, 0).code, 0);
    Quarry::Archive* first = archive.GetHandle();
    // An object that already holds an archive refuses another open. Comparing the handles shows
    // that the refusal did not replace the first one, and the message names Open although the call
    // was OpenFromFile.
    const InstallerResult again = archive.OpenFromFile(path.c_str(), 1000, 0);
    EXPECT_EQ(again.code, 3);
    EXPECT_TRUE(Mentions(again, "(QPKArchive::Open)"));
    EXPECT_EQ(archive.GetHandle(), first);
    EXPECT_EQ(archive.Close().code, 0);
    EXPECT_FALSE(archive.IsOpen());
    EXPECT_EQ(archive.Close().code, 0);  // nothing held
}

TEST_F(EngineQPK, DamagedOrMissingArchivesFailToOpen)
{
    const std::string whole = TempFolder::Read(path);
    // Keeps at most the first 300 bytes, so the damaged case begins like a real archive, while the
    // other path names a file that was not written.
    const std::string cut = folder.Write("bad.qpk", whole.substr(0, 300));
    for (const std::string& target : {cut, folder.File("missing.qpk")}) {
        QPKArchive archive;
        const InstallerResult result = archive.OpenFromFile(target.c_str(), 1000, 0);
        EXPECT_EQ(result.code, 3) << target;
        EXPECT_TRUE(Mentions(result, "(QPKArchive::Open)")) << S(result.message);
        EXPECT_FALSE(archive.IsOpen());
    }
    // A failed open must leave the damaged file's bytes as they were.
    EXPECT_EQ(TempFolder::Read(cut), whole.substr(0, 300));
}

TEST_F(EngineQPK, NextYieldsEveryNameThenAnEmptyOne)
{
    QPKArchive archive;
    ASSERT_EQ(archive.OpenFromFile(path.c_str(), 1000, 0).code, 0);
    QPKEnumerator enumerator;
    ASSERT_EQ(enumerator.Open(archive.handle, "", 0x3).code, 0);
    // A second Open on a running enumerator gives code 3. The loop below then shows that the first
    // enumeration still yields every name.
    const InstallerResult twice = enumerator.Open(archive.handle, "", 0x3);
    EXPECT_EQ(twice.code, 3);
    EXPECT_TRUE(Mentions(twice, "(QPKEnumerator::Open)"));
    std::set<std::string> names;
    STL::String name;
    // The end is an empty name with code 0, not an error. Three entries need four calls, so the
    // limit of 10 only stops an enumerator that does not end.
    for (int i = 0; i < 10; ++i) {
        const InstallerResult result = enumerator.Next(name);
        ASSERT_EQ(result.code, 0) << S(result.message);
        if (name.empty()) break;
        names.insert(S(name));
    }
    EXPECT_TRUE(name.empty());
    // Comparing sets leaves the order of the names free.
    EXPECT_EQ(names, (std::set<std::string>{"InstallCD\\Notes\\Notes.html", "Data\\empty.bin", "readme.txt"}));
}

TEST_F(EngineQPK, FilesOpenInOneArchiveOrInAny)
{
    QPKArchive archive;
    ASSERT_EQ(archive.OpenFromFile(path.c_str(), 1000, 0).code, 0);
    QPKFile file;
    ASSERT_EQ(file.Open("readme.txt", archive.handle).code, 0);
    EXPECT_EQ(S(file.GetArchiveName()), path);
    uint32_t size = 0;
    EXPECT_EQ(file.GetSize(size).code, 0);
    EXPECT_EQ(size, 5u);
    // Holds exactly the five bytes of "hello" without a terminator, so the string below is built
    // with an explicit length.
    char bytes[5];
    EXPECT_EQ(file.Read(5, bytes).code, 0);
    EXPECT_EQ(std::string(bytes, 5), "hello");
    EXPECT_EQ(file.Read(1, bytes).code, 3);  // past the end
    file.Close();
    // With no file open the CRC reads as 0, which the nonzero value after the next open is set
    // against.
    EXPECT_EQ(file.GetFileCRC(), 0u);

    ASSERT_EQ(file.OpenInAnyArchive("readme.txt").code, 0);
    // A file opened without an archive handle cannot name its archive and reports a placeholder,
    // but it still knows its own name.
    EXPECT_EQ(S(file.GetArchiveName()), "<unknown>");
    EXPECT_EQ(S(file.GetName()), "readme.txt");
    EXPECT_NE(file.GetFileCRC(), 0u);

    const InstallerResult missing = file.Open("absent.txt", archive.handle);
    EXPECT_EQ(missing.code, 3);
    EXPECT_TRUE(Mentions(missing, "(QPKFile::OpenFromArchive)")) << S(missing.message);
    EXPECT_TRUE(file.IsOpen());  // the earlier file stays

    // Locating records the handle of the archive that holds the name and opens nothing. A miss
    // gives code 3 with an empty message, so the code alone tells the two apart.
    QPKFile locator;
    EXPECT_EQ(locator.LocateInArchive("readme.txt", ContentDigest{}, archive.handle).code, 0);
    EXPECT_EQ(locator.archive, archive.handle);
    EXPECT_FALSE(locator.IsOpen());
    const InstallerResult miss = locator.LocateInArchive("absent.txt", ContentDigest{}, archive.handle);
    EXPECT_EQ(miss.code, 3);
    EXPECT_TRUE(miss.message.empty());
}

TEST_F(EngineQPK, ADetachedFileOutlivesItsArchive)
{
    QPKArchive archive;
    ASSERT_EQ(archive.OpenFromFile(path.c_str(), 1000, 0).code, 0);
    QFileHandle* handle = nullptr;
    // A detached handle does not depend on the archive staying open: Close succeeds first, and the
    // read after it still returns all five bytes.
    ASSERT_EQ(QPKFile::OpenFromArchiveDetached("readme.txt", ContentDigest{}, archive.handle, 0, &handle).code, 0);
    ASSERT_EQ(archive.Close().code, 0);
    QPKFile file;
    file.handle = handle;
    char bytes[5];
    EXPECT_EQ(file.Read(5, bytes).code, 0);
    EXPECT_EQ(std::string(bytes, 5), "hello");
}

TEST_F(EngineQPK, WholeFileReads)
{
    QPKArchive archive;
    ASSERT_EQ(archive.OpenFromFile(path.c_str(), 1000, 0).code, 0);
    Util::Buffer<0, uint8_t> buffer;
    InstallerResult result = QPKFile::ReadWholeFile("InstallCD\\Notes\\Notes.html", archive.handle, buffer);
    ASSERT_EQ(result.code, 0) << S(result.message);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data), buffer.size), "<html>notes</html>");
    // An empty file succeeds with size 0, so a caller must use the code, not the size, to tell it
    // from a missing one.
    EXPECT_EQ(QPKFile::ReadWholeFileAnyArchive("Data\\empty.bin", buffer).code, 0);
    EXPECT_EQ(buffer.size, 0u);
    // Fills the buffer with five bytes first, so that size 0 after the failing read shows that a
    // failure empties it.
    ASSERT_EQ(QPKFile::ReadWholeFile("readme.txt", archive.handle, buffer).code, 0);
    result = QPKFile::ReadWholeFile("absent", archive.handle, buffer);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(buffer.size, 0u);
}

TEST_F(EngineQPK, SymbolFilesLoadFromArchivesAndInstallerData)
{
    // The entity shows whether XML text is decoded: key k1 must expand to "one &".
    const std::string doc = "<localization>\nk1 one &amp;\n</localization>\n";
    const std::string data = folder.File("data.qpk");
    // The same document lies in the locale folder, the Global folder and the product folder, which
    // the lookup covers, and at the archive root, which it does not.
    ASSERT_TRUE(BuildTestArchive(data, {{"InstallCD\\Prod\\enUS\\Unpack\\loc.xml", doc},
                                        {"InstallCD\\Prod\\Global\\Unpack\\glob.xml", doc},
                                        {"InstallCD\\Prod\\top.xml", doc},
                                        {"plain.xml", doc}}));
    QPKArchive archive;
    ASSERT_EQ(archive.OpenFromFile(data.c_str(), 1000, 0).code, 0);
    SymbolTable& defs = Global::InstallerProductDefs();
    defs.Clear();
    // The two definitions supply folder names for the lookup: "Prod" and "enUS" lead to
    // InstallCD\Prod\enUS\Unpack\loc.xml.
    defs.Set("ProductCode", "Prod");
    defs.Set("LocCode", "enUS");
    EXPECT_EQ(S(FindInstallerDataInArchive(archive.handle, "loc.xml")), "InstallCD\\Prod\\enUS\\Unpack\\loc.xml");
    EXPECT_EQ(S(FindInstallerDataInArchive(archive.handle, "glob.xml")), "InstallCD\\Prod\\Global\\Unpack\\glob.xml");
    EXPECT_EQ(S(FindInstallerDataInArchive(archive.handle, "top.xml")), "InstallCD\\Prod\\top.xml");
    EXPECT_EQ(S(FindInstallerDataInArchive(archive.handle, "plain.xml")), "");

    for (const char* name : {"loc.xml", "glob.xml", "top.xml"}) {
        // A fresh table for each name keeps k1 from being left over from the file before.
        SymbolTable table;
        SymbolTableParser parser(table, "localization", true);
        const InstallerResult result = parser.LoadXMLFromInstallerData(archive.handle, name, 0);
        EXPECT_EQ(result.code, 0) << name << ": " << S(result.message);
        EXPECT_EQ(S(table.Expand("{k1}")), "one &") << name;
    }
    {
        SymbolTable table;
        SymbolTableParser parser(table, "localization", true);
        // This call takes the exact name within the archive, so it loads the root file that the
        // installer data lookup does not find.
        EXPECT_EQ(parser.LoadXMLFromArchive(archive.handle, "plain.xml").code, 0);
        EXPECT_EQ(S(table.Expand("{k1}")), "one &");
    }
    {
        SymbolTable table;
        SymbolTableParser parser(table, "localization", true);
        // A last argument of 1 makes a missing file a silent success, while 0 makes it an error
        // that names the file.
        const InstallerResult optional = parser.LoadXMLFromInstallerData(archive.handle, "none.xml", 1);
        EXPECT_EQ(optional.code, 0);
        EXPECT_TRUE(optional.message.empty());
        const InstallerResult required = parser.LoadXMLFromInstallerData(archive.handle, "none.xml", 0);
        EXPECT_EQ(required.code, 3);
        EXPECT_TRUE(Mentions(required, "none.xml")) << S(required.message);
    }
    // The same archive now yields nothing for loc.xml, which shows that the lookup follows the
    // current definitions rather than an earlier answer.
    defs.Clear();
    defs.Set("ProductCode", "Other");
    EXPECT_EQ(S(FindInstallerDataInArchive(archive.handle, "loc.xml")), "");
    defs.Clear();
}

}  // namespace
}  // namespace Corvalde::Installer
