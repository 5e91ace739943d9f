/*
 * Checks the text that the HTML install log collects and the page it writes around it. Entries are
 * escaped and gathered in memory first; Write then puts them between a header and a footer whose
 * names come from the shared product data.
 */
#include "Engine/HtmlInstallLog.h"

#include <string>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

TEST(EngineHtmlInstallLog, LinesAreEscapedAndStatusesPrefixed)
{
    HtmlInstallLog log;
    EXPECT_TRUE(log.IsEmpty());
    log.AppendLine("a <b> & \"c\"");
    // Code 2 gets a warning prefix, code 3 an error prefix and code 1 none. The angle brackets of
    // the prefix are escaped too.
    log.AppendStatus(InstallerResult{2, "w"});
    log.AppendStatus(InstallerResult{3, "e"});
    // The %s must come out as it is, which shows that messages aren't used as format strings.
    log.AppendStatus(InstallerResult{1, "plain %s"});
    // An empty message adds no line, not even a bare prefix.
    log.AppendStatus(InstallerResult{3, ""});
    EXPECT_EQ(S(log.GetEntryText()),
              "a &lt;b&gt; &amp; &quot;c&quot;\r\n&lt;Warning&gt;: w\r\n&lt;Error&gt;: e\r\nplain %s\r\n");
    log.Clear();
    EXPECT_TRUE(log.IsEmpty());
}

TEST(EngineHtmlInstallLog, WriteBetweenHeaderAndFooter)
{
    Testing::TempFolder folder;
    // The title uses only the part after the slash, escaped; the heading comes from the display
    // name.
    Global::InstallerProductData().Set("LogFileName", "Logs/Game <Install>");
    Global::InstallerProductData().Set("DisplayProductName", "Game");
    HtmlInstallLog log;
    log.AppendLine("one");
    const std::string path = folder.File("log.html");
    EXPECT_EQ(log.Write(path.c_str()).code, 0);
    EXPECT_EQ(Testing::TempFolder::Read(path),
              "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
              "  <title>Game &lt;Install&gt;</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n"
              "  </style>\r\n</head>\r\n<body>\r\n<h2>Game</h2>\r\n<pre>\r\none\r\n</pre>\r\n</body>\r\n</html>\r\n");
    // Write doesn't create folders, so a path inside one that doesn't exist gives an error.
    EXPECT_EQ(log.Write(folder.File("missing/log.html").c_str()).code, 3);
    Global::InstallerProductData().Reset();
}

}  // namespace
}  // namespace Corvalde::Installer
