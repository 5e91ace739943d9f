// dltool log --folder DIR --level N [--enabled 0|1] [--sub NAME] --file NAME
//            [--lines TEXT...] [--levelled L:TEXT...]
//
// Configures the downloader log, opens one log and writes the lines in the
// order given; prints path= (the file on disk, empty while logging is off).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Corvalde/Sys/Log.h"
#include "DownloaderLog.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

constexpr const char* kLogUsage =
    "log --folder DIR --level N [--enabled 0|1] [--sub NAME] --file NAME [--lines TEXT...] [--levelled L:TEXT...]";

// Both kinds of line share one list, so texts from --lines and --levelled keep the order they had
// on the command line. level has a meaning only when levelled is true.
struct Line {
    bool levelled;
    uint64_t level;
    std::string text;
};

int LogGroup(const Arguments& args)
{
    std::string folder, sub, file;
    // Logging is on unless --enabled 0 is given. Folder, file and level have flags of their own
    // because an empty text or a level of 0 still counts as given.
    uint64_t level = 0, enabled = 1;
    bool hasFolder = false, hasFile = false, hasLevel = false;
    std::vector<Line> lines;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that stands last has no value and ends in the usage error. A value is taken as
        // it stands, so --folder --sub makes --sub the folder.
        const bool more = i + 1 < args.size();
        if (a == "--lines" || a == "--levelled") {
            // Every text up to the next option.
            std::size_t j = i + 1;
            // With --lines a b --file x, a and b are collected and j stops at --file; i = j - 1
            // then lets the loop's own ++i land on it.
            for (; j < args.size() && args[j].rfind("--", 0) != 0; ++j) {
                Line line{a == "--levelled", 0, args[j]};
                if (line.levelled) {
                    // Only the first colon splits: 2:a:b gives level 2 and the text a:b.
                    const std::size_t colon = args[j].find(':');
                    if (colon == std::string::npos || !ParseUnsigned(args[j].substr(0, colon), line.level))
                        return Usage("--levelled takes L:TEXT");
                    line.text = args[j].substr(colon + 1);
                }
                lines.push_back(line);
            }
            if (j == i + 1) return Usage("%s", kLogUsage);
            i = j - 1;
        } else if (a == "--folder" && more) {
            folder = args[++i];
            hasFolder = true;
        } else if (a == "--sub" && more) {
            sub = args[++i];
        } else if (a == "--file" && more) {
            file = args[++i];
            hasFile = true;
        } else if (a == "--level" && more) {
            if (!ParseUnsigned(args[++i], level) || level > UINT32_MAX) return Usage("%s", kLogUsage);
            hasLevel = true;
        } else if (a == "--enabled" && more) {
            if (!ParseUnsigned(args[++i], enabled) || enabled > 1) return Usage("%s", kLogUsage);
        } else {
            return Usage("%s", kLogUsage);
        }
    }
    if (!hasFolder || !hasFile || !hasLevel) return Usage("%s", kLogUsage);

    // The settings go in before the log is made and opened, since Open is given only the sub name
    // and the file name.
    DL::DownloaderLogConfig& config = DL::DownloaderLogConfig::Get();
    config.SetFolder(folder);
    config.SetLevel(static_cast<uint32_t>(level));
    config.SetEnabled(enabled != 0);
    DL::DownloaderLog log;
    log.Open(sub.c_str(), file.c_str());
    for (const Line& line : lines) {
        if (line.levelled)
            log.WriteLevel(static_cast<uint32_t>(line.level), line.text);
        else
            log.Write(line.text);
    }
    // Starts as an empty text, so path= has nothing after it when GetPath is empty.
    char path[4096] = "";
    if (!log.GetPath().empty()) Corvalde::Log::ExpandFileName(0, log.GetPath().c_str(), path, sizeof path, false);
    std::printf("path=%s\n", path);
    return kOk;
}

TOOL_GROUP("log", "write a downloader log", LogGroup);

}  // namespace
}  // namespace Toolframe
