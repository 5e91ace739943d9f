// The patch plan against baselines measured in the same run; "ratio" is the
// baseline time over ours, so 1.0 is as fast and the target is at least 0.5.
//
// Plan: a synthetic product of 20 archives with 5,000 files each and 4
// earlier patch archives, and a patch.lst of 100,000 lines naming those
// files. ReadPatchListFiles, GetPatchedParts and PlanArchivePatching,
// against a bare loop that opens the same archives and makes the same
// archive-library calls: one QFileOpenFile over all open archives per line
// (the size probe) and one per record (its placing).
//
// Pool: interning 100,000 names, 90% of them repeats, against an
// std::unordered_set<std::string> insert-or-find.
//
// ReadPatchLst and FindPlanEntry: 50,000 lines read from memory with no
// archive open, and lookups in that plan, against a std::multimap of
// std::string keys in the same order.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <chrono>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "Engine/QPKArchive.h"
#include "Engine/StringUtilities.h"
#include "Patch/ArchivePlan.h"
#include "Patch/ListFiles.h"
#include "Patch/PatchPlanState.h"
#include "Patch/PlanLookups.h"
#include "PatchBenchProduct.h"

namespace {

namespace Installer = Corvalde::Installer;
using Clock = std::chrono::steady_clock;

// Every generated line carries its own index in the file name, so no two keys are equal. Both
// readers must therefore end up with exactly this many entries, and the size checks in
// BM_ReadPatchLst rely on that.
constexpr int kLines = 50000;

std::string ListText()
{
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        const std::string name = "Data\\Folder" + std::to_string(i % 97) + "\\file" + std::to_string(i) + "." +
                                 PatchBench::kExtensions[i % 5];
        text += name + ";Patches\\" + std::to_string(i) + ".patch;" + (i % 10 == 0 ? "enUS\\Sub" : "base") + "\r\n";
    }
    return text;
}

// The result is a view into key, so it must not outlive that string. A dot before the last slash
// belongs to a folder name and gives no extension: "a.b/c" yields an empty view. Only '/' counts
// as a separator here, which is why BaselineRead converts backslashes before it inserts a key.
std::string_view Extension(const std::string& key)
{
    const std::size_t slash = key.find_last_of('/');
    const std::size_t dot = key.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return std::string_view(key).substr(dot + 1);
}

// Sorts by extension first and by the whole name second, both without regard to case, so "b.dat"
// comes before "a.txt". Two keys are equivalent only when the whole names match apart from case,
// because equal names also have equal extensions.
struct BaselineLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        // The view for a name without an extension has a null data pointer, which strcasecmp can't
        // take. Copying into strings turns that case into an empty C string.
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

// Splits the text by hand into a multimap, which keeps entries with equal keys instead of dropping
// the later one. Each line must hold two semicolons, as those from ListText do; the field
// positions are used without a check.
BaselineMap BaselineRead(const std::string& text)
{
    BaselineMap map;
    std::size_t start = 0;
    while (start < text.size()) {
        // Stops at either character of a CRLF pair, so each pair yields one real line and one
        // empty one, which the length test below drops. Text without a final line end is still
        // read, since end then becomes the text size and start moves past it.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() < 2) continue;
        const std::size_t a = line.find(';');
        const std::size_t b = line.find(';', a + 1);
        std::string key = line.substr(0, a);
        std::string code = line.substr(b + 1);
        // A locale field longer than five characters has a folder after the four-letter code and
        // its separator. "enUS\Sub" gives "Sub", so the key becomes Sub\Data\... and the stored
        // code is "enUS". "base" has four characters and leaves the key alone.
        if (code.size() > 5) key = code.substr(5) + "\\" + key;
        // Has to come after the folder is put in front, so that the separator added there is
        // converted too.
        for (char& c : key)
            if (c == '\\') c = '/';
        map.emplace(key, BaselineRecord{line.substr(a + 1, b - a - 1), code.substr(0, 4)});
    }
    return map;
}

// Both sides run in every iteration and are timed separately with Clock, so they meet the same
// machine conditions. The time the library reports covers the two together; the counters hold the
// comparison.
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

        // Built before the clock is restarted, so its set-up isn't charged to the parser. The maps
        // of both sides are destroyed at the end of the iteration, outside either timed span.
        Installer::ScopedPatchPlanState scoped;
        start = Clock::now();
        Installer::PatchFileMap files;
        Installer::PatchList::ParsePatchLstText(reinterpret_cast<const uint8_t*>(text.data()),
                                                static_cast<uint32_t>(text.size()), "", files, 0);
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (files.size() != kLines) state.SkipWithError("plan incomplete");
    }
    // Divides the summed times, not the average of per-iteration ratios: 2 s of baseline against 4
    // s of ours gives 0.5.
    state.counters["ratio"] = baseline / ours;
    // Divided by our own seconds because a library rate counter would use the whole loop time,
    // baseline included. Five iterations make 250,000 lines over that sum.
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
    // Taken from the baseline map, so the names already have forward slashes and the Sub/ prefix,
    // and both sides look them up in the same order.
    for (const auto& entry : map) names.push_back(entry.first);
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        std::size_t found = 0;
        auto start = Clock::now();
        for (const std::string& name : names) {
            // All entries under a name are scanned until one has an accepted locale code. The
            // break counts a name at most once, so found can reach names.size() but not exceed it.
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
            // The conversion from std::string happens inside the timed span and so counts towards
            // our time.
            const Corvalde::STL::String name(names[i].c_str());
            // rfind with position 0 is a starts-with test. ListText gives the Sub folder only to
            // enUS lines, so the prefix is enough to tell which code to ask for: "Sub/Data/..."
            // asks for enUS, "Data/..." for base.
            const char* code = names[i].rfind("Sub/", 0) == 0 ? "enUS" : "base";
            if (Installer::PatchList::FindPlanEntry(files, name, code) != files.end()) ++ourFound;
        }
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (found != names.size() || ourFound != names.size()) state.SkipWithError("lookups missed");
    }
    state.counters["ratio"] = baseline / ours;
}
BENCHMARK(BM_FindPlanEntry)->Unit(benchmark::kMillisecond)->Iterations(5);

// The product with its patch.lst in an open patch archive, as the planner
// reads it.
struct PlanProduct : PatchBench::Product {
    PlanProduct() : PatchBench::Product("patchplan-bench")
    {
        // Each step is joined to ok with &&, so after a failure the later ones are not attempted
        // and BM_Plan sees one flag. The three lists besides patch.lst are present but empty.
        const std::string slot = root + "/patch.qpk";
        ok = ok && PatchBench::WriteArchive(slot, {{"patch.lst", patchList},
                                                   {"revert.lst", ""},
                                                   {"hdfiles.lst", ""},
                                                   {"optional.lst", ""}});
        ok = ok && !Corvalde::Installer::IsFailure(patch.Open(slot.c_str(), 0, 0));
    }
    // A derived destructor runs before that of its base, so the archive is closed before
    // PatchBench::Product is torn down.
    ~PlanProduct() { patch.Close(); }

    Corvalde::Installer::QPKArchive patch;
};

void BM_Plan(benchmark::State& state)
{
    // Static, so the product is written once, on the first call, however often the library calls
    // this function.
    static PlanProduct product;
    if (!product.ok) {
        state.SkipWithError("the synthetic product could not be written");
        return;
    }
    const PatchBench::PlanNames names;
    Corvalde::Installer::PatchSettings settings;
    settings.sourceBaseBuildNumber = "100";
    settings.destBaseBuildNumber = "100";
    settings.patchIndex = 2;
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const std::size_t found = PatchBench::BaselinePlan(product, names);
        baseline += std::chrono::duration<double>(Clock::now() - start).count();
        if (found != names.targets.size()) state.SkipWithError("baseline missed files");

        Installer::ScopedPatchPlanState scoped;
        // The state is new in each iteration and is prepared before the clock starts, so neither
        // step is part of our time.
        product.Prepare(scoped.state());
        start = Clock::now();
        Installer::PatchFileMap files;
        Installer::HardDiskFileMap hardDisk;
        Installer::UninstallerFileSet uninstaller;
        // The three planner calls share files, and this first one fills it. Results are folded
        // into one value, so a failure doesn't stop the later calls; it shows up in the single
        // check after the clock has stopped.
        Installer::InstallerResult result = Installer::PatchList::ReadPatchListFiles(
            3, files, hardDisk, uninstaller, product.patch.GetHandle(), 0);
        Installer::LocaleTable parts{};
        Installer::FoldResult(result, Installer::PatchList::GetPatchedParts(parts, product.folder.c_str(), files));
        Installer::FoldResult(result,
                              Installer::PatchList::PlanArchivePatching(product.folder.c_str(), files, settings));
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        // Runs after our time has been taken, so the release isn't measured.
        Installer::PatchList::FreePatchedParts();
        std::size_t placed = 0;
        // Adds up the placed values of all records. The sum may be larger than the number of
        // targets, hence the test for less-than instead of inequality.
        for (const auto& entry : files) placed += entry.second.placed;
        if (Installer::IsFailure(result) || placed < names.targets.size()) state.SkipWithError("plan incomplete");
        state.counters["records"] = static_cast<double>(files.size());
    }
    state.counters["ratio"] = baseline / ours;
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Pool(benchmark::State& state)
{
    constexpr int kNames = 100000;
    std::vector<std::string> names;
    uint32_t seed = 12345;
    for (int i = 0; i < kNames; ++i) {
        // A fixed seed makes the same names in each run. The unsigned product wraps modulo 2^32,
        // which is well defined. The low bits of such a generator repeat quickly, so the pick
        // below shifts eight of them away.
        seed = seed * 1664525u + 1013904223u;
        // One name in ten is new; the others repeat one seen before.
        const int pick = i % 10 == 0 ? i : static_cast<int>((seed >> 8) % static_cast<uint32_t>(i / 10 * 10 + 1)) / 10 * 10;
        // A repeat always names a multiple of ten that was used before. At i = 25 the remainder is
        // taken by 21, giving 0 to 20, and rounding down leaves 0, 10 or 20. That makes 10,000
        // different names in all.
        names.push_back("Versions\\Base16755\\Patch-" + std::to_string(pick) + ".VT2Archive");
    }
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::unordered_set<std::string> set;
        for (const std::string& name : names) set.insert(name);
        baseline += std::chrono::duration<double>(Clock::now() - start).count();

        Installer::StringPool pool;
        start = Clock::now();
        // The pool starts empty, so its size can match that of the set only if each unseen name is
        // added here and repeats are not.
        for (const std::string& name : names) pool.IndexOf(name);
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (pool.Size() != set.size()) state.SkipWithError("pool and set differ");
    }
    state.counters["ratio"] = baseline / ours;
}
BENCHMARK(BM_Pool)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
