// patchtool cache --optout PATTERN [--stop-after N] [--public-key-hex M E]
//   runs the patch-on-demand cache on the calling thread with a headless
//   bridge, for the installer folder of --installer-path; the quit it asks
//   for at its end is never run, so the tool prints and ends by itself.
//   --stop-after N asks for the engine's stop once N files are done.
//   --public-key-hex sets the key the sources are checked against. Prints
//   parts=, loads= (files taken through the hook), written=, failed-part=,
//   marker= and code=; exit 1 when no marker was written.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Engine/HeadlessBridge.h"
#include "Engine/InstallerEngine.h"
#include "Patch/PatchCache.h"
#include "Patch/PatchPlanState.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;
namespace Cache = Corvalde::Installer::PatchOnDemand::Cache;

constexpr const char* kCacheUsage = "cache --optout PATTERN [--stop-after N] [--public-key-hex M E]";

// The walk posts once per file done.
class CountingBridge : public Installer::HeadlessBridge {
public:
    void PostProgressValue(float fraction, int32_t number, const char* text) override
    {
        HeadlessBridge::PostProgressValue(fraction, number, text);
        if (++posts == stopAfter) Installer::InstallerEngine::RequestStop();
    }
    long posts = 0;
    long stopAfter = -1;
};

int CacheGroup(const Arguments& args)
{
    std::string pattern;
    std::string modulus;
    std::string exponent;
    CountingBridge bridge;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--optout" && i + 1 < args.size()) {
            pattern = args[++i];
        } else if (args[i] == "--stop-after" && i + 1 < args.size()) {
            char* end = nullptr;
            bridge.stopAfter = std::strtol(args[++i].c_str(), &end, 10);
            if (end == nullptr || *end != '\0' || bridge.stopAfter < 0) return Usage("%s", kCacheUsage);
        } else if (args[i] == "--public-key-hex" && i + 2 < args.size()) {
            modulus = args[++i];
            exponent = args[++i];
        } else {
            return Usage("%s", kCacheUsage);
        }
    }
    if (pattern.empty()) return Usage("%s", kCacheUsage);
    if (!modulus.empty())
        Installer::GetPatchPlanState().publicKey =
            Corvalde::STL::String((modulus + "/" + exponent + "/ARCHIVE").c_str());

    Installer::MainThreadBridge* previous = Installer::SetMainThreadBridge(&bridge);
    Cache::Outcome outcome;
    Cache::Run(Cache::MakeRequest(pattern.c_str()), &outcome);
    Installer::SetMainThreadBridge(previous);

    std::string parts;
    for (const std::string& part : outcome.parts) parts += (parts.empty() ? "" : ",") + part;
    std::printf("parts=%s\nloads=%u\nwritten=%u\nfailed-part=%s\nmarker=%d\ncode=%d\n", parts.c_str(),
                outcome.loads, outcome.written, outcome.failedPart.c_str(), outcome.marker ? 1 : 0,
                outcome.result.code);
    return outcome.marker ? kOk : kFailed;
}

TOOL_GROUP("cache", "the patch-on-demand cache (cache --optout PATTERN [--stop-after N] [--public-key-hex M E])",
           CacheGroup);

}  // namespace
}  // namespace Toolframe
