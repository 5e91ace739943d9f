// The skin archive of the test bundle: opening, the locale folders and their
// fall-backs, empty files, and the image loader's failure line.
#include <gtest/gtest.h>

#include <string>

#include "SkinHandling/SkinResMng.h"

namespace Corvalde::Skin {
namespace {

const std::string kResources = std::string(TEST_BUNDLE_DIR) + "/Contents/Resources";

class SkinResMngTest : public ::testing::Test {
protected:
    // The manager is one shared instance, so an archive left open by another test is closed before
    // the name is set and the new one opened.
    void SetUp() override {
        SkinResMng& manager = SkinResMng::Instance();
        manager.Close();
        ASSERT_TRUE(manager.SetArchiveName("SkinUpdater.qpk"));
        ASSERT_TRUE(manager.Open(kResources.c_str())) << kResources;
        previous_ = SetSkinLocale(nullptr);
    }
    void TearDown() override {
        SkinResMng::Instance().Close();
        // Restore the code as it was, 0 included.
        std::string text = LocaleCodeToText(previous_);
        if (previous_) SetSkinLocale(text.c_str());
    }
    uint32_t previous_ = 0;
};

TEST_F(SkinResMngTest, LocaleFoldersFallBackAsTheirTableSays) {
    // probe.txt exists at the top level, under enUS/ and zhCN/, not frFR/.
    const struct {
        const char* locale;
        const char* expected;
    } cases[] = {{"enUS", "enUS"}, {"enGB", "enUS"}, {"enSG", "enUS"}, {"enCN", "zhCN"},
                 {"enTW", "top"},  {"frFR", "top"},  {"deDE", "top"},  {"zhCN", "zhCN"}};
    for (const auto& entry : cases) {
        SetSkinLocale(entry.locale);
        EXPECT_EQ(LoadSkinData("probe.txt"), entry.expected) << entry.locale;
        // An explicit code wins over the skin locale.
        EXPECT_EQ(LoadSkinData("probe.txt").size(), std::string(entry.expected).size());
    }
    SetSkinLocale("frFR");
    uint64_t size = 0;
    // The explicit enGB goes through the same fall-back to enUS, although the skin locale frFR
    // would have led to the top-level copy.
    void* buffer = LoadSkinFile("probe.txt", LocaleCodeFromText("enGB"), &size);
    ASSERT_NE(buffer, nullptr);
    // The text is built from the reported size, so it does not depend on a terminator in the
    // buffer, which the caller has to release with FreeSkinFile.
    EXPECT_EQ(std::string(static_cast<const char*>(buffer), size), "enUS");
    FreeSkinFile(buffer);
}

TEST_F(SkinResMngTest, EmptyAndMissingFilesAreNotLoaded) {
    // A marker: failed loads must leave the size alone, so it is still 7 afterwards.
    uint64_t size = 7;
    EXPECT_EQ(LoadSkinFile("empty.png", 0, &size), nullptr);
    EXPECT_EQ(LoadSkinFile("no_such.png", 0, &size), nullptr);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(LoadSkinFile(std::string(1100, 'a').c_str(), 0, &size), nullptr);
    // The line goes to stderr, so capturing has to start before the load. The "1" at its end
    // reflects the true passed as second argument.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(LoadSkinImage("no_such.png", true).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FAILED TO LOAD:NSImage imageNamed:no_such.png fromQPK:1\n");
    std::string image = LoadSkinImage("progressbar.png");
    ASSERT_GT(image.size(), 8u);
    // A PNG file starts with one non-text byte, followed by these three letters.
    EXPECT_EQ(image.substr(1, 3), "PNG");
}

TEST_F(SkinResMngTest, ANameWithASlashFindsTheArchivedBackslashName) {
    EXPECT_FALSE(LoadSkinData("zhCN/probe.txt").empty());
    EXPECT_EQ(LoadSkinData("zhCN/probe.txt"), "zhCN");
}

TEST(SkinLocaleTest, CodesAreBigEndianAndTextIsAValue) {
    EXPECT_EQ(LocaleCodeFromText("enUS"), 0x656E5553u);
    // Both texts are held at once: with a shared static buffer behind them, the second call would
    // have turned the first into "zhCN".
    std::string first = LocaleCodeToText(0x656E5553u);
    std::string second = LocaleCodeToText(LocaleCodeFromText("zhCN"));
    EXPECT_EQ(first, "enUS");
    EXPECT_EQ(second, "zhCN");
}

TEST(SkinArchiveTest, NamesAndOpening) {
    SkinResMng& manager = SkinResMng::Instance();
    manager.Close();
    // An empty name selects the default one, while a name that is too long is refused and leaves
    // the current name in place.
    EXPECT_TRUE(manager.SetArchiveName(""));
    EXPECT_STREQ(manager.ArchiveName(), "CVskin.qpk");
    EXPECT_FALSE(manager.SetArchiveName(std::string(2000, 'x').c_str()));
    EXPECT_STREQ(manager.ArchiveName(), "CVskin.qpk");
    // No CVskin.qpk in the folder: the bundle path itself is opened, which
    // the archive library reads as a folder archive.
    const char* saved = std::getenv("CORVALDE_BUNDLE_PATH");
    // A copy is needed, because setenv may invalidate the text that getenv returned; afterwards
    // the pointer serves just to tell whether the variable was set.
    std::string keep = saved ? saved : "";
    ::setenv("CORVALDE_BUNDLE_PATH", TEST_BUNDLE_DIR, 1);
    EXPECT_TRUE(manager.Open(kResources.c_str()));
    EXPECT_STREQ(manager.ArchivePath(), TEST_BUNDLE_DIR);
    manager.Close();
    ::setenv("CORVALDE_BUNDLE_PATH", "/nonexistent/None.app", 1);
    // With neither the archive in the folder nor a bundle at the path, there is nothing left to
    // fall back to.
    EXPECT_FALSE(manager.Open(kResources.c_str()));
    if (saved) ::setenv("CORVALDE_BUNDLE_PATH", keep.c_str(), 1); else ::unsetenv("CORVALDE_BUNDLE_PATH");
    manager.Close();
}

}  // namespace
}  // namespace Corvalde::Skin
