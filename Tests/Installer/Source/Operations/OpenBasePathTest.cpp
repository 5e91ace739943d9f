// The base prefix's attributes; its phases are in the path scopes' table.
#include "Operations/OpenBasePath.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer {
namespace {

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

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
        std::vector<const char*> pairs = item.pairs;
        pairs.push_back(nullptr);
        InstallerResult result{kResultCancel, "stale"};
        FileOperation* out = nullptr;
        CreateWithAttributes<OpenBasePath>(result, &out, pairs.data());
        std::unique_ptr<OpenBasePath> made(static_cast<OpenBasePath*>(out));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(S(made->path), item.path);
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message), item.message);
    }
    Global::Symbols().Clear();
}

}  // namespace
}  // namespace Corvalde::Installer
