// streamtool manifest: loads manifests as start-up does and shows the result.
//
//   manifest dump [--base DIR] NAME
//   manifest choose --at HH:MM [--seed S] --count N [--base DIR] MANIFEST FILE
//   manifest url [--at HH:MM] [--seed S] [--base DIR] MANIFEST FILE
//
// NAME and MANIFEST are paths or http(s) URLs. The base directory defaults
// to the manifest's folder for a path, else the working directory. dump
// prints format=N and one line per item; local paths are shown relative to
// the base directory. A failed load prints every streaming record of the
// error chain as error=TEXT (oldest first), link=0 when linking failed,
// and exits 1.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Time.h"
#include "Streaming/Manifests.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Manifests = Corvalde::Streaming::Manifests;
namespace Error = Corvalde::Error;
namespace Time = Corvalde::Time;

constexpr const char* kUsage =
    "manifest dump [--base DIR] NAME | choose --at HH:MM [--seed S] --count N [--base DIR] MANIFEST FILE | "
    "url [--at HH:MM] [--seed S] [--base DIR] MANIFEST FILE";

// Works on the name as typed: "a/b/m.txt" gives "a/b", "/m.txt" gives "/" and "m.txt" gives ".". A
// trailing slash is not kept, which Relative relies on when it appends its own.
std::string DefaultBase(const std::string& name)
{
    // Tested before the search for a slash, because the text before a URL's last slash is no local
    // folder.
    if (Manifests::IsURL(name)) return ".";
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

void PrintErrors()
{
    // FindByModule fills the list newest first, so the loop below walks it backwards to print the
    // root cause ahead of what followed from it.
    std::vector<const Error::Record*> found;
    Error::FindByModule(Error::GetChain(), Error::kModuleStreaming, found);
    for (auto record = found.rbegin(); record != found.rend(); ++record) std::printf("error=%s\n", (*record)->text);
}

// Reads and links; prints the failure and returns false.
bool LoadForTool(const std::string& name, const std::string& base)
{
    // Drops whatever the error chain already holds, so that PrintErrors reports records of this
    // load alone.
    Error::SetChain(nullptr);
    if (!Manifests::ReadTopLevel(name.c_str(), base.c_str())) {
        PrintErrors();
        return false;
    }
    // Linking works on the global container that ReadTopLevel has just filled, so it has to come
    // second. The extra link=0 line tells a failure here apart from one while reading.
    if (!Manifests::Get().LinkItems()) {
        PrintErrors();
        std::printf("link=0\n");
        return false;
    }
    return true;
}

// Cuts the base directory off the front of a path. Dump passes lower for the container's file keys
// and not for local paths: with base "/Data/Game" the key "/data/game/x.bin" matches only once the
// base is lowered too, and gives "x.bin". A path outside the base comes back whole.
std::string Relative(const std::string& path, bool lower)
{
    std::string base = Manifests::Get().BaseDirectory();
    if (lower)
        for (char& c : base)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // The closing slash makes the match end at a folder boundary, so base "/data" leaves
    // "/database/x" alone. The root already ends in one; a second slash would make a prefix that
    // "/x" does not start with.
    const std::string prefix = base == "/" ? "/" : base + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return path;
}

std::string TimeText(Time::Timestamp t)
{
    // Timestamps count nanoseconds. 5430 seconds is 5430000000000, which divides to 90 minutes and
    // prints as "01:30"; left-over seconds are dropped.
    const int64_t minutes = t / (60LL * 1000000000LL);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(minutes / 60),
                  static_cast<long long>(minutes % 60));
    return text;
}

void Dump()
{
    const Manifests::Container& container = Manifests::Get();
    std::printf("format=%d\n", container.format);
    for (const auto& [key, file] : container.files) {
        std::string servers;
        for (const std::string& server : file->validServers) servers += (servers.empty() ? "" : ",") + server;
        // May be null, in which case both sizes print as 0 while the transport name from the
        // manifest is still shown.
        const Manifests::TransportItem* transport = file->transport;
        std::printf("file key=%s name=%s local=%s size=%llu version=%s flags=%u path=%s transport=%s md5size=%d "
                    "splitsize=%d servers=%s\n",
                    Relative(key, true).c_str(), file->fileName.c_str(), Relative(file->localPath, false).c_str(),
                    static_cast<unsigned long long>(file->size), file->fileVersion.c_str(), file->flags,
                    file->path.c_str(), file->transportName.c_str(), transport ? transport->md5Size : 0,
                    transport ? transport->splitSize : 0, servers.c_str());
    }
    for (const auto& [name, server] : container.servers) {
        std::string schedule;
        // Each change is written as time/weight and joined with commas, for example
        // "08:00/10,18:00/50".
        for (const Manifests::ScheduleChange& change : server->schedule)
            schedule += (schedule.empty() ? "" : ",") + TimeText(change.time) + "/" + std::to_string(change.weight);
        std::printf("server name=%s location=%s maxretry=%d candeactivate=%d active=%d schedule=%s\n", name.c_str(),
                    server->location.c_str(), server->maxRetry, server->canDeactivate, server->active.load() ? 1 : 0,
                    schedule.c_str());
    }
    for (const auto& [name, item] : container.serverPaths)
        std::printf("serverpath name=%s path=%s\n", name.c_str(), item->path.c_str());
    for (const auto& [name, item] : container.transports)
        std::printf("transport name=%s md5size=%d splitsize=%d\n", name.c_str(), item->md5Size, item->splitSize);
    for (const auto& [name, item] : container.parameters)
        std::printf("parameter name=%s value=%s\n", name.c_str(), item->value.c_str());
    for (const auto& [name, item] : container.timeslots)
        std::printf("timeslot name=%s start=%s end=%s usage=%d\n", name.c_str(), TimeText(item->startTime).c_str(),
                    TimeText(item->endTime).c_str(), item->usage);
}

int Manifest(const Arguments& args)
{
    if (args.empty()) return Usage("%s", kUsage);
    const std::string command = args[0];
    // Parsing starts at index 1 because args[0] is the subcommand.
    const Options options(args, 1, {"--base", "--at", "--seed", "--count"});
    if (!options.ok()) return Usage("%s: %s", kUsage, options.error().c_str());
    const Arguments& positional = options.positional();
    // An unknown command also gets 2 here; the test below turns it away by name.
    const std::size_t wanted = command == "dump" ? 1 : 2;
    if ((command != "dump" && command != "choose" && command != "url") || positional.size() != wanted)
        return Usage("%s", kUsage);
    // A path on the command line means what it means to the shell; names
    // inside manifests resolve against the base directory.
    const std::string name =
        Manifests::IsURL(positional[0]) ? positional[0] : std::filesystem::absolute(positional[0]).string();
    const std::string base = options.Get("--base", DefaultBase(positional[0]));
    if (!LoadForTool(name, base)) return kFailed;
    if (command == "dump") {
        Dump();
        return kOk;
    }

    if (command == "choose" && !options.Has("--at")) return Usage("choose needs --at HH:MM");
    // Only url can get here without --at, and it then uses the present time of day.
    const Time::Timestamp at =
        options.Has("--at") ? Time::ParseTimeOfDay(options.Get("--at").c_str()) : Time::GetTimeOfDay();
    // The seed has to be set before the first server choice below, whether that is made by
    // GetFileURLAt or by ChooseServerAt.
    if (options.Has("--seed")) {
        uint64_t seed = 0;
        if (!options.GetUnsigned("--seed", seed, 0)) return Usage("--seed S");
        Manifests::SetServerChoiceSeed(seed);
    }
    Manifests::Container& container = Manifests::Get();
    const Manifests::FileItem* file = container.FindFile(positional[1]);
    if (file == nullptr) return BadInput("no file %s in the manifests", positional[1].c_str());

    if (command == "url") {
        // The retry count is looked up with the URL just built, so it belongs to the server that
        // was picked. An empty URL still prints all three lines, and the exit code then reports
        // the failure.
        const std::string url = container.GetFileURLAt(positional[1], at);
        const Manifests::TransportItem* transport = container.FindFileTransport(positional[1]);
        std::printf("url=%s\nretry=%d\ntransport=%d/%d\n", url.c_str(),
                    container.GetServerRetryCount(url, positional[1]), transport ? transport->md5Size : 0,
                    transport ? transport->splitSize : 0);
        return url.empty() ? kFailed : kOk;
    }
    uint64_t count = 0;
    // A missing --count becomes 0 and is refused just as a typed 0 is.
    if (!options.GetUnsigned("--count", count, 0) || count == 0 || count > 100000000)
        return Usage("--count N (1 to 100000000)");
    // The totals printed below are read from these counters, so picks counted earlier must not be
    // left in them.
    for (auto& [serverName, server] : container.servers) server->useCount.store(0);
    uint64_t empty = 0;
    // Every round passes the same servers and the same time, so the spread shown comes from the
    // choice itself. Rounds that yield no server are tallied in empty.
    for (uint64_t i = 0; i < count; ++i)
        if (container.ChooseServerAt(file->validServers, at).empty()) ++empty;
    // Goes through all servers of the container, so one that the file does not list as valid gets
    // a line too.
    for (const auto& [serverName, server] : container.servers)
        std::printf("server=%s chosen=%u\n", serverName.c_str(), server->useCount.load());
    std::printf("empty=%llu\n", static_cast<unsigned long long>(empty));
    return kOk;
}

TOOL_GROUP("manifest", "loads streaming manifests, samples the server choice and builds file URLs", Manifest);

}  // namespace
}  // namespace Toolframe
