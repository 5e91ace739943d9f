/*
 * Option handling shared by the command groups, plus a reader that joins a torrent's files into
 * one string. A command first pulls its repeated options out with TakeRepeated, since what remains
 * in args is what it then parses as ordinary Options. Values of the FIELD=VALUE form go through
 * SplitAssignment before they reach a settings record. Failures come back as false, and outputs
 * filled before the failure keep what they have.
 */
#include "DlToolOptions.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

#include "DownloaderLog.h"

namespace Toolframe {

bool TakeRepeated(Arguments& args, std::size_t first, const char* name, std::vector<std::string>& values)
{
    // The min keeps the iterator inside args when first lies past the end, as with an empty list.
    Arguments rest(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(std::min(first, args.size())));
    for (std::size_t i = first; i < args.size(); ++i) {
        if (args[i] != name) {
            rest.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size()) return false;
        // The next argument is taken whatever it looks like, so "--set --set" yields the value
        // "--set".
        values.push_back(args[++i]);
    }
    args.swap(rest);
    return true;
}

bool SplitAssignment(const std::string& text, std::string& key, std::string& value)
{
    std::size_t at = text.find('=');
    if (at == std::string::npos) return false;
    // "a=b=c" gives key "a" and value "b=c"; "=x" gives an empty key and still succeeds.
    key = text.substr(0, at);
    value = text.substr(at + 1);
    return true;
}

bool ApplySettingAssignments(const std::vector<std::string>& sets, Corvalde::Downloader::DownloadSettings& settings)
{
    for (const std::string& set : sets) {
        std::string field, value;
        if (!SplitAssignment(set, field, value) || !Corvalde::Downloader::SetSettingByName(settings, field, value)) {
            Usage("--set %s: not FIELD=VALUE of a settings field with a value that fits it", set.c_str());
            return false;
        }
    }
    return true;
}

void ApplyLogOption(const Options& options)
{
    Corvalde::Downloader::DownloaderLogConfig& config = Corvalde::Downloader::DownloaderLogConfig::Get();
    const std::string folder = options.Get("--log");
    if (!folder.empty()) config.SetFolder(folder.back() == '/' ? folder : folder + "/");
    config.SetEnabled(!folder.empty());
}

bool ReadPayload(const Corvalde::Downloader::MetaInfo& info, const std::string& source, std::string& bytes)
{
    const bool single = info.files.size() == 1 && info.files[0].path == info.name && info.totalLength != 0;
    for (const Corvalde::Downloader::MetaInfo::FileEntry& file : info.files) {
        const std::string path = single ? source : source + "/" + file.path;
        std::string data;
        if (!ReadWholeFile(path, data) || data.size() != static_cast<uint64_t>(file.length)) {
            std::fprintf(stderr, "%s: %s does not hold %" PRId64 " bytes\n", ToolName(), path.c_str(), file.length);
            return false;
        }
        // Appends without clearing, so the caller passes an empty string to get the payload alone.
        bytes += data;
    }
    return true;
}

}  // namespace Toolframe
