// flunk, warn and log: their attribute, their phase slots, and the way the
// engine passes their results on.
#include "Operations/Message.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Operations/OperationFramework.h"
#include "Operations/RegisterScriptOperations.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;
using Factory = void (*)(InstallerResult&, FileOperation**, const char**);

// Ties a class to its name for traces, its factory and the result code it gives a message. The
// same checks can then run over all three classes.
struct Family {
    const char* name;
    Factory create;
    int32_t code;
};
// The classes differ here only in severity: 3 stops the run, 2 is reported as a warning, and 1
// goes to the log alone.
const Family kFamily[] = {
    {"Flunk", CreateWithAttributes<Flunk>, 3},
    {"Warn", CreateWithAttributes<Warn>, 2},
    {"InstallerLog", CreateWithAttributes<InstallerLog>, 1},
};

// "Who" has a different value in each of the two tables, so the expanded text shows which one was
// used.
class OperationsMessage : public testing::Test {
protected:
    void SetUp() override
    {
        Clean();
        Global::Symbols().Set("Who", "the user");
        Global::InstallerLocalization().Set("Who", "localised");
    }
    void TearDown() override { Clean(); }
    // Everything cleared here is process-wide, including the operation registry. It runs on both
    // sides of a test, and a test that parses a script must register the operations again
    // afterwards.
    static void Clean()
    {
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
        OperationRegistry::Reset();
        GetInstallerState().Reset();
        GetConflictManager().Reset();
        GetHtmlInstallLog().Clear();
    }

    // Takes the attributes by value because it appends the null pointer that ends the array of
    // names and values. The caller's table row stays unchanged and can be reused for the next
    // class.
    static std::unique_ptr<Message> Make(const Family& family, std::vector<const char*> attributes,
                                         InstallerResult& result)
    {
        attributes.push_back(nullptr);
        FileOperation* out = nullptr;
        family.create(result, &out, attributes.data());
        // Ownership passes to the caller. The cast gives null if the factory made nothing or
        // something other than a Message, so callers check the pointer first.
        return std::unique_ptr<Message>(dynamic_cast<Message*>(out));
    }
};

TEST_F(OperationsMessage, TheMessageAttributeOfEveryClass)
{
    struct Case {
        std::vector<const char*> attributes;
        bool stored;        // code becomes the class's, else stays 0
        const char* text;   // the stored text
        int32_t result;     // of the parse
        const char* error;  // its message
    };
    // Giving the attribute is what sets the code, not its content: an empty message still counts
    // as stored. Parsing also goes on after an unknown name, so in the last row "kept" is stored
    // although the result is 3.
    const Case kCases[] = {
        {{}, false, "", 0, ""},
        {{"message", "stop here"}, true, "stop here", 0, ""},
        {{"message", ""}, true, "", 0, ""},
        // Through Symbols only: never the localisation table, and a name it
        // lacks stays in braces.
        {{"message", "careful {Who} and {Nobody}"}, true, "careful the user and {Nobody}", 0, ""},
        // Never a format.
        {{"message", "%s %n %d%%"}, true, "%s %n %d%%", 0, ""},
        // Given twice (only a synthesised array can): the later wins.
        {{"message", "first", "message", "second"}, true, "second", 0, ""},
        {{"Message", "x"}, false, "", 3, "Unrecognized attribute \"Message\". (AttributeParser::Parse)"},
        {{"text", "x", "message", "kept"}, true, "kept", 3, "Unrecognized attribute \"text\". (AttributeParser::Parse)"},
    };
    for (const Family& family : kFamily) {
        for (const Case& item : kCases) {
            SCOPED_TRACE(std::string(family.name) + " " + std::to_string(item.attributes.size()) + " " +
                         (item.attributes.empty() ? "" : item.attributes.back()));
            InstallerResult result;
            std::unique_ptr<Message> message = Make(family, item.attributes, result);
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(result.code, item.result);
            EXPECT_EQ(S(result.message), item.error);
            // Without a message the code stays 0 for every class, so an element lacking one has no
            // effect.
            EXPECT_EQ(message->code, item.stored ? family.code : 0);
            EXPECT_EQ(S(message->text), item.text);
        }
    }
}

TEST_F(OperationsMessage, OnlyValidationReturnsTheStoredPair)
{
    for (const Family& family : kFamily) {
        SCOPED_TRACE(family.name);
        for (const bool withText : {true, false}) {
            InstallerResult parsed;
            std::unique_ptr<Message> message =
                Make(family, withText ? std::vector<const char*>{"message", "said"} : std::vector<const char*>{}, parsed);
            ASSERT_NE(message, nullptr);
            const InstallerResult validated = message->Validate();
            EXPECT_EQ(validated.code, withText ? family.code : 0);
            EXPECT_EQ(S(validated.message), withText ? "said" : "");
            // These run on an object that has already been validated, so they also show that the
            // stored pair is not repeated in a later phase. The calls hold the pointer by
            // reference and must not outlive this loop body.
            const std::vector<std::function<InstallerResult()>> others = {
                [&] { return message->CalculateDiskSpaceAndInstallDuration(); },
                [&] { return message->ConflictCheck(); },
                [&] { return message->Preflight(); },
                [&] { return message->Preload(); },
                [&] { return message->Execute(); },
                [&] { return message->Postflight(); },
            };
            for (const auto& slot : others) {
                const InstallerResult result = slot();
                EXPECT_EQ(result.code, 0);
                EXPECT_EQ(S(result.message), "");
            }
        }
    }
}

TEST_F(OperationsMessage, AScriptStopsWarnsAndLogsBeforeInstalling)
{
    // The fixture emptied the registry, so this has to come before any script is parsed.
    RegisterScriptOperations();
    struct Case {
        const char* body;
        bool goesOn;
        std::vector<std::pair<int32_t, std::string>> reported;
        const char* logged;
    };
    // Log lines are written but not reported, while warnings and errors appear in both places. In
    // the second row the elements have no message and leave no trace. In the third, flunk makes
    // Validate return false and ends the list, so the warning after it is neither reported nor
    // logged.
    const Case kCases[] = {
        {"<warn message=\"careful {Who}\"/><log message=\"note &amp; more\"/>", true,
         {{2, "careful the user"}},
         "Warning: careful the user\r\nnote &amp; more\r\n"},
        {"<flunk/><log/>", true, {}, ""},
        {"<log message=\"first\"/><flunk message=\"stop here\"/><warn message=\"never seen\"/>", false,
         {{3, "stop here"}},
         "first\r\nError: stop here\r\n"},
    };
    // These texts become the prefixes of the logged lines, as in "Warning: careful the user".
    // SetUp cleared the table, so they have to be set here.
    Global::InstallerLocalization().Set("Warning", "Warning");
    Global::InstallerLocalization().Set("Error", "Error");
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.body);
        // Entries add up over the rows, and the expected text covers one script only.
        GetHtmlInstallLog().Clear();
        const std::string script = std::string("<then>") + item.body + "</then>";
        OperationList list;
        const InstallerResult parsed =
            FileListParser(list).LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
        ASSERT_EQ(parsed.code, 0) << S(parsed.message);
        ResultList results;
        EXPECT_EQ(list.Validate(results), item.goesOn);
        // Stops on a wrong count, since the loop below indexes the expected list by the position
        // in the results.
        ASSERT_EQ(results.size(), item.reported.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].code, item.reported[i].first);
            EXPECT_EQ(S(results[i].message), item.reported[i].second);
        }
        EXPECT_EQ(S(GetHtmlInstallLog().GetEntryText()), item.logged);
    }
}

}  // namespace
}  // namespace Corvalde::Installer
