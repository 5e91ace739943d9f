// dltool upnp map --port N [--address A] [--mode M] [--give-up-after MS]
//     [--description-url URL]: maps the port as a session does and prints
//     mapped=, existed_before=, was_enabled=, model=, internal_client=,
//     lease=, elapsed_ms= and every report text as report=.
// dltool upnp unmap --port N --existed-before 0|1 --was-enabled 0|1
//     [--description TEXT] [--description-url URL]: undoes such a mapping.
// dltool upnp list [--description-url URL]: the gateway's entries, one
//     entry= line each (external port, protocol, client, internal port,
//     enabled, description, lease).
// --description-url skips SSDP and takes the one device at that URL.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>

#include "ToolFrame.h"
#include "UPNP/GatewayClient.h"
#include "UPNP/NetworkConfig.h"

namespace Toolframe {
namespace {

namespace UP = Corvalde::UPnP;

// Drives the UPnP gateway code for one command and prints what it did as key=value lines. Mapping
// and unmapping go through CNetworkConfig, whose port state carries the result, and this hook
// prints its report texts as they arrive; listing talks to the gateway client directly. Map and
// unmap are meant for separate runs: the values printed by the first are given back as options to
// the second, which rebuilds the state from them. A description URL has to be set before the
// gateway object is used.
void PrintReport(const char* text, void*) { std::printf("report=%s\n", text); }

// Succeeds when MapPort returns true and the state also says mapped; either one missing gives
// kFailed. The state is printed in both cases.
int Map(const Arguments& args)
{
    Options options(args, 1, {"--port", "--address", "--mode", "--give-up-after", "--description-url"});
    uint64_t port = 0;
    uint64_t mode = 10;
    uint64_t giveUpAfter = 0;
    if (!options.ok() || !options.positional().empty() || !options.GetUnsigned("--port", port, 0) || port == 0 ||
        port > 65535 || !options.GetUnsigned("--mode", mode, 10) ||
        !options.GetUnsigned("--give-up-after", giveUpAfter, 0))
        return Usage("upnp map --port N [--address A] [--mode M] [--give-up-after MS] [--description-url URL]");
    const std::string url = options.Get("--description-url");
    if (!url.empty()) UP::SetDescriptionUrlForTesting(url.c_str());

    UP::GiveUpFlag flag{0};
    std::chrono::steady_clock::time_point raised{};
    std::thread raiser;
    // The timer thread records the time before it sets the flag, so whoever sees the flag set can
    // also rely on raised. Without --give-up-after no thread starts and MapPort gets a null flag.
    if (giveUpAfter != 0)
        raiser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(giveUpAfter));
            raised = std::chrono::steady_clock::now();
            flag.store(1);
        });
    UP::CNetworkConfig config;
    config.SetReportHook(PrintReport, nullptr);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = config.MapPort(options.Get("--address").c_str(), static_cast<uint32_t>(port),
                                   static_cast<uint32_t>(mode), giveUpAfter != 0 ? &flag : nullptr);
    // Taken before the join, so waiting for the timer thread does not count as mapping time.
    const auto end = std::chrono::steady_clock::now();
    // The thread refers to flag and raised on this stack frame, so it must finish before the
    // function returns. After the join raised can be read without a race.
    if (raiser.joinable()) raiser.join();
    const UP::UPnPPortState& state = config.portState();
    std::printf("mapped=%u\nexisted_before=%u\nwas_enabled=%u\nmodel=%s\ninternal_client=%s\nlease=%" PRIu32 "\n",
                state.mapped, state.existedBefore, state.wasEnabled, state.modelName, state.address, state.lease);
    // With a give-up flag: how long the step went on after it was raised.
    const auto since = giveUpAfter != 0 && flag.load() != 0 ? end - raised : end - start;
    std::printf("elapsed_ms=%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
    return ok && state.mapped != 0 ? kOk : kFailed;
}

// Starts from a fresh configuration, so what the earlier map run found has to come in through the
// options. Success is judged by the mapped field, which must have gone from 1 to 0.
int Unmap(const Arguments& args)
{
    Options options(args, 1, {"--port", "--existed-before", "--was-enabled", "--description", "--description-url"});
    uint64_t port = 0;
    // 2 is outside the accepted range of 0 and 1, so leaving either option out ends in the usage
    // text instead of a silent default.
    uint64_t existed = 2;
    uint64_t enabled = 2;
    if (!options.ok() || !options.positional().empty() || !options.GetUnsigned("--port", port, 0) || port == 0 ||
        port > 65535 || !options.GetUnsigned("--existed-before", existed, 2) || existed > 1 ||
        !options.GetUnsigned("--was-enabled", enabled, 2) || enabled > 1)
        return Usage("upnp unmap --port N --existed-before 0|1 --was-enabled 0|1 [--description TEXT]");
    const std::string url = options.Get("--description-url");
    if (!url.empty()) UP::SetDescriptionUrlForTesting(url.c_str());
    UP::CNetworkConfig config;
    config.SetReportHook(PrintReport, nullptr);
    UP::UPnPPortState& state = config.portState();
    state.port = static_cast<uint32_t>(port);
    state.mapped = 1;
    state.existedBefore = static_cast<uint8_t>(existed);
    state.wasEnabled = static_cast<uint8_t>(enabled);
    // snprintf cuts a longer description to the size of the field and still terminates it.
    std::snprintf(state.previousDescription, sizeof state.previousDescription, "%s",
                  options.Get("--description").c_str());
    // Adoption comes after the state fields are filled and before UnmapPort, so both calls work on
    // the state given by the options.
    config.AdoptMappingForUnmap();
    config.UnmapPort();
    std::printf("unmapped=%u\n", state.mapped == 0 ? 1u : 0u);
    return state.mapped == 0 ? kOk : kFailed;
}

// A gateway that was found but reports no connection is still listed, with connected=0. Finding
// none prints gateway=0 and fails.
int List(const Arguments& args)
{
    Options options(args, 1, {"--description-url"});
    if (!options.ok() || !options.positional().empty()) return Usage("upnp list [--description-url URL]");
    const std::string url = options.Get("--description-url");
    if (!url.empty()) UP::SetDescriptionUrlForTesting(url.c_str());
    UP::UPnPGatewayClient client;
    bool connected = false;
    if (!client.Discover(connected, nullptr)) {
        std::printf("gateway=0\n");
        return kFailed;
    }
    std::printf("gateway=1\nconnected=%d\n", connected ? 1 : 0);
    static const char* const kFields[] = {"NewExternalPort",   "NewProtocol", "NewInternalClient",
                                          "NewInternalPort",   "NewEnabled",  "NewPortMappingDescription",
                                          "NewLeaseDuration"};
    UP::SoapValues values;
    // The table is read by index until the gateway client returns false. The limit of 1024 ends
    // the loop even for a device that answers every index.
    for (uint32_t index = 0; index < 1024 && client.GetGenericEntry(index, values, nullptr); ++index) {
        std::string line = "entry=";
        for (const char* field : kFields) {
            const std::string* value = UP::FindSoapValue(values, field);
            // Comparing pointers finds the first field, which gets no leading space. A field
            // missing from the answer leaves its place empty, so between "1" and "3600" a missing
            // description shows as two spaces.
            if (field != kFields[0]) line += ' ';
            line += value != nullptr ? *value : "";
        }
        std::printf("%s\n", line.c_str());
    }
    return kOk;
}

// With no arguments each test fails before args[0] is touched, and the usage text follows.
int Upnp(const Arguments& args)
{
    if (!args.empty() && args[0] == "map") return Map(args);
    if (!args.empty() && args[0] == "unmap") return Unmap(args);
    if (!args.empty() && args[0] == "list") return List(args);
    return Usage("upnp map|unmap|list ...");
}

TOOL_GROUP("upnp", "map, unmap and list the port forward on the UPnP gateway", Upnp);

}  // namespace
}  // namespace Toolframe
