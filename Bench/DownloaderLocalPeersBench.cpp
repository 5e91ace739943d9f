// LocalPeerDiscovery::Poll with nothing ready against a bare poll(2) of the
// same descriptors with a zero time-out. The references are pipes of a
// stand-in facility, so only our own cost is measured. Target: Poll at
// least 0.5 x the bare poll in calls per second (the session loop calls it
// every 10 ms).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "LocalPeerDiscovery.h"

namespace {

namespace DL = Corvalde::Downloader;
namespace PF = Corvalde::Platform;

std::vector<int*> gPipes;

PF::DnsSdRef NewPipe()
{
    int* fds = new int[2];
    if (pipe(fds) != 0) std::abort();
    gPipes.push_back(fds);
    return reinterpret_cast<PF::DnsSdRef>(fds);
}

const PF::DnsSdFacility kPipes = {
    [](PF::DnsSdRef* out, const char*, const char*, uint16_t, PF::DnsSdRegisterReply, void*) {
        *out = NewPipe();
        return PF::kDnsSdNoError;
    },
    [](PF::DnsSdRef* out, const char*, PF::DnsSdBrowseReply, void*) {
        *out = NewPipe();
        return PF::kDnsSdNoError;
    },
    [](PF::DnsSdRef* out, const char*, const char*, const char*, PF::DnsSdResolveReply, void*) {
        *out = NewPipe();
        return PF::kDnsSdNoError;
    },
    [](PF::DnsSdRef ref) { return reinterpret_cast<int*>(ref)[0]; },
    [](PF::DnsSdRef) { return PF::kDnsSdNoError; },
    [](PF::DnsSdRef) { return false; },
    [](char* out, const char*, const char*, const char*) {
        out[0] = '\0';
        return true;
    },
    [](PF::DnsSdRef ref) {
        int* fds = reinterpret_cast<int*>(ref);
        close(fds[0]);
        close(fds[1]);
    },
};

void BM_LocalPeerPoll(benchmark::State& state)
{
    PF::SetDnsSdForTesting(&kPipes);
    {
        DL::LocalPeerDiscovery discovery;
        discovery.Register("CVDN1-QQ==", "_cvdn._tcp", 7000);
        discovery.Browse("_cvdn._tcp");
        for (auto _ : state) benchmark::DoNotOptimize(discovery.Poll());
    }
    PF::SetDnsSdForTesting(nullptr);
    for (int* fds : gPipes) delete[] fds;
    gPipes.clear();
}
BENCHMARK(BM_LocalPeerPoll);

void BM_BarePoll(benchmark::State& state)
{
    int a[2];
    int b[2];
    if (pipe(a) != 0 || pipe(b) != 0) std::abort();
    for (auto _ : state) {
        pollfd entries[2] = {{a[0], POLLIN, 0}, {b[0], POLLIN, 0}};
        benchmark::DoNotOptimize(::poll(entries, 2, 0));
    }
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}
BENCHMARK(BM_BarePoll);

}  // namespace
