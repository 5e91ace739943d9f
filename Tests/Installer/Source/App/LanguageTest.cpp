/*
 * Checks how locale variables and language names turn into the installer's four-letter locale
 * codes. GetUserLocalePreferences reads and cleans the variables, GetPreferredLocale picks a code
 * from them, and LanguageToLocaleCode translates a single name, with enUS as the result when
 * nothing fits. The fixture unsets the four variables before each test, so the machine's own
 * locale can't decide a result.
 */
#include "App/Language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace Corvalde::Installer {
namespace {

// Sets the locale variables for one test and puts them back afterwards.
class AppLanguage : public ::testing::Test {
protected:
    static constexpr const char* kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    void SetUp() override
    {
        for (int i = 0; i < 4; ++i) {
            const char* value = std::getenv(kVariables[i]);
            saved_[i] = value != nullptr ? std::string(value) : std::string();
            // An unset variable and an empty one both save as "", so this flag tells TearDown
            // whether to set or unset.
            had_[i] = value != nullptr;
            unsetenv(kVariables[i]);
        }
    }
    void TearDown() override
    {
        for (int i = 0; i < 4; ++i) {
            if (had_[i]) setenv(kVariables[i], saved_[i].c_str(), 1);
            else unsetenv(kVariables[i]);
        }
    }
    std::string saved_[4];
    bool had_[4] = {};
};

TEST_F(AppLanguage, LocaleCodesIgnoreCaseAndFallBackToEnUS)
{
    const struct {
        const char* text;
        const char* code;
    } cases[] = {
        {"English", "enUS"}, {"en_US", "enUS"}, {"Korean", "koKR"}, {"fr_FR", "frFR"}, {"GERMAN", "deDE"},
        {"Spanish", "esES"}, {"zh_TW", "zhTW"}, {"enTW", "zhTW"},   {"zhCN", "zhCN"},  {"en_gb", "enGB"},
        {"es_MX", "esMX"},   {"ruRU", "ruRU"},  {"it_IT", "itIT"},  {"plPL", "plPL"},  {"pt_BR", "ptBR"},
        // The localisation name of Italian is accepted by no row.
        {"Italian", "enUS"}, {"Russian", "enUS"}, {"", "enUS"},     {"xx", "enUS"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(LanguageToLocaleCode(c.text).c_str()), c.code) << c.text;
    EXPECT_EQ(std::string(LanguageToLocaleCode(nullptr).c_str()), "enUS");
}

TEST_F(AppLanguage, PreferencesComeFromTheFirstSetVariableCleaned)
{
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(GetUserLocalePreferences(), std::vector<std::string>{"de_DE"});
    setenv("LC_ALL", "C", 1);
    // LC_ALL outranks LANG, and its value C yields an empty list instead of falling through to
    // de_DE.
    EXPECT_TRUE(GetUserLocalePreferences().empty());
    setenv("LANGUAGE", "fr_FR@euro:POSIX::en_GB.UTF-8", 1);
    // The @euro and .UTF-8 endings are cut, and POSIX and the empty entry between the colons are
    // dropped.
    EXPECT_EQ(GetUserLocalePreferences(), (std::vector<std::string>{"fr_FR", "en_GB"}));
}

TEST_F(AppLanguage, PreferredLocaleWalksTheTwelveNames)
{
    const struct {
        const char* language;
        const char* code;
    } cases[] = {
        {"", "enUS"},           {"C", "enUS"},          {"en_GB.UTF-8", "enGB"}, {"en_AU", "enUS"},
        {"ko_KR.UTF-8", "koKR"}, {"fr_CA", "frFR"},      {"de_AT", "deDE"},       {"it_IT.UTF-8", "enUS"},
        {"pt_BR", "enUS"},       {"ru_RU", "enUS"},      {"es_MX", "esES"},       {"zh_HK", "zhTW"},
        {"zh_TW", "zhTW"},       {"zh_SG", "zhCN"},      {"zh", "zhCN"},          {"xx_YY:de_DE", "deDE"},
    };
    for (const auto& c : cases) {
        // With the other three variables unset, an empty LANGUAGE leaves no preference and gives
        // enUS. In "xx_YY:de_DE" the first entry matches nothing, so the second gives deDE.
        setenv("LANGUAGE", c.language, 1);
        EXPECT_EQ(std::string(GetPreferredLocale().c_str()), c.code) << c.language;
    }
}

TEST_F(AppLanguage, MatchingRules)
{
    EXPECT_TRUE(PreferenceMatches("EN_gb", "en_GB"));
    EXPECT_TRUE(PreferenceMatches("pt_PT", "Portugese"));
    EXPECT_FALSE(PreferenceMatches("zh_TW", "zh_CN"));
    // en_GB is chosen although English stands first in the list.
    EXPECT_EQ(ChooseLocalization({"en_GB"}, {"English", "en_GB"}), "en_GB");
    EXPECT_EQ(ChooseLocalization({"xx", "fr"}, {"English", "French"}), "French");
    EXPECT_EQ(ChooseLocalization({"xx"}, {"English"}), "");
}

}  // namespace
}  // namespace Corvalde::Installer
