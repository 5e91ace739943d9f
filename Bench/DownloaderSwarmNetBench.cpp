// Whole downloads from standard BitTorrent seeders on loopback, ours beside
// aria2c's in the same run.
//
// swarm_net_run.py makes a 256 MiB payload of two files, its mktorrent
// torrent (-l 18), opentracker and the libtorrent seeders through
// realpeers.py; then dltool session and aria2c each download the torrent
// into an empty folder, in alternating order over three rounds.
//   1. OneSeeder: one seeder; target ours >= 1.0 x aria2c's rate.
//   2. FourSeeders: four seeders; target ours >= 0.9 x aria2c's rate.
// Beside each figure: the old design ceiling of the loops, min(3 x 8192
// bytes, one 16 KiB request) per 10 ms per connection times the
// connections used, and the CPU seconds per MiB of both downloaders. Skips
// itself when a peer program is missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "BenchProcess.h"

namespace {

constexpr double kOldCeilingPerConnection = std::min(3.0 * 8192, 16384.0) / 0.010;

std::map<std::string, std::string> ReadFields(const std::string& path)
{
    std::map<std::string, std::string> fields;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && line.find(' ') == std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return fields;
}

void Swarm(benchmark::State& state, int seeders)
{
    const std::string base = BenchProcess::TmpfsBase();
    const std::string folder = BenchProcess::MakeFolder(base, "swarm-net-bench");
    if (folder.empty()) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    const std::string output = folder + "/runs.txt";
    bool ran = false;
    for (auto _ : state)
        ran = BenchProcess::Spawn({SWARM_NET_PYTHON3, "-B", SWARM_NET_SCRIPT, SWARM_NET_DLTOOL, "--seeders",
                                   std::to_string(seeders), "--base", folder},
                                  output.c_str());
    std::map<std::string, std::string> fields = ReadFields(output);
    BenchProcess::RemoveTree(folder);
    if (fields.count("missing") != 0) {
        state.SkipWithError(("missing " + fields["missing"]).c_str());
        return;
    }
    if (!ran || fields.count("ratio") == 0) {
        state.SkipWithError("a download failed");
        return;
    }
    state.counters["ours_Bps"] = std::stod(fields["ours_Bps"]);
    state.counters["aria2_Bps"] = std::stod(fields["aria2_Bps"]);
    state.counters["ratio"] = std::stod(fields["ratio"]);
    state.counters["old_ceiling_Bps"] = kOldCeilingPerConnection * seeders;
    state.counters["ours_cpu_s_per_MiB"] = std::stod(fields["ours_cpu_s_per_MiB"]);
    state.counters["aria2_cpu_s_per_MiB"] = std::stod(fields["aria2_cpu_s_per_MiB"]);
}

void OneSeeder(benchmark::State& state) { Swarm(state, 1); }
void FourSeeders(benchmark::State& state) { Swarm(state, 4); }

BENCHMARK(OneSeeder)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(FourSeeders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
