/*
 * Checks the helpers that turn a script element's attributes into an operation: the number and
 * flag readers, the folder separator, the attribute table and the factory templates. Family,
 * Member and Plain are small operations defined here, so the factories can be observed through
 * plain fields. The factories are first called directly with null-terminated name and value
 * arrays, then through OperationRegistry while FileListParser reads a script. An InstallerResult
 * carries the outcome beside the object, and the two are checked separately because a refused
 * attribute need not mean a missing object. Fixtures clear the global tables around a test, since
 * the expected messages depend on their contents.
 */
#include "Operations/OperationFramework.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;

TEST(OperationsReadDecimal, ReadsAsA32BitAtoi)
{
    struct Case {
        const char* text;
        int32_t value;
    };
    // Out-of-range values clamp instead of wrapping: 4294967296 is 2^32, which would wrap to 0,
    // yet INT32_MAX is expected. A digit must follow the sign directly, so "- 8" and "+-8" give 0.
    // Reading stops at the first character that is no digit, so "0x10" gives the 0 before the x.
    const Case kCases[] = {
        {"", 0},
        {"abc", 0},
        {"42", 42},
        {" \t\n\v\f\r17", 17},
        {"+8", 8},
        {"-8", -8},
        {"- 8", 0},
        {"+-8", 0},
        {"12abc", 12},
        {"0x10", 0},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"4294967296", INT32_MAX},
        {"99999999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999999", INT32_MIN},
        {"1 2", 1},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.text);
        EXPECT_EQ(ReadDecimal(item.text), item.value);
    }
    // Null counts as 0, like an empty text.
    EXPECT_EQ(ReadDecimal(nullptr), 0);
    EXPECT_FALSE(ReadFlag("0"));
    EXPECT_FALSE(ReadFlag("yes"));
    EXPECT_TRUE(ReadFlag("1"));
    EXPECT_TRUE(ReadFlag("-3"));
    // Clamping matters for flags too: this reads as INT32_MAX and counts as set, where wrapping to
    // 0 would switch the flag off.
    EXPECT_TRUE(ReadFlag("4294967296"));
}

TEST(OperationsFolderWithSeparator, AppendsOneUnlessThereIsOne)
{
    // No folder stays no folder; adding a separator here would turn it into a path of its own.
    EXPECT_EQ(FolderWithSeparator(nullptr), "");
    EXPECT_EQ(FolderWithSeparator(""), "");
    // The separator added is a backslash even after a path written with slashes, but either kind
    // at the end counts as present.
    EXPECT_EQ(FolderWithSeparator("/tmp/t"), "/tmp/t\\");
    EXPECT_EQ(FolderWithSeparator("/tmp/t/"), "/tmp/t/");
    EXPECT_EQ(FolderWithSeparator("C:\\Games\\"), "C:\\Games\\");
}

// A family that parses with its base's table, as the message classes do:
// virtual handlers dispatch on the object's class.
class Family : public FileOperation {
public:
    // Names the handlers by pointer to member; Member inherits this array and declares none of its
    // own.
    static const AttributeEntry<AttributeHandler<Family>> kAttributes[];

    InstallerResult Validate() override { return {}; }
    InstallerResult Execute() override { return {}; }

    // Only the first character decides, so an empty text, "many" and "-1" are refused. The warning
    // returns before the assignment, so count keeps its earlier value.
    InstallerResult SetCount(const char* value)
    {
        if (value[0] < '0' || value[0] > '9') return {kResultWarning, STL::String("not a count: ") + value};
        count = ReadDecimal(value);
        return {};
    }
    // Virtual, so that the table's &Family::SetText entry runs the override when the object is a
    // Member.
    virtual InstallerResult SetText(const char* value)
    {
        text = std::string("family:") + value;
        return {};
    }

    // A parsed value cannot give -1 through SetCount, so -1 shows the field was never set.
    int32_t count = -1;  // default
    std::string text = "unset";
};
// Two names may share a handler. The null pair ends the table and is not counted in its size,
// which is 3.
const AttributeEntry<AttributeHandler<Family>> Family::kAttributes[] = {
    {"count", &Family::SetCount},
    {"text", &Family::SetText},
    {"message", &Family::SetText},
    {nullptr, nullptr},
};

// Overrides a handler but adds no table; the prefix in text tells which version ran.
class Member : public Family {
public:
    InstallerResult SetText(const char* value) override
    {
        text = std::string("member:") + value;
        return {};
    }
};

TEST(OperationsFactory, AttributesFoldAndTheObjectAlwaysExists)
{
    // Starts with an old error to show that the factory overwrites the result even when there are
    // no attributes.
    InstallerResult result{kResultError, "stale"};
    std::unique_ptr<Family> made = Testing::Make<Family>(result, {});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(S(result.message), "");
    EXPECT_EQ(made->count, -1);
    EXPECT_EQ(made->text, "unset");

    // Every pair is handled; of two unknown names the second is named; a
    // later success never replaces a kept error.
    made = Testing::Make<Family>(result, {"bogus", "1", "count", "5", "Text", "x", "message", "hi"});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(result.code, 3);
    // Among equally severe results the later one is kept, so "Text" displaces "bogus". It is
    // unknown because names are matched with their case.
    EXPECT_EQ(S(result.message), "Unrecognized attribute \"Text\". (AttributeParser::Parse)");
    EXPECT_EQ(made->count, 5);
    EXPECT_EQ(made->text, "family:hi");

    // A refused value leaves the field as it was; a given-twice attribute
    // takes its later value.
    made = Testing::Make<Family>(result, {"count", "7", "count", "many", "text", "a", "text", "b"});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(S(result.message), "not a count: many");
    // The first pair stores 7 and "many" is refused before anything is assigned. The warning also
    // outlasts the two successful text attributes that follow it.
    EXPECT_EQ(made->count, 7);
    EXPECT_EQ(made->text, "family:b");

    // A warning after an error: the error stays.
    made = Testing::Make<Family>(result, {"nope", "", "count", "x"});
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Unrecognized attribute \"nope\". (AttributeParser::Parse)");
}

TEST(OperationsFactory, ADerivedClassSharesItsBasesTable)
{
    // Member::kAttributes is Family's array, with handlers typed for Family, so the owner of the
    // table must resolve to Family.
    static_assert(std::is_same_v<OperationFrameworkDetail::TableOwner<Member>, Family>);
    // Repeated calls must return the same table object, not a fresh one for each element.
    EXPECT_EQ(&AttributeTableOf<Family>(), &AttributeTableOf<Family>());
    EXPECT_EQ(AttributeTableOf<Family>().Size(), 3u);
    const char* attributes[] = {"text", "t", "count", "3", nullptr};
    InstallerResult result;
    FileOperation* out = nullptr;
    CreateWithAttributes<Member>(result, &out, attributes);
    // Takes ownership before the first ASSERT, which could otherwise return and leak the object.
    std::unique_ptr<FileOperation> owned(out);
    auto* member = dynamic_cast<Member*>(out);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(member->text, "member:t");
    EXPECT_EQ(member->count, 3);
}

// Has no attribute table; it supplies instead the message that CreateWithoutAttributes reports
// when an attribute is given.
class Plain : public FileOperation {
public:
    static constexpr const char kUnrecognizedAttributeMessage[] =
        "Unrecognized attribute. {ContactTechSupport} (Plain::Create)";
    InstallerResult Validate() override { return {}; }
    InstallerResult Execute() override { return {}; }
};

// The expected messages depend on whether ContactTechSupport has a text, so the table starts empty
// and is left empty.
class OperationsFactoryMessages : public testing::Test {
protected:
    void SetUp() override { Global::InstallerLocalization().Clear(); }
    void TearDown() override { Global::InstallerLocalization().Clear(); }
};

TEST_F(OperationsFactoryMessages, AClassWithoutAttributesRefusesAnyAndMakesNothing)
{
    InstallerResult result;
    FileOperation* out = nullptr;
    const char* none[] = {nullptr};
    CreateWithoutAttributes<Plain>(result, &out, none);
    std::unique_ptr<FileOperation> owned(out);
    EXPECT_NE(dynamic_cast<Plain*>(out), nullptr);
    EXPECT_EQ(result.code, 0);

    // A key the table lacks shows its name in angle brackets.
    const char* one[] = {"name", "value", nullptr};
    FileOperation* refused = nullptr;
    CreateWithoutAttributes<Plain>(result, &refused, one);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Unrecognized attribute. <ContactTechSupport> (Plain::Create)");

    // The key is expanded, and what it expands to is never a format.
    Global::InstallerLocalization().Set("ContactTechSupport", "Call %s support.");
    CreateWithoutAttributes<Plain>(result, &refused, one);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(result.code, 3);
    // The replacement containing %s is not inserted at all: the message keeps its key in braces as
    // written. Once the text has no percent sign, the same call expands it.
    EXPECT_EQ(S(result.message), "Unrecognized attribute. {ContactTechSupport} (Plain::Create)");
    Global::InstallerLocalization().Set("ContactTechSupport", "Call support.");
    CreateWithoutAttributes<Plain>(result, &refused, one);
    EXPECT_EQ(S(result.message), "Unrecognized attribute. Call support. (Plain::Create)");
}

TEST(OperationsFactory, AClosingElementAlwaysMakesItsObject)
{
    // A closing element takes no attribute list, so nothing can be refused, and the old error must
    // still be wiped.
    InstallerResult result{kResultError, "stale"};
    FileOperation* out = nullptr;
    CreateClosing<Plain>(result, &out);
    std::unique_ptr<FileOperation> owned(out);
    EXPECT_NE(dynamic_cast<Plain*>(out), nullptr);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(S(result.message), "");
}

// The templates as the script parser calls them through the registry.
class OperationsFactoryParser : public testing::Test {
protected:
    void SetUp() override
    {
        OperationRegistry::Reset();
        Global::InstallerLocalization().Clear();
        // The names follow from the script's elements: must_exist finds MustExist, while nonfatal
        // uses BeginNonfatal for its opening tag and EndNonfatal for its closing one. The second
        // argument makes the object for an opening tag, the third for a closing tag.
        OperationRegistry::RegisterClass("MustExist", CreateWithAttributes<Family>, nullptr);
        OperationRegistry::RegisterClass("Flunk", CreateWithAttributes<Member>, nullptr);
        OperationRegistry::RegisterClass("BeginNonfatal", CreateWithoutAttributes<Plain>, nullptr);
        OperationRegistry::RegisterClass("EndNonfatal", nullptr, CreateClosing<Plain>);
    }
    void TearDown() override
    {
        OperationRegistry::Reset();
        Global::Symbols().Clear();
    }
    // The parser lives only for this call; the operations it made stay in the caller's list for
    // inspection.
    InstallerResult Parse(const std::string& script, OperationList& list)
    {
        Global::Symbols().Reset();
        FileListParser parser(list);
        return parser.LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
    }
};

TEST_F(OperationsFactoryParser, RefusedAttributesStillListTheOperation)
{
    OperationList list;
    const InstallerResult result =
        Parse("<then><nonfatal><must_exist count=\"2\" Count=\"3\"/><flunk text=\"x\"/></nonfatal></then>", list);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Unrecognized attribute \"Count\". (AttributeParser::Parse)");
    // The four are the opening nonfatal, must_exist, flunk and the closing nonfatal. The error
    // from "Count" neither ends the parse nor drops its element, whose count stays 2 from the
    // lowercase attribute.
    ASSERT_EQ(list.operations.size(), 4u);
    EXPECT_NE(dynamic_cast<Plain*>(list.operations[0]), nullptr);
    auto* family = dynamic_cast<Family*>(list.operations[1]);
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(family->count, 2);
    auto* member = dynamic_cast<Member*>(list.operations[2]);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->text, "member:x");
    EXPECT_NE(dynamic_cast<Plain*>(list.operations[3]), nullptr);
}

TEST_F(OperationsFactoryParser, AnAttributeOnAPlainElementIsTheClasssMessage)
{
    OperationList list;
    const InstallerResult result = Parse("<then><nonfatal x=\"1\"></nonfatal></then>", list);
    // The factory gives no object for the opening tag, so nothing is listed for it, yet parsing
    // goes on to the closing tag. The localization table is empty here, hence the angle brackets.
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Unrecognized attribute. <ContactTechSupport> (Plain::Create)");
    ASSERT_EQ(list.operations.size(), 1u);  // only the closing one
    EXPECT_NE(dynamic_cast<Plain*>(list.operations[0]), nullptr);
}

}  // namespace
}  // namespace Corvalde::Installer
