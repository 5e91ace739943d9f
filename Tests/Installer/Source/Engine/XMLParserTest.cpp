/*
 * Drives XMLParser through a subclass that writes its callbacks down, then compares that record,
 * the collected text and the returned result with what a document should give. Documents come from
 * a temporary folder, from memory, or through the archive and installer data loads with a null
 * first argument. Events, text and the worst callback result stay on the object between loads, so
 * a test that loads twice with one recorder has to allow for what the first load left behind.
 */
#include "Engine/XMLParser.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::TempFolder;

// Copies by length, so a null character inside the text would survive into the comparison.
std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// Records the callbacks; an element named "fail" returns the result set
// for it.
class Recorder : public XMLParser {
public:
    InstallerResult StartDocument() override
    {
        events.push_back("start-document");
        return {};
    }
    InstallerResult StartElement(const char* name, const char**) override
    {
        events.push_back(std::string("<") + name);
        if (std::string(name) == "fail") {
            ++failures;
            // The running number goes into the message, so a test can tell which of several
            // failures the parser kept.
            return InstallerResult{failCode, STL::String(("failure " + std::to_string(failures)).c_str())};
        }
        return {};
    }
    InstallerResult CharacterData(const char* text, int length) override
    {
        // Expat may deliver one run of text in several pieces, measured by length and not
        // null-terminated. No event is recorded here, so the event list stays the same wherever
        // the text is split.
        this->text.append(text, static_cast<std::size_t>(length));
        return {};
    }
    InstallerResult EndElement(const char* name) override
    {
        events.push_back(std::string(">") + name);
        return {};
    }
    InstallerResult EndDocument() override
    {
        events.push_back("end-document");
        return {};
    }

    std::vector<std::string> events;
    std::string text;
    // 3 is an error and 2 a warning; a test that wants the milder case sets this before loading.
    int32_t failCode = 3;
    int failures = 0;
};

// A document of exactly size bytes: a root element whose text pads it.
std::string DocumentOfSize(std::size_t size)
{
    const std::string open = "<r>";
    const std::string close = "</r>";
    // size must be at least 7, the length of the two tags, or the unsigned subtraction wraps
    // around. A size of 131072 leaves 131065 characters of text.
    return open + std::string(size - open.size() - close.size(), 'x') + close;
}

TEST(EngineXMLParser, ChunkBoundariesDeliverTheWholeText)
{
    TempFolder folder;
    // The sizes are a multiple of 131072, one byte past it, and three times it plus 7, so a piece
    // lost or repeated at such a boundary changes the text length.
    for (std::size_t size : {std::size_t{131072}, std::size_t{131073}, std::size_t{3 * 131072 + 7}}) {
        const std::string path = folder.Write("doc.xml", DocumentOfSize(size));
        Recorder recorder;
        const InstallerResult result = recorder.LoadXMLFromFile(path.c_str());
        EXPECT_EQ(result.code, 0) << size << ": " << S(result.message);
        EXPECT_EQ(recorder.text.size(), size - 7) << size;
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"start-document", "<r", ">r", "end-document"}));
    }
}

TEST(EngineXMLParser, BadDocumentsGiveExpatTextWithLineAndPosixName)
{
    TempFolder folder;
    const std::string bad = folder.Write("bad.xml", "<localization>\nA 1\n<b></localization>\n");
    Recorder recorder;
    // The name is given with a backslash, while the expected message holds the path that Write
    // returned, so the parser must report the converted name.
    const std::string installerName = folder.Path() + "\\bad.xml";
    InstallerResult result = recorder.LoadXMLFromFile(installerName.c_str());
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message),
              "Expat: mismatched tag at line 3 of \"" + bad + "\". <ContactTechSupport> (XMLParser::InternalLoad)");
    EXPECT_EQ(recorder.events.back(), "<b");  // no EndDocument
    // The syntax error is returned but not kept as the object's worst result, which comes from
    // callbacks.
    EXPECT_EQ(recorder.GetWorstResult().code, 0);

    Recorder empty;
    result = empty.LoadXMLFromFile(folder.Write("empty.xml", "").c_str());
    EXPECT_EQ(result.code, 3);
    EXPECT_NE(S(result.message).find("no element found at line 1"), std::string::npos) << S(result.message);

    Recorder memory;
    const std::string text = "<a>\n<b>\n</a>";
    result = memory.LoadXMLFromMemory(text.data(), static_cast<uint32_t>(text.size()));
    // A memory load has no file name to report, so the message goes from the line number straight
    // to the full stop.
    EXPECT_EQ(S(result.message), "Expat: mismatched tag at line 3. <ContactTechSupport> (XMLParser::LoadXMLFromMemory)");
    // The parser is reset for the next load.
    const std::string good = "<a>ok</a>";
    EXPECT_EQ(memory.LoadXMLFromMemory(good.data(), static_cast<uint32_t>(good.size())).code, 0);
    // The failed load already added its line feeds to text, so just the last two characters belong
    // to this document.
    EXPECT_EQ(memory.text.substr(memory.text.size() - 2), "ok");
}

TEST(EngineXMLParser, CallbackFailuresDoNotStopTheParseAndCarryAcrossLoads)
{
    TempFolder folder;
    const std::string doc = "<r><fail/><x/><fail/></r>";
    Recorder warnings;
    warnings.failCode = 2;
    InstallerResult result = warnings.LoadXMLFromMemory(doc.data(), static_cast<uint32_t>(doc.size()));
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(S(result.message), "failure 2");  // the later of equal codes
    EXPECT_EQ(warnings.events.back(), "end-document");

    Recorder errors;
    result = errors.LoadXMLFromMemory(doc.data(), static_cast<uint32_t>(doc.size()));
    EXPECT_EQ(result.code, 3);
    // The x element stands between the two failing ones, so its event shows that parsing went on
    // after an error, not just after a warning.
    EXPECT_NE(std::find(errors.events.begin(), errors.events.end(), "<x"), errors.events.end());
    // A file load on an object whose worst is already an error parses nothing.
    errors.events.clear();
    // The kept error is returned in place of a result for this file. Since events was emptied
    // first, even a start-document would show up below.
    result = errors.LoadXMLFromFile(folder.Write("ok.xml", "<r/>").c_str());
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "failure 2");
    EXPECT_TRUE(errors.events.empty());
}

TEST(EngineXMLParser, NoOtherFileIsEverRead)
{
    TempFolder folder;
    const std::string secret = folder.Write("secret.txt", "SECRET");
    // Names the file both as a general entity, used in the text, and as a parameter entity, used
    // inside the DTD, so both ways of pulling in a file are tried.
    const std::string doc = "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\"> <!ENTITY % p SYSTEM \"file://" +
                            secret + "\"> %p;]><r>&e;</r>";
    Recorder recorder;
    recorder.LoadXMLFromMemory(doc.data(), static_cast<uint32_t>(doc.size()));
    EXPECT_EQ(recorder.text.find("SECRET"), std::string::npos);

    // Entity amplification is refused by expat's protection.
    std::string bomb = "<!DOCTYPE r [<!ENTITY a0 \"aaaaaaaaaa\">";
    // Each level repeats the one below ten times: a0 is 10 characters, a1 is 100, and a9 would be
    // 10,000,000,000.
    for (int level = 1; level < 10; ++level) {
        bomb += "<!ENTITY a" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) bomb += "&a" + std::to_string(level - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><r>&a9;</r>";
    Recorder bombed;
    EXPECT_EQ(bombed.LoadXMLFromMemory(bomb.data(), static_cast<uint32_t>(bomb.size())).code, 3);
    EXPECT_LT(bombed.text.size(), std::size_t{100000000});
}

TEST(EngineXMLParser, ArchiveAndInstallerDataLoadsReportMissingFiles)
{
    Recorder optional;
    // With 1 as the last argument a missing document counts as success and no callback runs; with
    // 0, below, it is an error.
    EXPECT_EQ(optional.LoadXMLFromInstallerData(nullptr, "Localization.xml", 1).code, 0);
    EXPECT_TRUE(optional.events.empty());
    Recorder required;
    const InstallerResult result = required.LoadXMLFromInstallerData(nullptr, "Dir\\Localization.xml", 0);
    EXPECT_EQ(result.code, 3);
    EXPECT_NE(S(result.message).find("Dir/Localization.xml"), std::string::npos);
    EXPECT_NE(S(result.message).find("(QPKFile::OpenFromArchive)"), std::string::npos);
    Recorder archived;
    EXPECT_EQ(archived.LoadXMLFromArchive(nullptr, "x.xml").code, 3);
}

}  // namespace
}  // namespace Corvalde::Installer
