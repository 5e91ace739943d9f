// The message and expansion hot path against plain baselines, in one run.
// Targets: FormatLocalizedMessage at least 0.5 x the map-concatenate-snprintf
// baseline; SymbolTable::Expand at least 0.5 x a one-pass builder over the
// same template and table (which catches quadratic re-copying).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"

namespace {

namespace Installer = Corvalde::Installer;

// About 200 bytes: five keys and three conversions in the caller's text.
const char* const kKeys[5] = {"ErrorTitle", "ArchiveWord", "ContactTechSupport", "RetryHint", "Ending"};
// Entry i belongs to kKeys[i]. The values must stay free of percent signs, because the baseline
// pastes them into its format string before snprintf reads it.
const char* const kValues[5] = {"An error occurred", "the archive", "Please contact technical support",
                                "Try the installation again", "Thank you"};
// The keys stand in the order of kKeys, and the conversions take a string, an int and a string, in
// the argument order both benchmarks pass.
const char* const kTemplate =
    "{ErrorTitle} while reading {ArchiveWord} \"%s\" at offset %d of the installation media; "
    "%s. {ContactTechSupport} and mention this text. {RetryHint} after checking the disc. "
    "{Ending} (QPKArchive::Read)";
// kTemplate cut at its keys: piece i + 1 follows key i, and piece 0 is empty because the template
// opens with a key. A change to the template must be repeated here, or the two benchmarks build
// different messages.
const char* const kPieces[6] = {"", " while reading ", " \"%s\" at offset %d of the installation media; %s. ",
                                " and mention this text. ", " after checking the disc. ", " (QPKArchive::Read)"};

void BM_FormatLocalizedMessage(benchmark::State& state)
{
    Installer::LocalizationTable& table = Installer::Global::InstallerLocalization();
    // The table is global, so it is emptied before the five definitions and again after the loop,
    // leaving no entries for whatever runs next.
    table.Clear();
    for (int i = 0; i < 5; ++i) table.Define(kKeys[i], kValues[i]);
    int offset = 0;
    for (auto _ : state) {
        const Corvalde::STL::String message =
            Installer::FormatLocalizedMessage(kTemplate, "Data/base.qpk", offset++, "read failed");
        benchmark::DoNotOptimize(message.data());
    }
    table.Clear();
}
BENCHMARK(BM_FormatLocalizedMessage);

void BM_FormatBaselineMapConcatSnprintf(benchmark::State& state)
{
    std::unordered_map<std::string, std::string> table;
    for (int i = 0; i < 5; ++i) table.emplace(kKeys[i], kValues[i]);
    int offset = 0;
    for (auto _ : state) {
        std::string format = kPieces[0];
        for (int i = 0; i < 5; ++i) {
            // The iterator is used unchecked, which holds only because every key was put in the
            // map above.
            format += table.find(kKeys[i])->second;
            format += kPieces[i + 1];
        }
        char out[4096];
        std::snprintf(out, sizeof out, format.c_str(), "Data/base.qpk", offset++, "read failed");
        std::string message(out);
        benchmark::DoNotOptimize(message.data());
    }
}
BENCHMARK(BM_FormatBaselineMapConcatSnprintf);

// 64 KiB with 2,000 tokens over 200 names.
struct ExpandInput {
    // The table belongs to this struct, so the global localization table plays no part in the
    // expansion benchmarks.
    Installer::SymbolTable table;
    std::string text;
    ExpandInput()
    {
        for (int i = 0; i < 200; ++i) {
            table.Define(("Name" + std::to_string(i)).c_str(), ("value-of-" + std::to_string(i)).c_str());
        }
        for (int i = 0; i < 2000; ++i) {
            text += "{Name" + std::to_string(i % 200) + "}";
            // A token takes 7 to 9 bytes, so 200 of them with 24 filler bytes each make 6,490
            // bytes, and all 2,000 make 64,900. The resize below then adds 635 bytes; a longer
            // filler could make it cut tokens off instead.
            text += std::string(32 - 8, 'x');
        }
        text.resize(65536 - 1, 'y');
    }
};

ExpandInput& Input()
{
    // Built on the first call, ahead of the timed loop, then shared by both expansion benchmarks
    // so that they read the same text and table.
    static ExpandInput input;
    return input;
}

void BM_SymbolTableExpand(benchmark::State& state)
{
    ExpandInput& input = Input();
    for (auto _ : state) {
        const Corvalde::STL::String result = input.table.Expand(input.text.c_str());
        benchmark::DoNotOptimize(result.data());
    }
    // Throughput counts input bytes, as in the baseline, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.text.size()));
}
BENCHMARK(BM_SymbolTableExpand);

void BM_ExpandBaselineOnePassBuilder(benchmark::State& state)
{
    ExpandInput& input = Input();
    const auto& map = input.table.GetLiveMap();
    for (auto _ : state) {
        const std::string& text = input.text;
        std::string result;
        // Reserves the input size only. Each value is three bytes longer than its token, so the
        // result outgrows this by 6,000 bytes.
        result.reserve(text.size());
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t open = text.find('{', at);
            const std::size_t close = open == std::string::npos ? open : text.find('}', open + 1);
            // Ends the loop when no opening brace is left or one is never closed; the append after
            // the loop copies the rest unchanged.
            if (close == std::string::npos) break;
            result.append(text, at, open - at);
            // For "{Name7}" at position 0, open is 0 and close is 6, so the view covers the five
            // characters "Name7" and the scan resumes at 7. A name not in the map would vanish
            // along with its braces.
            const auto found = map.find(std::string_view(text).substr(open + 1, close - open - 1));
            if (found != map.end()) result.append(found->second.data(), found->second.size());
            at = close + 1;
        }
        result.append(text, at, std::string::npos);
        benchmark::DoNotOptimize(result.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.text.size()));
}
BENCHMARK(BM_ExpandBaselineOnePassBuilder);

}  // namespace
