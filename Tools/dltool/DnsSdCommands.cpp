// dltool dnssd register NAME --port N [--for S]: registers NAME under
//     "_cvdn._tcp" for S seconds (default: until killed) and prints
//     registered=1 and own= (the name the platform confirmed).
// dltool dnssd browse [--for S]: browses "_cvdn._tcp" for S seconds
//     (default 10) and prints added=NAME host=IP port=N or removed=NAME per
//     callback. It registers nothing, so every instance it sees is reported.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "LocalPeerDiscovery.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;
constexpr const char* kServiceType = "_cvdn._tcp";

void PrintPeer(const DL::LocalPeerRecord& peer, const char* host, uint32_t port, bool added, void*)
{
    if (added) std::printf("added=%s host=%s port=%u\n", peer.instanceName.c_str(), host, port);
    else std::printf("removed=%s\n", peer.instanceName.c_str());
    std::fflush(stdout);
}

// Polls as the session loop does, every 10 ms, for seconds (0: forever).
void RunFor(DL::LocalPeerDiscovery& discovery, uint64_t seconds, bool announceOwn)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool announced = false;
    while (seconds == 0 || std::chrono::steady_clock::now() < end) {
        discovery.Poll();
        if (announceOwn && !announced && !discovery.ownName().empty()) {
            std::printf("own=%s\n", discovery.ownName().c_str());
            std::fflush(stdout);
            announced = true;
        }
        ::poll(nullptr, 0, 10);
    }
}

int DnsSd(const Arguments& args)
{
    if (!args.empty() && args[0] == "register") {
        Options options(args, 1, {"--port", "--for"});
        uint64_t port = 0;
        uint64_t seconds = 0;
        if (!options.ok() || options.positional().size() != 1 || !options.GetUnsigned("--port", port, 0) ||
            port == 0 || port > 65535 || !options.GetUnsigned("--for", seconds, 0))
            return Usage("dnssd register NAME --port N [--for S]");
        DL::LocalPeerDiscovery discovery;
        if (!discovery.Register(options.positional()[0].c_str(), kServiceType, static_cast<uint16_t>(port))) {
            std::printf("registered=0\n");
            return kFailed;
        }
        std::printf("registered=1\n");
        std::fflush(stdout);
        RunFor(discovery, seconds, true);
        return kOk;
    }
    if (!args.empty() && args[0] == "browse") {
        Options options(args, 1, {"--for"});
        uint64_t seconds = 10;
        if (!options.ok() || !options.positional().empty() || !options.GetUnsigned("--for", seconds, 10))
            return Usage("dnssd browse [--for S]");
        DL::LocalPeerDiscovery discovery;
        discovery.SetCallback(PrintPeer, nullptr);
        if (!discovery.Browse(kServiceType)) {
            std::printf("browsing=0\n");
            return kFailed;
        }
        RunFor(discovery, seconds, false);
        return kOk;
    }
    return Usage("dnssd register|browse ...");
}

TOOL_GROUP("dnssd", "register and browse local peers by DNS service discovery", DnsSd);

}  // namespace
}  // namespace Toolframe
