/*
 * Checks how a static table of names and member-function pointers turns a null-ended list of name
 * and value pairs into handler calls on an object, and how the handlers' results and an unknown
 * name combine into one result.
 */
#include "Engine/AttributeParser.h"

#include <string>

#include <gtest/gtest.h>

namespace Corvalde::Installer {
namespace {

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// Handlers dispatch on the object's class; the first of equal names wins;
// synonyms share a handler; an unknown name does not stop the parse.
class Base {
public:
    virtual ~Base() = default;
    virtual InstallerResult Colour(const char* value)
    {
        seen += std::string("base:") + value + ";";
        return {};
    }
    InstallerResult Size(const char* value)
    {
        seen += std::string("size:") + value + ";";
        return {kResultWarning, value};
    }
    // Records the calls in order, so one comparison checks dispatch, values and sequence.
    std::string seen;
};
class Derived : public Base {
public:
    InstallerResult Colour(const char* value) override
    {
        seen += std::string("derived:") + value + ";";
        return {};
    }
};

TEST(EngineAttributeParser, TableRules)
{
    // Five rows give a size of 3: the second "colour" is dropped as a duplicate, and the empty
    // name is not counted.
    static const AttributeEntry<InstallerResult (Base::*)(const char*)> kEntries[] = {
        {"colour", &Base::Colour}, {"color", &Base::Colour}, {"size", &Base::Size},
        {"colour", &Base::Size},   {"", nullptr},
    };
    static const AttributeParser<Base> table(kEntries);
    EXPECT_EQ(table.Size(), 3u);
    Derived object;
    const char* attributes[] = {"colour", "red", "bogus", "1", "size", "9", "color", "blue", nullptr};
    const InstallerResult result = table.Parse(object, attributes);
    EXPECT_EQ(object.seen, "derived:red;size:9;derived:blue;");
    // The unknown name's code 3 is kept although "size" returns a warning after it.
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Unrecognized attribute \"bogus\". (AttributeParser::Parse)");
    EXPECT_EQ(table.Find("Colour"), nullptr);  // exact case
}

}  // namespace
}  // namespace Corvalde::Installer
