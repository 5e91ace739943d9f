/*
 * Checks how a version is read from a bundle's property list and what becomes of the caller's
 * value when that fails. DecodeInfoPlistVersion holds the choice between the two version texts,
 * and the bundle, file and product readers return its four parts under different rules on failure.
 * The last test goes through a locator, which turns the same version into a single component.
 * Results are compared as arrays of four numbers.
 */
#include "Version/InfoPlist.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "Engine/PatchServices.h"
#include "Version/ComponentLocator.h"
#include "VersionTestSupport.h"

namespace Corvalde::Version {
namespace {

using Testing::Fixture;
using Parts = std::array<int32_t, 4>;

// An array can be compared as a whole and printed by the test framework.
Parts PartsOf(const VersionNumber& value)
{
    return {value.parts[0], value.parts[1], value.parts[2], value.parts[3]};
}

TEST(VersionInfoPlistVersion, FixtureBundles)
{
    const struct {
        const char* bundle;
        bool ok;
        Parts parts;
    } cases[] = {
        {"A.app", true, {2, 0, 1, 8000}},  // CorvaldeFileVersion wins over CFBundleVersion 7.1
        {"B.app", true, {5, 0, 0, 0}},     // binary; parts not given stay 0
        {"C.app", false, {0, 0, 0, 0}},    // no version key
        {"D.app", true, {0, 3, 0, 9000}},
        {"E.app", false, {0, 0, 0, 0}},    // an integer is no version text
        {"F.app", true, {1, 2, 3, 0}},     // the part beyond 32 bits ends the scan
        {"Missing.app", false, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Created anew for each case, so the zeros expected from failing bundles cannot be left
        // over from an earlier row.
        VersionNumber version;
        EXPECT_EQ(ReadInfoPlistVersion(Fixture("plists/") + c.bundle, version), c.ok) << c.bundle;
        EXPECT_EQ(PartsOf(version), c.parts) << c.bundle;
    }
    // Backslashes are read as slashes; a path beyond 1023 bytes is refused.
    std::string windows = Fixture("plists/A.app");
    for (char& c : windows)
        if (c == '/') c = '\\';
    VersionNumber version;
    EXPECT_TRUE(ReadInfoPlistVersion(windows, version));
    // The path is 1 + 1100 + 6 = 1107 bytes long, beyond the limit.
    EXPECT_FALSE(ReadInfoPlistVersion("/" + std::string(1100, 'a') + "/A.app", version));
}

TEST(VersionInfoPlistVersion, DecodeRulesOnValues)
{
    const std::string four = "1.2.3.4";
    const std::string two = "9.8";
    const std::string none = "beta";
    VersionNumber out;
    // The first text is the file version and is preferred, but it counts only with all four parts.
    // "9.8" in that place gives way to the second text, which may be shorter and leaves the
    // missing parts at 0.
    EXPECT_TRUE(DecodeInfoPlistVersion(&four, &two, out));
    EXPECT_EQ(PartsOf(out), (Parts{1, 2, 3, 4}));
    EXPECT_TRUE(DecodeInfoPlistVersion(&two, &two, out));  // a file version needs all four
    EXPECT_EQ(PartsOf(out), (Parts{9, 8, 0, 0}));
    // The incomplete file version has no second text to fall back on, so nothing is decoded.
    EXPECT_FALSE(DecodeInfoPlistVersion(&two, nullptr, out));
    EXPECT_FALSE(DecodeInfoPlistVersion(nullptr, &none, out));
    EXPECT_FALSE(DecodeInfoPlistVersion(nullptr, nullptr, out));
}

TEST(VersionBundleVersionRead, FailureLeavesTheCallersValue)
{
    VersionNumber version;
    version.parts[0] = 3;
    // Sets all four parts to -1, a value no fixture yields, so any write by a failing read would
    // show.
    version.SetInvalid();
    EXPECT_FALSE(ReadBundleVersion("/nowhere/Game.app", version));
    EXPECT_EQ(PartsOf(version), (Parts{-1, -1, -1, -1}));
    EXPECT_FALSE(ReadBundleVersion(nullptr, version));
    EXPECT_FALSE(ReadBundleVersion("", version));
    EXPECT_FALSE(ReadBundleVersionAt(Fixture("plists/C.app"), version));
    EXPECT_EQ(PartsOf(version), (Parts{-1, -1, -1, -1}));
    EXPECT_TRUE(ReadBundleVersionAt(Fixture("plists/A.app"), version));
    EXPECT_EQ(PartsOf(version), (Parts{2, 0, 1, 8000}));

    VersionNumber file(7, 7, 7, 7);
    EXPECT_TRUE(ReadFileVersion(Fixture("plists/B.app").c_str(), &file));
    EXPECT_EQ(PartsOf(file), (Parts{5, 0, 0, 0}));
    // The output may be null when only the existence of a version matters.
    EXPECT_TRUE(ReadFileVersion(Fixture("plists/B.app").c_str(), nullptr));
    EXPECT_FALSE(ReadFileVersion(Fixture("plists/C.app").c_str(), &file));
    // The failed read of C.app left the parts of B.app in place.
    EXPECT_EQ(PartsOf(file), (Parts{5, 0, 0, 0}));

    VersionNumber product(7, 7, 7, 7);
    EXPECT_FALSE(ReadProductVersion("", product));
    // An empty path is turned down before the output is touched, unlike the bundle without a
    // version below.
    EXPECT_EQ(PartsOf(product), (Parts{7, 7, 7, 7}));
    EXPECT_FALSE(ReadProductVersion(Fixture("plists/C.app").c_str(), product));
    EXPECT_EQ(PartsOf(product), (Parts{0, 0, 0, 0}));  // overwritten even on failure
}

// The engine calls the same reader under its own namespace, as the install
// thread's usage statistics do.
TEST(VersionBundleVersionRead, TheEngineReadsRealBundles)
{
    // This type belongs to the engine's own namespace, so the call proves that its reader works
    // separately from the one tested above.
    Installer::Version::VersionNumber version;
    version.SetInvalid();
    EXPECT_TRUE(Installer::Version::ReadBundleVersion(Fixture("plists/D.app").c_str(), version));
    EXPECT_EQ(version.parts[3], 9000);
}

// Product A's game (kind 5).
class PlistPlace : public ComponentLocator {
public:
    // Hands the bundle path to the decoder unchanged, with the property list kind fixed.
    explicit PlistPlace(const std::string& path) : ComponentLocator(kDecodeInfoPlist, 0), path_(path) {}
    bool Locate(std::string& out) const override
    {
        out = path_;
        return true;
    }

private:
    std::string path_;
};

TEST(VersionInfoPlistComponent, GameBuildAndTestBuild)
{
    std::vector<Component> out;
    ASSERT_TRUE(PlistPlace(Fixture("plists/A.app")).DecodeVersion(out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].product.ToString(), "Ash");
    EXPECT_EQ(out[0].name.ToString(), "Game");
    // Only the last part of the version is kept: 2.0.1.8000 becomes "8000".
    EXPECT_EQ(out[0].version, "8000");
    EXPECT_EQ(out[0].path, Fixture("plists/A.app"));
    ASSERT_TRUE(PlistPlace(Fixture("plists/D.app")).DecodeVersion(out));
    // The bundle with version 0.3.0.9000 is reported under the test product's code.
    EXPECT_EQ(out[0].product.ToString(), "AshT");
    EXPECT_EQ(out[0].version, "9000");
    EXPECT_FALSE(PlistPlace(Fixture("plists/C.app")).DecodeVersion(out));
    // The failed read empties the vector, which still held the component of D.app.
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace Corvalde::Version
