/*
 * Checks the HTML install log: where it is stored, how runs add up in one file, and which existing
 * files are kept. The log is built from template pieces, a header, the parts of an entry and a
 * footer, and the tests assemble their expected bytes from the same pieces. A run loads the
 * templates and the old document, appends lines, writes and clears. The fixture sets the product
 * names the log uses and resets them afterwards.
 */
#include "App/InstallLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "App/InstallerDataFiles.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::TempFolder;

// Copies by size, so a null byte inside the text would not cut the comparison short.
std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

class AppInstallLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        Global::InstallerProductData().Set("LogFileName", "Sample Log");
        Global::InstallerProductData().Set("DisplayProductName", "Sample");
        DataFiles::ResetForTesting();
    }
    void TearDown() override
    {
        DataFiles::ResetForTesting();
        Global::InstallerProductData().Reset();
        GetInstallerState().installFolder.clear();
    }
    // One installation: load, one line, write, clear.
    std::string Run(HtmlInstallLog& log, const std::string& path, const char* line)
    {
        LoadInstallLogTemplatesFor(log, path.c_str());
        log.AppendLine(line);
        EXPECT_EQ(log.Write(path.c_str()).code, 0);
        // The same log object serves several runs, and without this the next run would still hold
        // this run's line.
        log.Clear();
        return TempFolder::Read(path);
    }
    std::string Entry(HtmlInstallLog& log, const char* line)
    {
        // The title is the DisplayProductName set in SetUp, and an appended line ends with a
        // carriage return and a line feed.
        return S(log.GetPiece(HtmlInstallLog::kEntryStart)) + "Sample" +
               S(log.GetPiece(HtmlInstallLog::kTitleToContent)) + line + "\r\n" +
               S(log.GetPiece(HtmlInstallLog::kContentToEnd));
    }
    TempFolder folder_;
};

TEST_F(AppInstallLog, ThePathNeedsALogFileName)
{
    GetInstallerState().installFolder = "\\games\\Sample";
    HtmlInstallLog log;
    // The folder is stored with backslashes and the log path is returned with slashes, with
    // ".html" added to the log file name.
    EXPECT_EQ(S(GetInstallLogPathFor(log)), "/games/Sample/Sample Log.html");
    Global::InstallerProductData().Reset();
    EXPECT_EQ(S(GetInstallLogPathFor(log)), "");
}

TEST_F(AppInstallLog, NewestEntryFirstAndOlderEntriesKeptByteForByte)
{
    HtmlInstallLog log;
    const std::string path = folder_.File("log.html");
    const std::string first = Run(log, path, "first");
    const std::string header = S(log.GetPiece(HtmlInstallLog::kHeader));
    const std::string footer = S(log.GetPiece(HtmlInstallLog::kFooter));
    EXPECT_EQ(first, header + Entry(log, "first") + footer);
    const std::string second = Run(log, path, "second");
    // The new entry goes right behind the header, and header and footer appear once however many
    // runs there are.
    EXPECT_EQ(second, header + Entry(log, "second") + Entry(log, "first") + footer);
    // Writing must leave no file with ".temp" in its name behind.
    for (const auto& entry : fs::directory_iterator(folder_.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".temp"), std::string::npos);
}

TEST_F(AppInstallLog, LogsThatDoNotFitAreReplaced)
{
    HtmlInstallLog log;
    LoadInstallLogTemplatesFor(log, nullptr);
    const std::string header = S(log.GetPiece(HtmlInstallLog::kHeader));
    const std::string footer = S(log.GetPiece(HtmlInstallLog::kFooter));
    std::size_t pieces = 0;
    // A document of exactly this size is the second case below, and it is replaced.
    for (int i = 0; i < HtmlInstallLog::kPieceCount; ++i) pieces += log.GetPiece(HtmlInstallLog::Piece(i)).size();
    const std::string framed = header + "<h2>An older run</h2>\r\n<pre>\r\nInstalled file a\r\n</pre>\r\n" + footer;
    // The filler makes up the difference to the wanted size, so header and footer are intact in
    // the size cases. 0x40000 bytes is the first size refused at the upper end, and one byte less
    // is kept. In the header case six characters replace six, so the length stays the same. The
    // footer case loses its last two bytes.
    const struct {
        const char* what;
        std::string text;
        bool kept;
    } cases[] = {
        {"framed", framed, true},
        {"the size of the pieces", header + std::string(pieces - header.size() - footer.size(), 'x') + footer, false},
        {"262,144 bytes", header + std::string(0x40000 - header.size() - footer.size(), 'x') + footer, false},
        {"262,143 bytes", header + std::string(0x3FFFF - header.size() - footer.size(), 'x') + footer, true},
        {"another header", "<HTML>" + framed.substr(6), false},
        {"no footer", framed.substr(0, framed.size() - 2), false},
    };
    for (const auto& c : cases) {
        const std::string path = folder_.Write("case.html", c.text);
        EXPECT_EQ(log.LoadDocument(path.c_str()).code, 0) << c.what;
        // A replaced log is no error: the code is 0 and the document starts again as header and
        // footer.
        EXPECT_EQ(S(log.GetDocument()), c.kept ? c.text : header + footer) << c.what;
    }
    EXPECT_EQ(log.LoadDocument(folder_.File("missing.html").c_str()).code, 0);
    EXPECT_EQ(S(log.GetDocument()), header + footer);
}

TEST_F(AppInstallLog, WriteWithoutLoadingStillFramesTheEntry)
{
    HtmlInstallLog log;
    log.AppendLine("only");
    const std::string path = folder_.File("log.html");
    ASSERT_EQ(log.Write(path.c_str()).code, 0);
    // Nothing was loaded, so the built-in header and footer frame the entry.
    EXPECT_EQ(TempFolder::Read(path), S(HtmlInstallLog::BuiltInPiece(HtmlInstallLog::kHeader)) + Entry(log, "only") +
                                          S(HtmlInstallLog::BuiltInPiece(HtmlInstallLog::kFooter)));
    // The parent folder is missing, so the write fails with code 3 and does not create it.
    EXPECT_EQ(log.Write(folder_.File("missing/log.html").c_str()).code, 3);
    EXPECT_FALSE(fs::exists(folder_.File("missing")));
}

}  // namespace
}  // namespace Corvalde::Installer
