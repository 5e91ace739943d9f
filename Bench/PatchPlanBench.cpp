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
#include <cstdlib>
#include <filesystem>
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
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"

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

namespace fs = std::filesystem;

constexpr int kProductArchives = 20;
constexpr int kFilesPerArchive = 5000;
constexpr int kPatchArchives = 4;
constexpr int kFilesPerPatchArchive = 500;

bool WriteArchive(const std::string& path, const std::vector<std::string>& names)
{
    fs::create_directories(fs::path(path).parent_path());
    Corvalde::Quarry::ArchiveCreationOptions options;
    ArchiveHandle archive = nullptr;
    if (!QFileCreateArchive(path.c_str(), 0, 0, &archive, &options)) return false;
    bool ok = true;
    for (const std::string& name : names) {
        QFileHandle* file = nullptr;
        ok = QFileCreateFile(archive, name.c_str(), name.size(), 0x200, &file) &&
             QFileWriteFile(file, name.data(), static_cast<uint32_t>(name.size())) && IOUnitFlush(file);
        if (file != nullptr) QFileCloseFile(file);
        if (!ok) break;
    }
    return QFileCloseArchive(archive) && ok;
}

std::string ProductFile(int archive, int file)
{
    return "Data\\A" + std::to_string(archive) + "\\F" + std::to_string(file % 50) + "\\f" + std::to_string(file) +
           "." + kExtensions[file % 5];
}

// The product below a temporary folder, made once for the run.
struct Product {
    Product()
    {
        char pattern[] = "/tmp/patchplan-bench-XXXXXX";
        root = mkdtemp(pattern);
        folder = Corvalde::Installer::ToInstallerPath(Corvalde::STL::String((root + "/VN/").c_str()));
        for (int a = 0; a < kProductArchives; ++a) {
            std::vector<std::string> names;
            for (int f = 0; f < kFilesPerArchive; ++f) names.push_back(ProductFile(a, f));
            const std::string name = "Mods/A" + std::to_string(a) + ".VT2Data";
            ok = ok && WriteArchive(root + "/VN/" + name, names);
            archives.push_back("Mods\\A" + std::to_string(a) + ".VT2Data");
        }
        for (int p = 1; p <= kPatchArchives; ++p) {
            std::vector<std::string> names;
            for (int f = 0; f < kFilesPerPatchArchive; ++f) names.push_back(ProductFile(p, f * 7 + p));
            names.push_back("Only\\patch" + std::to_string(p) + ".txt");
            const std::string name = p == 1 ? "Patch.VT2Archive" : "Patch-" + std::to_string(p) + ".VT2Archive";
            ok = ok && WriteArchive(root + "/VN/Versions/Base100/" + name, names);
        }
        std::string list;
        for (int a = 0; a < kProductArchives; ++a)
            for (int f = 0; f < kFilesPerArchive; ++f)
                list += ProductFile(a, f) + ";Patches\\" + std::to_string(a) + "-" + std::to_string(f) + ".patch;base\r\n";
        lines = kProductArchives * kFilesPerArchive;
        const std::string slot = root + "/patch.qpk";
        Corvalde::Quarry::ArchiveCreationOptions options;
        ArchiveHandle archive = nullptr;
        ok = ok && QFileCreateArchive(slot.c_str(), 0, 0, &archive, &options);
        for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
                 {"patch.lst", list}, {"revert.lst", ""}, {"hdfiles.lst", ""}, {"optional.lst", ""}}) {
            QFileHandle* file = nullptr;
            ok = ok && QFileCreateFile(archive, name.c_str(), text.size(), 0x200, &file) &&
                 (text.empty() || QFileWriteFile(file, text.data(), static_cast<uint32_t>(text.size()))) &&
                 IOUnitFlush(file);
            if (file != nullptr) QFileCloseFile(file);
        }
        ok = archive != nullptr && QFileCloseArchive(archive) && ok;
        ok = ok && !Corvalde::Installer::IsFailure(patch.Open(slot.c_str(), 0, 0));
    }
    ~Product()
    {
        patch.Close();
        fs::remove_all(root);
    }

    // The planner's state as start-up leaves it: the archive list and the
    // languages already known.
    void Prepare(Corvalde::Installer::PatchPlanState& state) const
    {
        state.archiveList.clear();
        for (const std::string& name : archives) {
            Corvalde::Installer::ArchiveListEntry entry;
            entry.pathPattern = name.c_str();
            entry.required = true;
            state.archiveList.push_back(entry);
        }
        state.archiveListKnown = true;
        state.languagesKnown = true;
        state.languages = Corvalde::Installer::LocaleTable{};
        state.languages[0] = Corvalde::Installer::MakeLocaleCode("base");
    }

    std::string root;
    Corvalde::STL::String folder;
    std::vector<std::string> archives;
    Corvalde::Installer::QPKArchive patch;
    int lines = 0;
    bool ok = true;
};

// The archive-library calls of a plan, bare: the same archives opened, one
// probe per line and one open per record.
std::size_t BaselinePlan(const Product& product, const std::vector<std::string>& probes,
                         const std::vector<std::string>& targets)
{
    std::vector<ArchiveHandle> open;
    for (std::size_t i = 0; i < product.archives.size(); ++i) {
        ArchiveHandle archive = nullptr;
        if (QFileOpenArchive((std::string(product.folder.c_str()) + product.archives[i]).c_str(),
                             10000 + static_cast<int32_t>(i), 0, &archive))
            open.push_back(archive);
    }
    for (int p = 1; p <= kPatchArchives; ++p) {
        ArchiveHandle archive = nullptr;
        const std::string name = p == 1 ? "Patch.VT2Archive" : "Patch-" + std::to_string(p) + ".VT2Archive";
        if (QFileOpenArchive((std::string(product.folder.c_str()) + "Versions\\Base100\\" + name).c_str(), 20000, 0,
                             &archive))
            open.push_back(archive);
    }
    std::size_t found = 0;
    for (const std::vector<std::string>* names : {&probes, &targets})
        for (const std::string& name : *names) {
            QFileHandle* file = nullptr;
            if (QFileOpenFile(nullptr, name.c_str(), 0, &file) != 0 && file != nullptr) {
                ++found;
                QFileCloseFile(file);
            }
        }
    for (ArchiveHandle archive : open) QFileCloseArchive(archive);
    return found;
}

void BM_Plan(benchmark::State& state)
{
    static Product product;
    if (!product.ok) {
        state.SkipWithError("the synthetic product could not be written");
        return;
    }
    std::vector<std::string> probes;
    std::vector<std::string> targets;
    for (int a = 0; a < kProductArchives; ++a)
        for (int f = 0; f < kFilesPerArchive; ++f) {
            probes.push_back("Patches/" + std::to_string(a) + "-" + std::to_string(f) + ".patch");
            targets.push_back(ProductFile(a, f));
        }
    Corvalde::Installer::PatchSettings settings;
    settings.sourceBaseBuildNumber = "100";
    settings.destBaseBuildNumber = "100";
    settings.patchIndex = 2;
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const std::size_t found = BaselinePlan(product, probes, targets);
        baseline += std::chrono::duration<double>(Clock::now() - start).count();
        if (found != targets.size()) state.SkipWithError("baseline missed files");

        Installer::ScopedPatchPlanState scoped;
        product.Prepare(scoped.state());
        start = Clock::now();
        Installer::PatchFileMap files;
        Installer::HardDiskFileMap hardDisk;
        Installer::UninstallerFileSet uninstaller;
        Installer::InstallerResult result = Installer::PatchList::ReadPatchListFiles(
            3, files, hardDisk, uninstaller, product.patch.GetHandle(), 0);
        Installer::LocaleTable parts{};
        Installer::FoldResult(result, Installer::PatchList::GetPatchedParts(parts, product.folder.c_str(), files));
        Installer::FoldResult(result,
                              Installer::PatchList::PlanArchivePatching(product.folder.c_str(), files, settings));
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        Installer::PatchList::FreePatchedParts();
        std::size_t placed = 0;
        for (const auto& entry : files) placed += entry.second.placed;
        if (Installer::IsFailure(result) || placed < targets.size()) state.SkipWithError("plan incomplete");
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
        seed = seed * 1664525u + 1013904223u;
        // One name in ten is new; the others repeat one seen before.
        const int pick = i % 10 == 0 ? i : static_cast<int>((seed >> 8) % static_cast<uint32_t>(i / 10 * 10 + 1)) / 10 * 10;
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
        for (const std::string& name : names) pool.IndexOf(name);
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (pool.Size() != set.size()) state.SkipWithError("pool and set differ");
    }
    state.counters["ratio"] = baseline / ours;
}
BENCHMARK(BM_Pool)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
