/*
 * Checks how an installed component is found, from its four-byte code up to the registry of
 * blueprints. A locator yields a path and a decode kind, DecodeVersion turns these into
 * components, and a blueprint asks its locators in order until one yields the wanted product and
 * name. Small locators with a fixed path stand in for real places, while the registry-path tests
 * record install folders themselves. Failed assertions are recorded, so tests can count them. The
 * blueprint registry is shared by the whole process and keeps its first kind until it is deleted.
 */
#include "Version/ComponentLocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Version/BlueprintRegistry.h"
#include "Version/ComponentBlueprint.h"
#include "Version/ComponentCode.h"
#include "VersionTestSupport.h"

namespace Corvalde::Version {
namespace {

using Testing::RecordAsserts;
using Testing::RecordedAsserts;
using Testing::WriteFile;

// A code packs up to four characters with the first in the highest byte and zeros behind a short
// text. "VN" is 0x56 and 0x4E, hence 0x564E0000; "enUSextra" loses everything after its fourth
// character.
TEST(VersionComponentCodeValue, TextNumberAndBytes)
{
    const struct {
        const char* text;
        const char* back;
        int32_t number;
    } cases[] = {
        {"Tool", "Tool", 0x546F6F6C},
        {"VN", "VN", 0x564E0000},
        {"Ash", "Ash", 0x41736800},
        {"enUSextra", "enUS", 0x656E5553},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        const ComponentCode code(c.text);
        EXPECT_EQ(code.ToString(), c.back) << c.text;
        EXPECT_EQ(code.Number(), c.number) << c.text;
    }
    EXPECT_NE(ComponentCode("VN"), ComponentCode("VNB"));
    EXPECT_EQ(ComponentCode("Ash").Byte(3), 0);

    RecordAsserts record;
    // Index 4 lies past the last byte: one assertion is recorded and the first byte comes back.
    EXPECT_EQ(ComponentCode("Ash").Byte(4), 'A');
    EXPECT_EQ(RecordedAsserts().size(), 1u);
}

// The split is at the first '#', so a second one belongs to the inner part. Only empty text is
// refused; either half alone may be empty.
TEST(VersionSplitLocatorPathText, ArchiveAndInnerParts)
{
    const struct {
        const char* text;
        bool ok;
        const char* archive;
        const char* inner;
    } cases[] = {
        {"", false, "", ""},
        {"Data/tools.QPK", true, "Data/tools.QPK", ""},
        {"a.QPK#Campaigns/x#y", true, "a.QPK", "Campaigns/x#y"},
        {"a.QPK#", true, "a.QPK", ""},
        {"#inner", true, "", "inner"},
    };
    for (const auto& c : cases) {
        // The old values show that both outputs are overwritten, even when the text is refused.
        std::string archive = "old";
        std::string inner = "old";
        EXPECT_EQ(SplitLocatorPath(c.text, archive, inner), c.ok) << c.text;
        EXPECT_EQ(archive, c.archive) << c.text;
        EXPECT_EQ(inner, c.inner) << c.text;
    }
}

// A place whose descriptions are fixed, counting how often it was read.
class FixedPlace : public ComponentLocator {
public:
    FixedPlace(const std::string& folder, int32_t kind = kDecodeBundleXML) : ComponentLocator(kind, 0), folder_(folder) {}
    bool Locate(std::string& out) const override
    {
        out = folder_;
        return true;
    }
    // Each derived locator has to override this. The base version would copy only the kind and
    // flags, and the clone would no longer know its place.
    std::unique_ptr<ComponentLocator> Clone() const override { return std::make_unique<FixedPlace>(*this); }

private:
    std::string folder_;
};

class VersionComponentBlueprintFind : public Testing::VersionTest {
protected:
    // A bundle whose component XML lists the given components.
    std::string Bundle(const std::string& name, const std::string& components)
    {
        const auto folder = Temp(name);
        // The description file has to sit at this path inside the bundle for the bundle kinds to
        // find it.
        WriteFile(folder / "Contents" / "Resources" / "CorvaldeComponent.xml",
                  "<components>" + components + "</components>");
        return folder.string();
    }
};

TEST_F(VersionComponentBlueprintFind, EarlierLocatorsWinAndMismatchesGoOn)
{
    const std::string other = Bundle("Other.bundle",
                                     "<component><product>VN</product><name>enUS</name><version>1</version></component>");
    const std::string first = Bundle("First.bundle",
                                     "<component><product>VN</product><name>1Plr</name><version>2</version></component>");
    const std::string second = Bundle("Second.bundle",
                                      "<component><product>VN</product><name>1Plr</name><version>3</version></component>");
    // The missing folder yields nothing and the second bundle lists only enUS, so the search goes
    // on past both. The first bundle then answers with version 2 before version 3 is reached.
    ComponentBlueprint blueprint("VN", "1Plr", std::make_unique<FixedPlace>(Temp("missing").string()),
                                 std::make_unique<FixedPlace>(other), std::make_unique<FixedPlace>(first, kDecodeNone),
                                 std::make_unique<FixedPlace>(first), std::make_unique<FixedPlace>(second));
    // The kind-1 locator is not kept.
    ASSERT_EQ(blueprint.locators.size(), 4u);
    std::unique_ptr<Component> found;
    ASSERT_TRUE(blueprint.FindComponent(found));
    EXPECT_EQ(found->version, "2");
    EXPECT_EQ(found->path, first);

    // Copies clone the locators; a blueprint with no match answers false.
    ComponentBlueprint copy = blueprint;
    copy.name = "deDE";
    copy.AddLocatorFront(std::make_unique<FixedPlace>(second));
    copy.AddLocator(nullptr);
    // Four cloned locators and one added in front make five; the null one is ignored.
    EXPECT_EQ(copy.locators.size(), 5u);
    EXPECT_FALSE(copy.FindComponent(found));
    // A failed search clears the result of the earlier one.
    EXPECT_EQ(found, nullptr);
    // The original still finds its component, so the copy's new name and extra locator did not
    // reach it.
    ASSERT_TRUE(blueprint.FindComponent(found));
}

TEST_F(VersionComponentBlueprintFind, InstallFolderFromEitherRootElseTheWorkingDirectory)
{
    // The record names root 1, and the locator below adds root 2 as its second choice.
    const RegistryPath record(1, "Ashmoor", "InstallPath");
    const RegistryPathLocator locator(record, 2, "Data/tools.QPK", kDecodeArchiveXML);
    char here[1024];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    std::string out;
    EXPECT_TRUE(locator.Locate(out));
    // With nothing recorded under either root, the working directory serves as the base.
    EXPECT_EQ(out, std::string(here) + "/Data/tools.QPK");

    const std::string machine = Temp("machine").string();
    std::filesystem::create_directories(machine);
    RecordInstallFolder(2, "Ashmoor", machine);
    EXPECT_TRUE(locator.Locate(out));
    EXPECT_EQ(out, machine + "/Data/tools.QPK");
    // Without the second root only the first is asked.
    RegistryPathLocator firstRootOnly(record, "Data/tools.QPK", kDecodeArchiveXML);
    EXPECT_TRUE(firstRootOnly.Locate(out));
    EXPECT_EQ(out, std::string(here) + "/Data/tools.QPK");
    // A fallback base takes the working directory's place, and only its place.
    firstRootOnly.fallbackBase = "/opt/fallback";
    EXPECT_TRUE(firstRootOnly.Locate(out));
    EXPECT_EQ(out, "/opt/fallback/Data/tools.QPK");
    RegistryPathLocator withFallback = locator;
    withFallback.fallbackBase = "/opt/fallback";
    EXPECT_TRUE(withFallback.Locate(out));
    // A recorded install folder takes precedence over the fallback base.
    EXPECT_EQ(out, machine + "/Data/tools.QPK");

    const std::string user = Temp("user").string();
    std::filesystem::create_directories(user);
    RecordInstallFolder(1, "Ashmoor", user);
    EXPECT_TRUE(locator.Locate(out));
    // Root 1 wins over root 2 although it was recorded later, so the order of the roots decides.
    EXPECT_EQ(out, user + "/Data/tools.QPK");

    // Cloned through the base type, the locator must keep both roots, the relative path and the
    // kind.
    const std::unique_ptr<ComponentLocator> clone = locator.Clone();
    EXPECT_TRUE(clone->Locate(out));
    EXPECT_EQ(out, user + "/Data/tools.QPK");
    EXPECT_EQ(clone->kind, kDecodeArchiveXML);
}

TEST_F(VersionComponentBlueprintFind, InvalidAndUnknownKindsAreFailedAssertions)
{
    RecordAsserts record;
    std::vector<Component> out;
    EXPECT_FALSE(FixedPlace("/x", kDecodeInvalid).DecodeVersion(out));
    EXPECT_FALSE(FixedPlace("/x", 11).DecodeVersion(out));
    for (int32_t kind : {1, 2, 3, 7, 10}) EXPECT_FALSE(FixedPlace("/x", kind).DecodeVersion(out)) << kind;
    // Only the invalid and the unknown kind asserted. The five kinds in the loop answer false
    // without an assertion.
    ASSERT_EQ(RecordedAsserts().size(), 2u);
    EXPECT_EQ(RecordedAsserts()[0].message, "Attempting to decode invalid locator");
    EXPECT_EQ(RecordedAsserts()[1].message, "Unrecognized decode type '11' for '/x'");

    // The base class knows no place.
    EXPECT_FALSE(ComponentLocator(kDecodeBundleXML, 0).DecodeVersion(out));
    EXPECT_EQ(RecordedAsserts().size(), 3u);
    EXPECT_EQ(RecordedAsserts()[2].expression, "false");
    EXPECT_EQ(ComponentLocator(kDecodeBundleXML, 3).Clone()->flags, 3u);
}

class VersionBlueprintRegistryLife : public Testing::VersionTest {};

TEST_F(VersionBlueprintRegistryLife, BuiltOnceUntilDeleted)
{
    BlueprintRegistry& first = GetBlueprintRegistry(kProductA);
    EXPECT_EQ(first.GetProductCode(), "Ash");
    EXPECT_EQ(first.blueprints.size(), 35u);
    // Another kind returns the same registry unchanged.
    BlueprintRegistry& again = GetBlueprintRegistry(kProductB);
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(again.GetProductCode(), "Ash");
    // The references taken above must not be used after this call.
    DeleteBlueprintRegistry();
    BlueprintRegistry& product = GetBlueprintRegistry(kProductB);
    EXPECT_EQ(product.GetProductCode(), "VN");
    EXPECT_EQ(product.kind, kProductB);
    EXPECT_EQ(ProductCodeOf(kProductBTest), "VN");
    // Leaves no registry behind, so that a later test can build one of its own kind.
    DeleteBlueprintRegistry();
}

}  // namespace
}  // namespace Corvalde::Version
