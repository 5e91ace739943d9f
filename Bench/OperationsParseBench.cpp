// Parsing a long script of the script elements into their real operation
// classes, against the same script parsed with the recording class
// registered under the same class names, in one run.
// Target: the real classes at least 0.7 x the recording class, for 200,000
// elements of target, disc, archive (four attributes), must_exist, log and
// progress. A table rebuilt per element or a needless expansion shows here.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Engine/FileListParser.h"
#include "Engine/OperationList.h"
#include "Operations/RegisterScriptOperations.h"
#include "RecordingOperation.h"

namespace {

namespace Installer = Corvalde::Installer;

constexpr int kBlocks = 200000 / 6;

struct Script {
    std::string path;
    std::size_t size = 0;
    std::size_t elements = 0;
};

const Script& GetScript()
{
    static const Script script = [] {
        const char* base = std::getenv("TMPDIR");
        Script made;
        made.path = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/operations-parse-bench." +
                    std::to_string(getpid()) + ".xml";
        std::string text = "<install>\n";
        char line[512];
        for (int block = 0; block < kBlocks; ++block) {
            std::snprintf(line, sizeof line,
                          "<target location=\"user\">\n"
                          "<disc name=\"Disc %d\" with_title=\"DISC%d\" with_file=\"check.txt\">\n"
                          "<archive origin=\"disc\" path=\"Data\\Data%06d.qpk\" channel=\"%d\" optional=\"1\">\n"
                          "<must_exist path=\"Data\\Art\\Texture%06d.blp\" type=\"file\"/>\n"
                          "<log message=\"Installed block %d of {Product}\"/>\n"
                          "<progress message=\"Copying block %d\"/>\n"
                          "</archive>\n</disc>\n</target>\n",
                          block % 4 + 1, block % 4 + 1, block, block % 8, block, block, block);
            text += line;
        }
        text += "</install>\n";
        FILE* file = std::fopen(made.path.c_str(), "wb");
        if (file != nullptr) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
        made.size = text.size();
        made.elements = static_cast<std::size_t>(kBlocks) * 6;
        // A copy that outlives the static: its destructor runs before this
        // exit handler, which is registered during its construction.
        static const std::string* const leftover = new std::string(made.path);
        std::atexit([] { std::remove(leftover->c_str()); });
        return made;
    }();
    return script;
}

void Parse(benchmark::State& state)
{
    const Script& script = GetScript();
    for (auto _ : state) {
        Installer::OperationList list;
        const Installer::InstallerResult result = Installer::LoadFileListFromFile(script.path.c_str(), list);
        if (result.code > 2 || list.operations.size() < script.elements) {
            state.SkipWithError(("the script did not parse: " + std::string(result.message.c_str())).c_str());
            break;
        }
        benchmark::DoNotOptimize(list.operations.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.elements));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size));
}

void BM_OperationsParse(benchmark::State& state)
{
    // A second registration replaces the first: each benchmark installs its
    // own classes under the same names.
    Installer::RegisterScriptOperations();
    Parse(state);
}

void BM_RecordingParse(benchmark::State& state)
{
    Installer::Testing::RegisterRecordingForAllClasses();
    Parse(state);
}

BENCHMARK(BM_OperationsParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingParse)->Unit(benchmark::kMillisecond);

}  // namespace
