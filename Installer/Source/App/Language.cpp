/*
 * Works out the user's language from environment variables and maps it to a localisation name and
 * then to a language string or locale code. GetUserLocalePreferences supplies the cleaned entries
 * and ChooseLocalization tests them against a list of names. GetUserLanguage takes that list from
 * the bundle's .lproj folders, while GetPreferredLocale takes it from a fixed table and passes the
 * result to LanguageToLocaleCode. Failures fall back to English, so callers of these lookups need
 * no error path.
 */
#include "App/Language.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Corvalde/Sys/Process.h"
#include "Platform/PropertyList.h"

namespace Corvalde::Installer {
namespace {

const char* const kKnownLocalizations[] = {"English", "en_GB",     "Korean",  "French",  "German", "Italian",
                                           "Polish",  "Portugese", "Russian", "Spanish", "zh_TW",  "zh_CN"};

// Language part of an entry to the English name a localisation may carry.
// "Portugese" is the localisation's own spelling.
const struct {
    const char* language;
    const char* englishName;
} kLanguageNames[] = {{"en", "English"}, {"ko", "Korean"},    {"fr", "French"},  {"de", "German"},
                      {"it", "Italian"}, {"pl", "Polish"},    {"pt", "Portugese"}, {"ru", "Russian"},
                      {"es", "Spanish"}};

// Each row lists the spellings that lead to one code; a null fills an unused place and is skipped
// by the lookup.
const struct {
    const char* texts[3];
    const char* code;
} kLocaleCodes[] = {
    {{"English", "enUS", "en_US"}, "enUS"}, {{"Korean", "koKR", "ko_KR"}, "koKR"},
    {{"French", "frFR", "fr_FR"}, "frFR"},  {{"German", "deDE", "de_DE"}, "deDE"},
    {{"Spanish", "esES", "es_ES"}, "esES"}, {{"zh_TW", "zhTW", "enTW"}, "zhTW"},
    {{"zh_CN", "zhCN", "enCN"}, "zhCN"},    {{"en_GB", "enGB", nullptr}, "enGB"},
    {{"es_MX", "esMX", nullptr}, "esMX"},   {{"ru_RU", "ruRU", nullptr}, "ruRU"},
    {{"it_IT", "itIT", nullptr}, "itIT"},   {{"pl_PL", "plPL", nullptr}, "plPL"},
    {{"pt_BR", "ptBR", nullptr}, "ptBR"},
};

bool EqualNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Cuts at the first "_" or "-", so "fr_CA" and "fr-CA" both give "fr"; an entry with neither is
// returned whole.
std::string LanguagePart(const std::string& entry)
{
    const std::size_t cut = entry.find_first_of("_-");
    return cut == std::string::npos ? entry : entry.substr(0, cut);
}

// "zh_TW" gives "TW"; an entry without a separator gives an empty string, not the entry itself.
std::string Region(const std::string& entry)
{
    const std::size_t cut = entry.find_first_of("_-");
    return cut == std::string::npos ? std::string() : entry.substr(cut + 1);
}

}  // namespace

std::vector<std::string> GetUserLocalePreferences()
{
    std::string text;
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') {
            text = value;
            // The first non-empty variable decides alone: if it holds just "C", the result is
            // empty and the later variables are not consulted.
            break;
        }
    }
    std::vector<std::string> entries;
    std::size_t at = 0;
    // "de_DE.UTF-8::C:en" gives "de_DE" and "en": the encoding is cut off, and the empty entry and
    // "C" are dropped. After the last entry, at is one past the text's size, which ends the loop;
    // an empty text takes one pass and adds nothing.
    while (at <= text.size()) {
        std::size_t end = text.find(':', at);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(at, end - at);
        entry = entry.substr(0, entry.find_first_of(".@"));
        if (!entry.empty() && entry != "C" && entry != "POSIX") entries.push_back(entry);
        at = end + 1;
    }
    return entries;
}

bool PreferenceMatches(const std::string& entry, const std::string& name)
{
    if (entry.empty()) return false;
    if (strcasecmp(entry.c_str(), name.c_str()) == 0) return true;
    const std::string language = LanguagePart(entry);
    // Chinese is settled by region alone and never reaches the name table: "zh_HK" selects zh_TW,
    // while "zh_SG" or plain "zh" selects zh_CN.
    if (EqualNoCase(language, "zh")) {
        const std::string region = Region(entry);
        const bool traditional = EqualNoCase(region, "TW") || EqualNoCase(region, "HK");
        return name == (traditional ? "zh_TW" : "zh_CN");
    }
    for (const auto& row : kLanguageNames)
        if (EqualNoCase(language, row.language) && name == row.englishName) return true;
    return false;
}

// The order of the preferences outranks the quality of the match. With "fr_CA" before "de_DE", a
// French localisation wins by language even if a name equal to "de_DE" is present.
std::string ChooseLocalization(const std::vector<std::string>& preferences, const std::vector<std::string>& names)
{
    for (const std::string& entry : preferences) {
        // An exact name beats a language-wide one: "en_GB" picks en_GB, not
        // English.
        for (const std::string& name : names)
            if (strcasecmp(entry.c_str(), name.c_str()) == 0) return name;
        for (const std::string& name : names)
            if (PreferenceMatches(entry, name)) return name;
    }
    return std::string();
}

STL::String GetUserLanguage()
{
    char bundle[4096];
    if (!Process::GetBundlePath(bundle, sizeof bundle)) return STL::String("English");
    const std::string resources = std::string(bundle) + "/Contents/Resources";
    std::vector<std::string> names;
    if (DIR* folder = opendir(resources.c_str())) {
        while (dirent* entry = readdir(folder)) {
            const std::size_t length = std::strlen(entry->d_name);
            // The length test leaves out a folder called just ".lproj", whose name would be empty.
            // "German.lproj" has 12 characters, so the first 6 are kept.
            if (length > 6 && strcasecmp(entry->d_name + length - 6, ".lproj") == 0)
                names.emplace_back(entry->d_name, length - 6);
        }
        closedir(folder);
    }
    // readdir promises no order; sorting keeps the choice the same from run to run when several
    // names could match.
    std::sort(names.begin(), names.end());
    const std::string chosen = ChooseLocalization(GetUserLocalePreferences(), names);
    if (chosen.empty()) return STL::String("English");
    std::string language;
    if (!Platform::ReadStringValue(resources + "/" + chosen + ".lproj/Localizable.strings", "Language", language) ||
        language.empty())
        return STL::String("English");
    return STL::String(language.c_str());
}

STL::String GetPreferredLocale()
{
    const std::vector<std::string> names(std::begin(kKnownLocalizations), std::end(kKnownLocalizations));
    const std::string chosen = ChooseLocalization(GetUserLocalePreferences(), names);
    // For example, "de_AT" is no known name, but its language part selects "German", which becomes
    // "deDE". No match at all gives "enUS".
    return LanguageToLocaleCode(chosen.empty() ? "English" : chosen.c_str());
}

STL::String LanguageToLocaleCode(const char* text)
{
    if (text == nullptr) return STL::String("enUS");
    for (const auto& row : kLocaleCodes)
        for (const char* accepted : row.texts)
            if (accepted != nullptr && strcasecmp(text, accepted) == 0) return STL::String(row.code);
    return STL::String("enUS");
}

}  // namespace Corvalde::Installer
