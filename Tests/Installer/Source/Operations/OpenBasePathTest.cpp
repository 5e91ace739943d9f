// The base prefix's attributes; its phases are in the path scopes' table.
#include "Operations/OpenBasePath.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;

// Feeds OpenBasePath a table of attribute pairs and compares the path, code and message that come
// out. An operation is created even when an attribute is refused, so the error rows can also check
// which path the failed parse left behind. The symbol table is global, so it is reset and filled
// before the rows run and cleared after them.
TEST(OperationsBasePath, Attributes)
{
    struct Case {
        std::vector<const char*> pairs;
        const char* path;
        int32_t code;
        const char* message;
    };
    const Case kCases[] = {
        {{}, "", 0, ""},
        {{"path", ""}, "", 0, ""},
        {{"path", "Data\\{Sub}\\"}, "Data\\Art\\", 0, ""},  // kept as given, no separator added
        {{"path", "a", "path", "b"}, "b", 0, ""},
        {{"Path", "a"}, "", 3, "Unrecognized attribute \"Path\". (AttributeParser::Parse)"},
        {{"location", "user", "path", "p"}, "p", 3, "Unrecognized attribute \"location\". (AttributeParser::Parse)"},
    };
    Global::Symbols().Reset();
    Global::Symbols().Set("Sub", "Art");
    for (const Case& item : kCases) {
        SCOPED_TRACE(&item - kCases);
        // Starts with a stale cancel result, so a row expecting code 0 and no message passes only
        // if both are overwritten.
        InstallerResult result{kResultCancel, "stale"};
        std::unique_ptr<OpenBasePath> made = Testing::Make<OpenBasePath>(result, item.pairs);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(S(made->path), item.path);
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message), item.message);
    }
    Global::Symbols().Clear();
}

}  // namespace
}  // namespace Corvalde::Installer
