// The patch plan's list reading and lookups, each against a baseline
// measured in the same run; "ratio" is the baseline time over ours, so 1.0
// is as fast.
//
// ReadPatchLst: a patch.lst of 50,000 lines (a tenth with a code folder)
// read into the plan from memory, no archives open, against splitting the
// same lines at ";" into a std::multimap of std::string keys ordered by
// extension, then key, with strcasecmp.
//
// FindPlanEntry: 50,000 lookups by name and code in that plan, against
// equal_range on the baseline map and the same code comparison.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "Patch/ListFiles.h"
#include "Patch/PatchPlanState.h"
#include "Patch/PlanLookups.h"

namespace {

namespace Installer = Corvalde::Installer;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 50000;

const char* kExtensions[] = {"txt", "dat", "VT2Model", "dds", "xml"};

std::string ListText()
{
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        const std::string name = "Data\\Folder" + std::to_string(i % 97) + "\\file" + std::to_string(i) + "." +
                                 kExtensions[i % 5];
        text += name + ";Patches\\" + std::to_string(i) + ".patch;" + (i % 10 == 0 ? "enUS\\Sub" : "base") + "\r\n";
    }
    return text;
}

std::string_view Extension(const std::string& key)
{
    const std::size_t slash = key.find_last_of('/');
    const std::size_t dot = key.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return std::string_view(key).substr(dot + 1);
}

struct BaselineLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        const std::string x(Extension(a));
        const std::string y(Extension(b));
        const int e = strcasecmp(x.c_str(), y.c_str());
        return e != 0 ? e < 0 : strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

struct BaselineRecord {
    std::string patch;
    std::string code;
};
using BaselineMap = std::multimap<std::string, BaselineRecord, BaselineLess>;

BaselineMap BaselineRead(const std::string& text)
{
    BaselineMap map;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() < 2) continue;
        const std::size_t a = line.find(';');
        const std::size_t b = line.find(';', a + 1);
        std::string key = line.substr(0, a);
        std::string code = line.substr(b + 1);
        if (code.size() > 5) key = code.substr(5) + "\\" + key;
        for (char& c : key)
            if (c == '\\') c = '/';
        map.emplace(key, BaselineRecord{line.substr(a + 1, b - a - 1), code.substr(0, 4)});
    }
    return map;
}

void BM_ReadPatchLst(benchmark::State& state)
{
    const std::string text = ListText();
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const BaselineMap map = BaselineRead(text);
        baseline += std::chrono::duration<double>(Clock::now() - start).count();
        if (map.size() != kLines) state.SkipWithError("baseline incomplete");

        Installer::ScopedPatchPlanState scoped;
        start = Clock::now();
        Installer::PatchFileMap files;
        Installer::PatchList::ParsePatchLstText(reinterpret_cast<const uint8_t*>(text.data()),
                                                static_cast<uint32_t>(text.size()), "", files, 0);
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (files.size() != kLines) state.SkipWithError("plan incomplete");
    }
    state.counters["ratio"] = baseline / ours;
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()) / ours);
}
BENCHMARK(BM_ReadPatchLst)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FindPlanEntry(benchmark::State& state)
{
    const std::string text = ListText();
    const BaselineMap map = BaselineRead(text);
    Installer::PatchFileMap files;
    Installer::PatchList::ParsePatchLstText(reinterpret_cast<const uint8_t*>(text.data()),
                                            static_cast<uint32_t>(text.size()), "", files, 0);
    std::vector<std::string> names;
    for (const auto& entry : map) names.push_back(entry.first);
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        std::size_t found = 0;
        auto start = Clock::now();
        for (const std::string& name : names) {
            const auto range = map.equal_range(name);
            for (auto it = range.first; it != range.second; ++it)
                if (strncasecmp(it->second.code.c_str(), "base", 4) == 0 ||
                    strncasecmp(it->second.code.c_str(), "enUS", 4) == 0) {
                    ++found;
                    break;
                }
        }
        baseline += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        std::size_t ourFound = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Corvalde::STL::String name(names[i].c_str());
            const char* code = names[i].rfind("Sub/", 0) == 0 ? "enUS" : "base";
            if (Installer::PatchList::FindPlanEntry(files, name, code) != files.end()) ++ourFound;
        }
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (found != names.size() || ourFound != names.size()) state.SkipWithError("lookups missed");
    }
    state.counters["ratio"] = baseline / ours;
}
BENCHMARK(BM_FindPlanEntry)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
