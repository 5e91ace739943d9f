/*
 * Tests the four-part version number and the registry path record that finds install folders.
 * Parsing is all or nothing, giving four parts or the invalid value, while the lower-level scan
 * reports how many parts it read and leaves the rest alone. The registry tests first check the
 * record's fields by themselves, then read real values from a settings store in a temporary
 * folder. Misuse is checked through a recorder that collects failed assertions while the calls
 * carry on.
 */
#include "Version/VersionNumber.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "Version/RegistryPath.h"
#include "VersionTestSupport.h"

namespace Corvalde::Version {
namespace {

using Testing::RecordAsserts;
using Testing::RecordedAsserts;

using Parts = std::array<int32_t, 4>;

Parts PartsOf(const VersionNumber& value)
{
    return {value.parts[0], value.parts[1], value.parts[2], value.parts[3]};
}

// Parse gives this for any text it rejects, even when the first parts were readable: 1.2.3 yields
// four times -1, not 1, 2, 3 and -1.
constexpr Parts kInvalid = {-1, -1, -1, -1};

TEST(VersionNumberParse, TableOfTexts)
{
    const struct {
        const char* text;
        Parts parts;
    } cases[] = {
        {"3.1.0.9902x", {3, 1, 0, 9902}},    // trailing text ignored
        {"1.2.3", kInvalid},                 // three numbers
        {"", kInvalid},
        {"1.2.3.-4", kInvalid},              // a negative part
        {"0.0.0.0", {0, 0, 0, 0}},
        {" 1. 2.+3.4", {1, 2, 3, 4}},        // blanks before each number and a sign, as the scan allows
        {"1 .2.3.4", kInvalid},              // but nothing before a dot
        {"a.b.c.d", kInvalid},
        {"4294967296.0.0.0", kInvalid},      // a part beyond 32 bits ends the scan
        {"1.2.3.99999999999", kInvalid},
        {"2147483647.0.0.2147483647", {2147483647, 0, 0, 2147483647}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        const VersionNumber value = VersionNumber::Parse(c.text);
        EXPECT_EQ(PartsOf(value), c.parts) << '"' << c.text << '"';
        EXPECT_EQ(value.IsValid(), c.parts != kInvalid) << '"' << c.text << '"';
    }
}

TEST(VersionNumberScan, PartsNotReachedKeepTheirValue)
{
    // The 7s mark parts the scan has not written.
    int32_t parts[4] = {7, 7, 7, 7};
    EXPECT_EQ(ScanVersionParts("5", parts, 4), 1);
    EXPECT_EQ(parts[0], 5);
    EXPECT_EQ(parts[1], 7);
    // The fourth number does not fit in 32 bits, so the scan returns 3 with 1, 2 and 3 stored and
    // the last 7 untouched.
    EXPECT_EQ(ScanVersionParts("1.2.3.99999999999", parts, 4), 3);
    EXPECT_EQ(parts[3], 7);
}

TEST(VersionNumberValue, ValidityClearCopyAndCompare)
{
    VersionNumber value(1, 2, 3, 4);
    EXPECT_TRUE(value.IsValid());
    value.SetInvalid();
    EXPECT_EQ(PartsOf(value), kInvalid);
    EXPECT_FALSE(value.IsValid());
    value.Clear(0);
    EXPECT_TRUE(value.IsValid());
    EXPECT_EQ(PartsOf(VersionNumber::Invalid()), kInvalid);
    EXPECT_EQ(VersionNumber::Size(), 4);

    VersionNumber copy;
    copy = VersionNumber(2, 0, 1, 8000);
    EXPECT_EQ(copy.ToString(), "2.0.1.8000");
    // The third part decides, 3 against 4, and the fourth is not reached even though 4 is larger
    // than 0. The line after swaps the order to show the answer is not true both ways.
    EXPECT_TRUE(VersionNumber(1, 2, 3, 4) < VersionNumber(1, 2, 4, 0));
    EXPECT_FALSE(VersionNumber(1, 2, 4, 0) < VersionNumber(1, 2, 3, 9));
    // The result is an index counted from 0, so a difference in the third part gives 2; equal
    // numbers give -1.
    EXPECT_EQ(VersionNumber(1, 2, 3, 4).FirstDifference(VersionNumber(1, 2, 4, 4)), 2);
    EXPECT_EQ(VersionNumber(1, 2, 3, 4).FirstDifference(VersionNumber(1, 2, 3, 4)), -1);
    EXPECT_TRUE(VersionNumber(1, 2, 3, 4) == VersionNumber::Parse("1.2.3.4"));
}

TEST(VersionNumberValue, BadIndexAndClearValueAreFailedAssertions)
{
    // Must live until the end of the test, since its destructor puts the earlier assert hook back.
    // Each bad call below fails exactly one assertion, which makes three records in call order.
    // Either bad index falls back to part 0, the 5.
    RecordAsserts record;
    VersionNumber value(5, 6, 7, 8);
    EXPECT_EQ(value.Part(-1), 5);
    EXPECT_EQ(value.Part(4), 5);
    value.Clear(-2);
    EXPECT_EQ(value.parts[3], -2);  // set all the same
    ASSERT_EQ(RecordedAsserts().size(), 3u);
    EXPECT_EQ(RecordedAsserts()[0].expression, "index >= 0");
    EXPECT_EQ(RecordedAsserts()[1].expression, "index < Size()");
    EXPECT_EQ(RecordedAsserts()[2].expression, "clearTo >= 0 || clearTo == k_invalidValue");
}

TEST(VersionRegistryPathRecord, KeyPresetResultAndAssignment)
{
    RegistryPath record(1, "Corvalde/Vantor II/Retail", "InstallPath");
    EXPECT_EQ(record.key, "Corvalde\\Vantor II\\Retail");
    EXPECT_EQ(RegistryPath(2, "", "X").key, "");

    // Root 0 and the key Nowhere lead to no stored value, so a successful Read proves that the
    // preset result is used before any lookup.
    RegistryPath preset(0, "Nowhere", "InstallPath");
    preset.result = "/preset/folder";
    std::string out = "old";
    EXPECT_TRUE(preset.Read(out));
    EXPECT_EQ(out, "/preset/folder");

    // Assignment keeps the target's preset; copying takes the source's.
    preset = record;
    EXPECT_EQ(preset.root, 1);
    EXPECT_EQ(preset.key, record.key);
    EXPECT_EQ(preset.result, "/preset/folder");
    const RegistryPath copied(preset);
    EXPECT_EQ(copied.result, "/preset/folder");
}

class VersionRegistryPathRead : public Testing::VersionTest {};

TEST_F(VersionRegistryPathRead, EachRootReadsItsOwnValuesAndOthersNothing)
{
    // Both folders are recorded under the same key and value name, so only the root can tell them
    // apart. They have to exist, because a record is resolved to a living folder when it is read.
    const std::string user = Temp("user-folder").string();
    const std::string machine = Temp("machine-folder").string();
    std::filesystem::create_directories(user);
    std::filesystem::create_directories(machine);
    RecordInstallFolder(1, "Ashmoor", user);
    RecordInstallFolder(2, "Ashmoor", machine);

    std::string out;
    EXPECT_TRUE(RegistryPath(1, "Ashmoor", "InstallPath").Read(out));
    EXPECT_EQ(out, user);
    EXPECT_TRUE(RegistryPath(2, "Ashmoor", "InstallPath").Read(out));
    EXPECT_EQ(out, machine);
    for (int32_t root : {0, 3, 4, 6, -1}) {
        // Set again for each root, as a failed Read must empty the string and not merely leave it.
        out = "old";
        EXPECT_FALSE(RegistryPath(root, "Ashmoor", "InstallPath").Read(out)) << root;
        EXPECT_EQ(out, "") << root;
    }
    out = "old";
    EXPECT_FALSE(RegistryPath(1, "Missing", "InstallPath").Read(out));
    EXPECT_EQ(out, "");
    // A recorded folder that is gone no longer resolves.
    std::filesystem::remove(user);
    EXPECT_FALSE(RegistryPath(1, "Ashmoor", "InstallPath").Read(out));
}

}  // namespace
}  // namespace Corvalde::Version
