// dltool swarm --pieces N --piece-length L --peers P --seed S [--seeds K]
//              [--backlog B] [--max-requests M] [--bad-block-rate R]
//              [--bitfield-repeats] [--chokes] [--disconnects] [--rate-cap]
//              [--folder DIR]
//   Runs the piece picker, the requester and the choker with the real
//   storage wrapper against a simulated swarm of P peers (K of them seeds)
//   that serve a payload of N pieces of L bytes (the last one shorter),
//   written first to DIR.ref. The download goes to DIR (a temporary folder,
//   removed afterwards, without --folder). Prints complete=, ticks=,
//   requests=, max-backlog=, cancels=, endgame-requests=,
//   duplicate-blocks=, bad-pieces=, violations= (with the first few on
//   standard error) and sha1= of the downloaded files in file order; exits
//   0 only for a complete download without a violation.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SwarmSimulator.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Testing = Corvalde::Downloader::Testing;

constexpr const char* kSwarmUsage =
    "swarm --pieces N --piece-length L --peers P --seed S [--seeds K] [--backlog B] [--max-requests M] "
    "[--bad-block-rate R] [--bitfield-repeats] [--chokes] [--disconnects] [--rate-cap] [--folder DIR]";

bool GetCount(const Options& options, const char* name, uint32_t& out, uint64_t fallback, uint64_t low, uint64_t high)
{
    uint64_t value = 0;
    if (!options.GetUnsigned(name, value, fallback)) return false;
    if (value < low || value > high) {
        std::fprintf(stderr, "%s: %s must lie in %" PRIu64 "..%" PRIu64 "\n", ToolName(), name, low, high);
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

int Swarm(const Arguments& args)
{
    Options options(args, 0,
                    {"--pieces", "--piece-length", "--peers", "--seed", "--seeds", "--backlog", "--max-requests",
                     "--bad-block-rate", "--folder"},
                    {"--bitfield-repeats", "--chokes", "--disconnects", "--rate-cap"});
    if (!options.ok() || !options.positional().empty() || !options.Has("--pieces") || !options.Has("--piece-length") ||
        !options.Has("--peers") || !options.Has("--seed"))
        return Usage("%s", kSwarmUsage);

    Testing::SwarmOptions swarm;
    uint64_t seed = 0;
    if (!GetCount(options, "--pieces", swarm.pieces, 0, 1, 1000000) ||
        !GetCount(options, "--piece-length", swarm.pieceLength, 0, 3, 1u << 24) ||
        !GetCount(options, "--peers", swarm.peers, 0, 1, 1000) || !options.GetUnsigned("--seed", seed, 0) ||
        !GetCount(options, "--seeds", swarm.seeds, 1, 1, 1000) ||
        !GetCount(options, "--backlog", swarm.backlog, 5, 1, 256) ||
        !GetCount(options, "--max-requests", swarm.maxRequests, 200, 1, 100000))
        return Usage("%s", kSwarmUsage);
    swarm.seed = seed;
    if (uint64_t(swarm.pieces) * swarm.pieceLength > (uint64_t(1) << 32))
        return Usage("--pieces x --piece-length must stay within 4 GiB");
    const std::string rate = options.Get("--bad-block-rate", "0");
    char* end = nullptr;
    swarm.badBlockRate = std::strtod(rate.c_str(), &end);
    if (rate.empty() || *end != '\0' || !(swarm.badBlockRate >= 0 && swarm.badBlockRate <= 1))
        return Usage("--bad-block-rate: a fraction from 0 to 1");
    swarm.bitfieldRepeats = options.Has("--bitfield-repeats");
    swarm.chokes = options.Has("--chokes");
    swarm.disconnects = options.Has("--disconnects");
    swarm.rateCap = options.Has("--rate-cap");

    std::string temporary;
    if (options.Has("--folder")) {
        swarm.folder = options.Get("--folder");
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "dltool-swarm-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::fprintf(stderr, "%s: cannot make a temporary folder\n", ToolName());
            return kFailed;
        }
        temporary = pattern;
        swarm.folder = temporary + "/download";
    }

    const Testing::SwarmResult result = Testing::RunSwarm(swarm);
    if (!temporary.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temporary, ignored);
    }
    if (!result.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", ToolName(), result.error.c_str());
        return kFailed;
    }
    for (const std::string& text : result.violationTexts) std::fprintf(stderr, "violation: %s\n", text.c_str());
    std::printf("complete=%d\nticks=%" PRIu64 "\nrequests=%" PRIu64 "\nmax-backlog=%u\ncancels=%" PRIu64
                "\nendgame-requests=%" PRIu64 "\nduplicate-blocks=%" PRIu64 "\nbad-pieces=%" PRIu64
                "\nviolations=%" PRIu64 "\nsha1=%s\n",
                result.complete ? 1 : 0, result.ticks, result.requests, result.maxBacklog, result.cancels,
                result.endgameRequests, result.duplicateBlocks, result.badPieces, result.violations,
                result.sha1.c_str());
    return result.complete && result.violations == 0 ? kOk : kFailed;
}

TOOL_GROUP("swarm", "the swarm logic against a simulated swarm", Swarm);

}  // namespace
}  // namespace Toolframe
