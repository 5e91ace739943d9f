// dltool tracker announce --torrent T --url URL --port N [--event started|completed|stopped|none]
//                         [--deadline MS] [--set FIELD=VALUE]...
// dltool stats send --app CODE --version V --locale L (--message TEXT | --status STAGE,STATUS,ERROR)
//                   [--endpoint REGION=URL]...
// dltool region contains IP [--resolve NAME=IP,IP...]... [--hosts NA,EU,KR,CN,TW]
//
// One announce of a torrent through the tracker client against a recording
// session; one usage-statistics report; one membership test of the region
// server table. The region table resolves names only from --resolve, so
// nothing looks up an outside name.
#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include "DlToolOptions.h"
#include "DownloaderRandom.h"
#include "DownloaderUtil.h"
#include "Platform/Resolver.h"
#include "RecordingTrackerHost.h"
#include "RegionServerTable.h"
#include "TrackerClient.h"
#include "UsageStats.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

// Runs three one-shot probes of the downloader from the command line and prints the results as
// key=value lines. Each group function checks the command word in args[0] and passes the whole
// argument list on to a worker, which removes repeatable options first and parses the rest from
// index 1. The announce worker lets a recording host play the session and reads the results back
// from that host and the client. The region worker fills g_resolve, which ToolResolve then serves
// to the server table, so the map must be complete before the table is initialized.
constexpr const char* kTrackerUsage =
    "tracker announce --torrent T --url URL --port N [--event started|completed|stopped|none] [--deadline MS] "
    "[--set FIELD=VALUE]...";
constexpr const char* kStatsUsage =
    "stats send --app CODE --version V --locale L (--message TEXT | --status STAGE,STATUS,ERROR) "
    "[--endpoint REGION=URL]...";
constexpr const char* kRegionUsage = "region contains IP [--resolve NAME=IP,IP...]... [--hosts NA,EU,KR,CN,TW]";

// The separator is chosen while text is still unextended, so the first code gets none: 10 and 6
// give "10,6", and an empty vector gives an empty string.
std::string JoinCodes(const std::vector<uint32_t>& codes)
{
    std::string text;
    for (uint32_t code : codes) text += (text.empty() ? "" : ",") + std::to_string(code);
    return text;
}

// Takes its arguments by value because TakeRepeated strips every --set from them; Options does not
// list --set and parses what remains. The exit code is kOk once the announce has run, whatever the
// tracker said, so a script has to read status= and reached=.
int Announce(Arguments args)
{
    std::vector<std::string> sets;
    if (!TakeRepeated(args, 1, "--set", sets)) return Usage("%s", kTrackerUsage);
    Options options(args, 1, {"--torrent", "--url", "--port", "--event", "--deadline", "--log"});
    uint64_t port = 0, deadline = 0;
    // The fallback of 0 lets a missing --port fail the same test as an explicit port 0. The upper
    // bound keeps the later cast to uint16_t lossless.
    if (!options.ok() || !options.positional().empty() || !options.Has("--torrent") || !options.Has("--url") ||
        !options.GetUnsigned("--port", port, 0) || port == 0 || port > 65535 ||
        !options.GetUnsigned("--deadline", deadline, DL::kDefaultAnnounceDeadlineMs))
        return Usage("%s", kTrackerUsage);
    const std::map<std::string, uint32_t> events = {
        {"none", DL::kEventNone}, {"started", DL::kEventStarted}, {"completed", DL::kEventCompleted},
        {"stopped", DL::kEventStopped}};
    // Leaving --event out announces "started"; an announce without an event has to be asked for
    // with "none".
    auto event = events.find(options.Get("--event", "started"));
    if (event == events.end()) return Usage("%s", kTrackerUsage);
    ApplyLogOption(options);

    DL::MetaInfo info;
    std::string reason;
    if (!DL::LoadResponse(options.Get("--torrent").c_str(), info, &reason))
        return BadInput("%s: %s", options.Get("--torrent").c_str(), reason.c_str());
    DL::DownloadSettings settings;
    if (!ApplySettingAssignments(sets, settings)) return kUsage;

    // Declared before the client, so it is destroyed after it; the client is given this host in
    // Init.
    DL::Testing::RecordingTrackerHost host;
    host.infoHash = info.infoHash;
    const std::string prefix = "-CV0100-";
    std::copy(prefix.begin(), prefix.end(), host.peerId.begin());
    // The prefix fills the first 8 bytes of the peer id and random bytes fill the rest, so each
    // run shows the tracker a new peer.
    DL::RandomBytes(host.peerId.data() + prefix.size(), host.peerId.size() - prefix.size());
    DL::RandomBytes(host.key.data(), host.key.size());
    host.port = uint16_t(port);
    // The whole payload counts as still to be fetched, since no storage is opened here.
    host.counters.left = int64_t(info.totalLength);

    DL::NetConnInit();
    DL::TrackerClient client;
    client.Init(host, settings);
    // The single URL is the whole tracker list, and it has to be set before PickTracker chooses
    // from it.
    client.SetUrls({options.Get("--url")});
    client.PickTracker();
    client.SetDeadline(uint32_t(deadline));
    client.StartAnnounce(event->second);
    // Everything below reads what the announce left in the client and the host, so the wait must
    // come before the first read.
    client.WaitIdle(UINT32_MAX);

    const DL::TrackerResponse& response = client.GetLastResponse();
    std::printf("status=%u\n", client.GetLastStatus());
    std::printf("peers=%zu\n", host.peers.size());
    for (const DL::PeerAddress& peer : host.peers) std::printf("peer=%s:%d\n", peer.ip.c_str(), peer.port);
    std::printf("servers=%zu\n", response.servers.size());
    std::printf("threshold=%d\n", response.threshold);
    std::printf("ip=%s\n", host.externalAddress.c_str());
    std::printf("conditions=%s\n", JoinCodes(host.Conditions()).c_str());
    std::printf("reached=%d\n", client.LastAnnounceAnswered() ? 1 : 0);
    for (const std::string& line : host.PeerLogLines()) std::printf("log=%s\n", line.c_str());
    return kOk;
}

int Tracker(const Arguments& args)
{
    if (args.empty() || args[0] != "announce") return Usage("%s", kTrackerUsage);
    return Announce(args);
}

// Exactly one of --message and --status must be given: comparing the two Has results for equality
// rejects both together as well as neither. A report that was not sent still ends with kOk and
// shows as sent=0.
int StatsSend(Arguments args)
{
    std::vector<std::string> endpoints;
    if (!TakeRepeated(args, 1, "--endpoint", endpoints)) return Usage("%s", kStatsUsage);
    Options options(args, 1, {"--app", "--version", "--locale", "--message", "--status"});
    if (!options.ok() || !options.positional().empty() || options.Has("--message") == options.Has("--status"))
        return Usage("%s", kStatsUsage);
    int stage = 0, status = 0, error = 0;
    // All three numbers are required: "3,0,7" gives stage 3, status 0 and error 7, while "3,0"
    // converts two values and is refused.
    if (options.Has("--status") &&
        std::sscanf(options.Get("--status").c_str(), "%d,%d,%d", &stage, &status, &error) != 3)
        return Usage("%s", kStatsUsage);

    namespace T = DL::Tracker;
    // The endpoint table is replaced when at least one --endpoint was given, even if its text is
    // empty; empty entries are skipped, so a single empty one installs an empty table. For a
    // region named twice the later URL wins.
    if (!endpoints.empty()) {
        T::EndpointTable table;
        for (const std::string& entry : endpoints) {
            if (entry.empty()) continue;
            std::string region, url;
            if (!SplitAssignment(entry, region, url)) return Usage("%s", kStatsUsage);
            table[region] = url;
        }
        T::SetEndpointTable(table);
    }
    T::InstallUsageStatsAnnounce();
    // Held until the function returns, so the settings, the send and the printing of the url
    // pointer form one step for other users of this lock.
    std::lock_guard lock(T::GetLock());
    T::SetAppName(options.Get("--app").c_str());
    T::SetVersion(options.Get("--version").c_str());
    T::SetAnnounceURL(nullptr);
    T::SetLocale(options.Get("--locale").c_str());
    const char* url = T::GetAnnounceURL();
    const bool sent = options.Has("--message") ? T::SendMessage(options.Get("--message").c_str())
                                               : T::SendStatus(stage, status, error);
    std::printf("sent=%d url=%s\n", sent ? 1 : 0, sent && url != nullptr ? url : "");
    return kOk;
}

int Stats(const Arguments& args)
{
    if (args.empty() || args[0] != "send") return Usage("%s", kStatsUsage);
    return StatsSend(args);
}

// Addresses per name in network byte order, as inet_pton stores them. Filled by RegionContains
// before ToolResolve is installed.
std::map<std::string, std::vector<uint32_t>> g_resolve;

// count carries the room in addresses on entry and the number written on return. With three known
// addresses and room for two, the first two are copied, count stays 2 and the result is true. An
// unknown name, or no room, gives count 0 and false.
bool ToolResolve(const char* name, uint32_t* addresses, uint32_t& count)
{
    auto found = g_resolve.find(name);
    if (found == g_resolve.end()) {
        count = 0;
        return false;
    }
    uint32_t made = 0;
    for (uint32_t address : found->second)
        if (made < count) addresses[made++] = address;
    count = made;
    return made != 0;
}

int RegionContains(Arguments args)
{
    std::vector<std::string> resolves;
    if (!TakeRepeated(args, 1, "--resolve", resolves)) return Usage("%s", kRegionUsage);
    Options options(args, 1, {"--hosts", "--log"});
    if (!options.ok() || options.positional().size() != 1) return Usage("%s", kRegionUsage);
    in_addr address{};
    if (inet_pton(AF_INET, options.positional()[0].c_str(), &address) != 1)
        return BadInput("%s: not an IPv4 address", options.positional()[0].c_str());
    for (const std::string& entry : resolves) {
        std::string name, list;
        if (!SplitAssignment(entry, name, list)) return Usage("%s", kRegionUsage);
        for (const std::string& ip : DL::SplitText(list, ',')) {
            in_addr each{};
            if (inet_pton(AF_INET, ip.c_str(), &each) != 1) return BadInput("%s: not an IPv4 address", ip.c_str());
            // Appending lets several --resolve options for the same name add up instead of
            // replacing each other.
            g_resolve[name].push_back(each.s_addr);
        }
    }
    ApplyLogOption(options);
    // The resolver and the host names must be in place before Initialize, which builds the table
    // from them. The table is a process-wide instance, not a local one.
    Corvalde::Platform::SetResolverForTesting(ToolResolve);
    DL::RegionServerTable& table = DL::RegionServerTable::Instance();
    if (options.Has("--hosts")) table.SetHostNames(DL::SplitText(options.Get("--hosts"), ','));
    table.Initialize();
    std::printf("contains=%d\n", table.Contains(address.s_addr) ? 1 : 0);
    // Prints each region's groups as key:size pairs, so two groups a and b with 2 and 1 members
    // read "a:2,b:1". DR is printed too, although --hosts names just the other five.
    for (const char* region : {"NA", "EU", "KR", "CN", "TW", "DR"}) {
        std::string keys;
        for (const std::string& key : table.GetGroupKeys(region))
            keys += (keys.empty() ? "" : ",") + key + ":" + std::to_string(table.GetGroup(region, key).size());
        std::printf("region=%s groups=%s\n", region, keys.c_str());
    }
    Corvalde::Platform::SetResolverForTesting(nullptr);
    return kOk;
}

int Region(const Arguments& args)
{
    if (args.empty() || args[0] != "contains") return Usage("%s", kRegionUsage);
    return RegionContains(args);
}

TOOL_GROUP("tracker", "one announce through the tracker client", Tracker);
TOOL_GROUP("stats", "one usage-statistics report", Stats);
TOOL_GROUP("region", "membership in the region server table", Region);

}  // namespace
}  // namespace Toolframe
