// Name lookups in a 100,000-name archive: one million random names, 90% of
// them present, through the hash table, through the compact name table, and
// through a std::unordered_map of the same names (upper case, '\'
// separators) as the yardstick. Every run builds all three from the same
// names.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Quarry/CompactTables.h"
#include "Quarry/QFile.h"
#include "Quarry/QpkFormat.h"

namespace {

using namespace Corvalde::Quarry;

// Times the same million probes against three indexes over one set of names. Shared builds the
// single Fixture on first use, ahead of the timed loop of whichever case runs first, and the cases
// then only read it. Each case counts its hits and hands the count to DoNotOptimize so that the
// lookups cannot be dropped.
constexpr uint32_t kNames = 100000;
constexpr uint32_t kLookups = 1000000;
// 2^18 slots for 100,000 names leave the table about 38% full.
constexpr uint32_t kHashCount = 262144;

std::string Normalized(std::string s)
{
    // Only ASCII a to z and the slash change: Data/File1.dat becomes DATA\FILE1.DAT.
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c == '/') c = '\\';
    }
    return s;
}

struct Fixture {
    std::vector<std::string> names;
    std::vector<std::string> probes;
    std::vector<std::string> normalizedProbes;
    std::vector<HashEntry> hash;
    CompactBlockTable blocks;
    CompactNameTable compact;
    std::unordered_map<std::string, uint32_t> map;

    Fixture()
    {
        std::mt19937 random(1);
        const char* folders[] = {"Data/", "Sound\\Music\\", "models/units/", "Interface\\", ""};
        // The index at the end makes each name distinct, so the map's emplace never meets a
        // duplicate. The folders mix both separators and letter cases.
        for (uint32_t i = 0; i < kNames; ++i)
            names.push_back(std::string(folders[random() % 5]) + "File" + std::to_string(random()) + "_" +
                            std::to_string(i) + ".dat");
        for (uint32_t i = 0; i < kLookups; ++i) {
            // About one probe in ten is a miss. No stored name starts with Missing/, so these are
            // never in the set.
            if (random() % 10 != 0)
                probes.push_back(names[random() % kNames]);
            else
                probes.push_back("Missing/Name" + std::to_string(random()) + ".dat");
            // Done here so that the map's timing leaves out the normalization; the other two cases
            // are given the raw spelling and work from it inside the timed loop.
            normalizedProbes.push_back(Normalized(probes.back()));
        }
        hash.resize(kHashCount);
        std::memset(hash.data(), 0xFF, hash.size() * sizeof(HashEntry));
        TableVector<BlockRecord> records(kNames);
        for (uint32_t i = 0; i < kNames; ++i) {
            InsertHashEntry(hash.data(), kHashCount, names[i].data(), names[i].size(), i);
            records[i] = BlockRecord{};
            // The records describe files of 1000 bytes laid end to end after the first 44 bytes,
            // so entry 3 starts at 3044.
            records[i].position = 44 + uint64_t(i) * 1000;
            records[i].fileSize = records[i].storedSize = 1000;
            records[i].flags = 0x80000000;
            map.emplace(Normalized(names[i]), i);
        }
        // The compact table's Insert and Find both take the block table, so blocks is built and
        // its hash width set before the first insert.
        blocks.Build(records, 0x400);
        blocks.SetNameHashWidth(56);
        compact.Create(kNames, 64);
        for (uint32_t i = 0; i < kNames; ++i)
            compact.Insert(CompactNameKey(names[i].data(), names[i].size()), i, blocks);
    }
};

Fixture& Shared()
{
    static Fixture fixture;
    return fixture;
}

void HashTableLookup(benchmark::State& state)
{
    Fixture& f = Shared();
    for (auto _ : state) {
        uint64_t found = 0;
        for (const std::string& p : f.probes)
            found += FindHashEntry(f.hash.data(), kHashCount, p.data(), p.size()) >= 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kLookups);
}

void CompactTableLookup(benchmark::State& state)
{
    Fixture& f = Shared();
    for (auto _ : state) {
        uint64_t found = 0;
        for (const std::string& p : f.probes) found += f.compact.Find(CompactNameKey(p.data(), p.size()), f.blocks) >= 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kLookups);
}

void UnorderedMapLookup(benchmark::State& state)
{
    Fixture& f = Shared();
    for (auto _ : state) {
        uint64_t found = 0;
        for (const std::string& p : f.normalizedProbes) found += f.map.find(p) != f.map.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kLookups);
}

BENCHMARK(UnorderedMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(HashTableLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(CompactTableLookup)->Unit(benchmark::kMillisecond);

}  // namespace
