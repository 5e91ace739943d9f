// The two locale values that pick the folders of the installer's data
// files: the user language (a localised string of the bundle) and the
// preferred locale (the system's first choice among the localisations the
// installer knows, as a four-character locale code).
//
// 1. The user's preferences are the first non-empty of LANGUAGE (a colon
//    list), LC_ALL, LC_MESSAGES and LANG; each entry is cut at '.' and '@',
//    and "C" and "POSIX" are skipped.
// 2. An entry matches a localisation name when it equals it ignoring case,
//    when it is Chinese by region, or when its language part has the name
//    as its English name.
#pragma once

#include <string>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer {

// The user's preference entries, cleaned, in order.
std::vector<std::string> GetUserLocalePreferences();
// Whether a preference entry ("fr_FR", "zh_HK", "en") selects a
// localisation name ("French", "zh_TW", "en_GB").
bool PreferenceMatches(const std::string& entry, const std::string& name);
// The first name that the first matching preference selects; empty when
// no preference matches any name.
std::string ChooseLocalization(const std::vector<std::string>& preferences, const std::vector<std::string>& names);

// "Language" of the bundle's Localizable.strings in the folder chosen among
// Contents/Resources/<name>.lproj; "English" without one.
STL::String GetUserLanguage();
// The chosen one of the twelve known localisations, as a locale code.
STL::String GetPreferredLocale();
// Null gives "enUS"; texts compare ignoring case; no match gives "enUS".
STL::String LanguageToLocaleCode(const char* text);

}  // namespace Corvalde::Installer
