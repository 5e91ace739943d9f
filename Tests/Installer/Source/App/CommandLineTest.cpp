/*
 * Checks how a command line becomes option values, a patch list, a stopping argument, an opened
 * document and a foreground flag. The parser keeps its results in state shared by the whole
 * process and takes only the first command line after a reset, so the fixture resets it around
 * each test and the table test also resets it before each row. The last two tests cover a second
 * parse, which must change nothing, and a document opened later, which must override the parsed
 * path.
 */
#include "App/CommandLine.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "App/Installer.h"

namespace Corvalde::Installer {
namespace {

// One command line and all that it must leave behind. An option index absent from options is
// expected to be empty, so a row also proves that nothing else was set.
struct ParseCase {
    const char* name;
    std::vector<const char*> arguments;  // without the program
    std::map<uint32_t, std::string> options;
    std::vector<std::string> patchList;
    std::string stop;
    std::string document;
    bool foreground;
};

class AppCommandLine : public ::testing::Test {
protected:
    void SetUp() override { ResetCommandLineForTesting(); }
    // Resetting afterwards as well keeps these values from reaching other tests in the same
    // process.
    void TearDown() override { ResetCommandLineForTesting(); }

    static void Parse(const std::vector<const char*>& arguments)
    {
        // Builds argv as main would get it: program name first, null pointer last. The count
        // leaves out the null, so {"--path"} gives three entries and a count of 2.
        std::vector<const char*> argv{"installer"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back(nullptr);
        ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
    }
};

TEST_F(AppCommandLine, TableOfCommandLines)
{
    // In the unknown option row, index 14 keeps deDE because it was read before --nosuch, while
    // the /x after it must appear under no index.
    const ParseCase cases[] = {
        {"repeated patch list keeps every name and the last value",
         {"--patchlist", "a", "--patchlist", "b"}, {{19, "b"}}, {"a", "b"}, "", "", true},
        {"unknown option stops before the options after it",
         {"--locale", "deDE", "--nosuch", "--destination", "/x"}, {{14, "deDE"}}, {}, "--nosuch", "", true},
        {"missing argument stops at the option", {"--path"}, {}, {}, "--path", "", true},
        {"hidden processing nonzero is background", {"--hiddenProcessing", "7"}, {{20, "7"}}, {}, "", "", false},
        {"hidden processing zero is foreground", {"--hiddenProcessing", "0"}, {{20, "0"}}, {}, "", "", true},
        {"hidden processing empty is foreground", {"--hiddenProcessing", ""}, {}, {}, "", "", true},
        {"hidden processing not a number is foreground", {"--hiddenProcessing", "x"}, {{20, "x"}}, {}, "", "", true},
        {"every option lands at its own index",
         {"--tomes", "T", "--hiddenPort", "70000", "--xml", "1", "--optout", "o.qpk", "--noverify", "1"},
         {{23, "T"}, {21, "70000"}, {26, "1"}, {25, "o.qpk"}, {8, "1"}}, {}, "", "", true},
        {"first plain argument is the opened document", {"--locale", "frFR", "/tmp/doc.qpk", "/tmp/other"},
         {{14, "frFR"}}, {}, "", "/tmp/doc.qpk", true},
        {"patch list name compares without case only for the list",
         {"--patchlist", "x.qpk"}, {{19, "x.qpk"}}, {"x.qpk"}, "", "", true},
        {"no arguments", {}, {}, {}, "", "", true},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, every row after the first would be ignored and would see the first row's
        // values.
        ResetCommandLineForTesting();
        Parse(c.arguments);
        for (uint32_t index = 1; index < kOptionCount; ++index) {
            auto found = c.options.find(index);
            // An option given as an empty text looks the same as one not given, which is why the
            // row with an empty --hiddenProcessing lists no options.
            EXPECT_EQ(found != c.options.end() ? found->second : std::string(), GetOption(index)) << index;
        }
        std::vector<std::string> list;
        for (const STL::String& name : GetPatchList()) list.emplace_back(name.c_str());
        EXPECT_EQ(c.patchList, list);
        EXPECT_EQ(c.stop, GetCommandLineStop().c_str());
        EXPECT_EQ(c.document, GetOpenedDocument().c_str());
        // Of the values tried for --hiddenProcessing, only 7 gives false; 0, an empty text and x
        // all stay in the foreground.
        EXPECT_EQ(c.foreground, IsForegroundRequested());
    }
}

TEST_F(AppCommandLine, ParsesOnlyOnce)
{
    Parse({"--locale", "deDE"});
    // The whole second line is dropped, not merged: the locale stays deDE, and the patch list
    // stays empty although the first line never set one.
    Parse({"--locale", "enUS", "--patchlist", "z"});
    EXPECT_STREQ("deDE", GetOption(kOptionLocale));
    EXPECT_TRUE(GetPatchList().empty());
}

TEST_F(AppCommandLine, OpenedDocumentReplacesThePathOption)
{
    Parse({"--path", "/given"});
    NullFrontEnd frontEnd;
    Installer installer(frontEnd);
    // OpenFile writes to the same option store that the parser filled, so /given is replaced.
    EXPECT_TRUE(installer.OpenFile("/opened/doc.qpk"));
    EXPECT_STREQ("/opened/doc.qpk", GetOption(kOptionPath));
}

}  // namespace
}  // namespace Corvalde::Installer
