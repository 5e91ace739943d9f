// dltool settings [--profile normal|fast|background|none] [--map KEY=VALUE]...
//                 [--set FIELD=VALUE]... [--boost1] [--boost2] [--alt-storage]
//
// Builds a record with its defaults, writes the --set fields and the flags,
// applies the profile (normal unless given) over the tuning map and prints
// every field as name=value, in record order.
#include <cstdio>

#include "DlToolOptions.h"
#include "DownloadSettings.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

constexpr const char* kSettingsUsage =
    "settings [--profile normal|fast|background|none] [--map KEY=VALUE]... [--set FIELD=VALUE]... "
    "[--boost1] [--boost2] [--alt-storage]";

int Settings(const Arguments& given)
{
    Arguments args = given;
    std::vector<std::string> maps, sets;
    if (!TakeRepeated(args, 0, "--map", maps) || !TakeRepeated(args, 0, "--set", sets))
        return Usage("%s", kSettingsUsage);
    Options options(args, 0, {"--profile"}, {"--boost1", "--boost2", "--alt-storage"});
    if (!options.ok() || !options.positional().empty()) return Usage("%s", kSettingsUsage);

    DL::DownloadSettings settings;
    if (!ApplySettingAssignments(sets, settings)) return kUsage;
    if (options.Has("--boost1")) settings.boostProfile1 = 1;
    if (options.Has("--boost2")) settings.boostProfile2 = 1;
    if (options.Has("--alt-storage")) settings.altStorageFlag = 1;

    DL::TuningMap map;
    for (const std::string& entry : maps) {
        std::string key, value;
        if (!SplitAssignment(entry, key, value)) return Usage("--map %s: not KEY=VALUE", entry.c_str());
        map[key] = value;
    }

    const std::string profile = options.Get("--profile", "normal");
    if (profile == "normal")
        DL::ApplyNormalProfile(settings, map);
    else if (profile == "fast")
        DL::ApplyFastProfile(settings, map);
    else if (profile == "background")
        DL::ApplyBackgroundProfile(settings, map);
    else if (profile != "none")
        return Usage("%s", kSettingsUsage);

    DL::ForEachSetting(settings, [](const char* name, const std::string& value) {
        std::printf("%s=%s\n", name, value.c_str());
    });
    return kOk;
}

TOOL_GROUP("settings", "the download settings record after a tuning profile", Settings);

}  // namespace
}  // namespace Toolframe
