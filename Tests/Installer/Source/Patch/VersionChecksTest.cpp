/*
 * Checks how a version line is parsed, compared and reported. CompareVersion splits the line into
 * file, expected version and mask, has a reader fetch the installed version, masks it and hands
 * both versions to a check. A fake reader driven by file-level variables stands in for real
 * bundles, so the fixture resets them before each test. The result is code 0, or 3 with a message,
 * and the masked version goes into the shared state. Component checks use real folders instead and
 * find the build through the blueprint registry.
 */
#include "Patch/VersionChecks.h"

#include <gtest/gtest.h>

#include <string>

#include "PatchPlanTestSupport.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::S;

// The reader the checks call: it records the path and answers gInstalled.
Version::VersionNumber gInstalled;
bool gReadable = true;
// Still empty after a call if the reader was not reached, which shows that a bad line is rejected
// before anything is read.
std::string gReadPath;

bool FakeReader(const char* path, Version::VersionNumber& out)
{
    gReadPath = path;
    if (gReadable) out = gInstalled;
    return gReadable;
}

class PatchPlanVersionChecks : public Testing::PatchPlanTest {
protected:
    void SetUp() override
    {
        PatchPlanTest::SetUp();
        gInstalled = Version::VersionNumber(1, 0, 0, 0);
        gReadable = true;
        gReadPath.clear();
    }
};

constexpr char kAllBits[] = "0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF";

TEST_F(PatchPlanVersionChecks, LessThanPassesOnlyForALowerVersion)
{
    // This mask has each bit set and so keeps the installed version whole. $(InstallPath) gives
    // way to the folder argument.
    const std::string line = std::string("\"$(InstallPath)\\Vantor II.app\" 1.0.0.0 ") + kAllBits;
    gInstalled = Version::VersionNumber(0, 9, 0, 0);
    InstallerResult result = CompareVersion("\\games\\VN\\", line.c_str(), FakeReader, CheckVersionLessThan);
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(gReadPath, "/games/VN/Vantor II.app");
    EXPECT_EQ(S(State().sourceVersion), "0.9.0.0");

    gInstalled = Version::VersionNumber(1, 0, 0, 0);
    // This folder has no trailing separator, unlike the one above, yet both must lead to the same
    // path. Equal versions are not lower, so the check fails.
    result = CompareVersion("\\games\\VN", line.c_str(), FakeReader, CheckVersionLessThan);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Vantor II.app must be older than 1.0.0.0; you have 1.0.0.0.");
    EXPECT_EQ(gReadPath, "/games/VN/Vantor II.app");
}

TEST_F(PatchPlanVersionChecks, TheMaskClearsInstalledPartsBeforeTheCheck)
{
    gInstalled = Version::VersionNumber(1, 2, 3, 16755);
    const InstallerResult result =
        CompareVersion("\\VN\\", "Game.app 1.2.3.0 255.255.255.0", FakeReader, CheckVersionEqualTo);
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(S(State().sourceVersion), "1.2.3.0");
    EXPECT_EQ(gReadPath, "/VN/Game.app");
}

TEST_F(PatchPlanVersionChecks, AQuotedFileMayHoldBlanksAndNamesTheMessage)
{
    gInstalled = Version::VersionNumber(2, 0, 0, 0);
    const InstallerResult result = CompareVersion("\\VN\\", "\"$(InstallPath)\\My Game.app\" 1.0.0.0 255.255.255.255",
                                                  FakeReader, CheckVersionEqualTo);
    EXPECT_EQ(gReadPath, "/VN/My Game.app");
    EXPECT_EQ(S(result.message), "My Game.app must be 1.0.0.0 exactly; you have the newer 2.0.0.0.");
}

TEST_F(PatchPlanVersionChecks, PartsCompareAsSignedNumbers)
{
    // An expected 0xFFFFFFFF is -1: every installed version is newer.
    const InstallerResult result =
        CompareVersion("\\VN\\", "Game.app 0xFFFFFFFF.0.0.0 0xFFFFFFFF.0.0.0", FakeReader, CheckVersionEqualTo);
    EXPECT_EQ(S(result.message), "Game.app must be -1.0.0.0 exactly; you have the newer 1.0.0.0.");
    // The mask 017 keeps the installed 1, which equals 0x1, and equal does not pass as less.
    EXPECT_EQ(CompareVersion("\\VN\\", "Game.app 0x1.0.0.0 017.0.0.0", FakeReader, CheckVersionLessThan).code, 3);
}

TEST_F(PatchPlanVersionChecks, UnreadableLinesAndBundles)
{
    // A marker: neither a bad line nor a failed read may replace the version recorded before.
    State().sourceVersion = "kept";
    // The lines lack the mask, lack the fourth version part, overflow or are empty. The low 32
    // bits of 0x100000001 are 1, so a parser that cut the number would accept that line and reach
    // the reader.
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"Game.app 1.0.0.0", "Unrecognized version parameters: \"Game.app 1.0.0.0\". Call support."},
        {"Game.app 1.0.0 1.1.1.1", "Unrecognized version parameters: \"Game.app 1.0.0 1.1.1.1\". Call support."},
        // Beyond 32 bits fails like a missing part, never cut to its low bits.
        {"Game.app 0x100000001.0.0.0 1.1.1.1",
         "Unrecognized version parameters: \"Game.app 0x100000001.0.0.0 1.1.1.1\". Call support."},
        {"", "Unrecognized version parameters: \"\". Call support."},
    };
    for (const auto& c : cases) {
        const InstallerResult result = CompareVersion("\\VN\\", c.line, FakeReader, CheckVersionLessThan);
        EXPECT_EQ(result.code, 3) << c.line;
        EXPECT_EQ(S(result.message), c.message);
    }
    EXPECT_TRUE(gReadPath.empty());

    gReadable = false;
    const InstallerResult result =
        CompareVersion("\\VN\\", "\"$(InstallPath)\\Gone.app\" 1.0.0.0 1.1.1.1", FakeReader, CheckVersionLessThan);
    EXPECT_EQ(S(result.message), "Error reading \"/VN/Gone.app\". Call support. (CompareVersion)");
    EXPECT_EQ(S(State().sourceVersion), "kept");
}

TEST_F(PatchPlanVersionChecks, TheThreeChecks)
{
    const Version::VersionNumber v1(1, 0, 0, 0);
    const Version::VersionNumber v2(1, 0, 1, 0);
    // The installed version is passed before the expected one; swapping them would turn older into
    // newer in the messages.
    EXPECT_EQ(CheckVersionLessThan("x", v1, v2).code, 0);
    EXPECT_EQ(CheckVersionLessThan("x", v2, v1).code, 3);
    EXPECT_EQ(CheckVersionEqualTo("x", v1, v1).code, 0);
    EXPECT_EQ(S(CheckVersionEqualTo("x", v1, v2).message), "x must be 1.0.1.0 exactly; you have the older 1.0.0.0.");
    EXPECT_EQ(CheckVersionNotEqualTo("x", v1, v2).code, 0);
    EXPECT_EQ(S(CheckVersionNotEqualTo("x", v1, v1).message), "x must not be 1.0.0.0.");
}

TEST_F(PatchPlanVersionChecks, LanguageNeedsFourCharacters)
{
    // Leading blanks are skipped and at most four characters are taken, so enUSX passes as enUS.
    // Fewer than four fail, yet what was read is still written out.
    const struct {
        const char* value;
        int32_t code;
        const char* read;
    } cases[] = {{"en", 3, "en"}, {"enUS", 0, "enUS"}, {"enUSX", 0, "enUS"}, {"", 3, ""}, {"  deDE", 0, "deDE"}};
    for (const auto& c : cases) {
        // Four letters and the closing zero need five bytes. The x filling shows that the zero is
        // really written.
        char code[5] = {'x', 'x', 'x', 'x', 'x'};
        const InstallerResult result = SetLanguage(c.value, code);
        EXPECT_EQ(result.code, c.code) << c.value;
        EXPECT_STREQ(code, c.read);
    }
    char code[5];
    EXPECT_EQ(S(SetLanguage("en", code).message), "Locale code not recognized: \"en\". Call support. (SetLanguage)");
}

TEST_F(PatchPlanVersionChecks, ComponentBuildsComeFromTheBlueprintRegistry)
{
    const fs::path product = Temp("VN");
    fs::create_directories(product / "Versions/Base16755/VT2.app/Contents/Resources");
    Version::Testing::WriteFile(product / "Versions/Base16755/VT2.app/Contents/Resources/CorvaldeComponent.xml",
                                "<component><product>VN</product><name>Mac</name><version>15000</version>"
                                "</component>");
    ASSERT_TRUE(Version::SetProductBInstallPath(product.string()));
    const std::string folder = InstallerForm(product);
    // The build number alone is compared: 15000 and 1.0.2.15000 both equal the installed 15000.
    // {Platform} matches the component named Mac here. VN without a component name finds no build
    // to match, while an empty line asks for nothing and passes.
    const struct {
        const char* line;
        VersionCheck check;
        int32_t code;
    } cases[] = {
        {"\"VN.{Platform}\" 15000", CheckVersionEqualTo, 0},
        {"VN.{Platform} 1.0.2.15000", CheckVersionEqualTo, 0},
        {"VN.Mac 15001", CheckVersionLessThan, 0},
        {"VN.Mac 15000", CheckVersionLessThan, 3},
        // No blueprint: build 0 against the expected build.
        {"Nope.Mac 1", CheckVersionEqualTo, 3},
        {"Nope.Mac 0", CheckVersionEqualTo, 0},
        {"VN 15000", CheckVersionEqualTo, 3},
        {"", CheckVersionEqualTo, 0},
    };
    for (const auto& c : cases) {
        const InstallerResult result = PatchList::CompareComponentVersion(folder.c_str(), c.line, c.check);
        EXPECT_EQ(result.code, c.code) << c.line << ": " << S(result.message);
    }
    EXPECT_EQ(S(PatchList::CompareComponentVersion(folder.c_str(), "Nope.Mac 1", CheckVersionEqualTo).message),
              folder + " must be 1.0.0.0 exactly; you have the older 0.0.0.0.");

    // The registry is built anew for every check: a component installed
    // since the last one is seen.
    fs::remove_all(product / "Versions");
    // With the folder gone the build counts as 0, so the equality with 15000 that held before now
    // fails.
    EXPECT_EQ(PatchList::CompareComponentVersion(folder.c_str(), "VN.Mac 15000", CheckVersionEqualTo).code, 3);
}

TEST_F(PatchPlanVersionChecks, AFoundBlueprintWhoseComponentCannotBeReadFails)
{
    const fs::path product = Temp("VN");
    // The app folder is made without its component file. That must be a read error, unlike a
    // missing blueprint, which counts as build 0.
    fs::create_directories(product / "Versions/Base16755/VT2.app");
    ASSERT_TRUE(Version::SetProductBInstallPath(product.string()));
    const InstallerResult result =
        PatchList::CompareComponentVersion("\\VN\\", "VN.{Platform} 15000", CheckVersionEqualTo);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Error reading \"/VN/\". Call support. (CompareVersion)");
}

}  // namespace
}  // namespace Corvalde::Installer
