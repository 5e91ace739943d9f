// Parsing a long install script into operations, against a bare expat loop
// over the same file with empty callbacks, in one run.
// Target: the script parser at least 0.5 x the bare loop, for 200,000
// repack elements inside pass and archive blocks, each made into an
// operation that keeps its class name and attributes.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Engine/FileListParser.h"
#include "Engine/FileOperation.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"

namespace {

namespace Installer = Corvalde::Installer;

// Must stay a multiple of 1000: the script is built in blocks of 1000 elements, so the division
// would drop a remainder and the operation count checked after parsing could fall short.
constexpr int kRepacks = 200000;

// Keeps what its factory was given, as the real classes would.
class Recorded : public Installer::FileOperation {
public:
    // Walks a null-terminated array laid out as name, value, name, value, and copies both strings,
    // so nothing points into the parser's memory afterwards. A null array, as the second factory
    // passes, leaves the list empty.
    Recorded(const char* name, const char** attributes) : className(name)
    {
        // A generated repack element has three attributes, so one reservation holds them. The
        // parameter hides the member of the same name, hence this->.
        this->attributes.reserve(4);
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
            this->attributes.emplace_back(pair[0], pair[1]);
    }
    Installer::InstallerResult Validate() override { return {}; }
    Installer::InstallerResult Execute() override { return {}; }

    std::string className;
    std::vector<std::pair<std::string, std::string>> attributes;
};

void RegisterRecorded(const char* name)
{
    // Both factories capture the name as a pointer, not a copy, so its text must live as long as
    // the registration.
    Installer::OperationRegistry::RegisterClass(
        name,
        [name](Installer::InstallerResult& result, Installer::FileOperation** out, const char** attributes) {
            *out = new Recorded(name, attributes);
            result = {};
        },
        [name](Installer::InstallerResult& result, Installer::FileOperation** out) {
            *out = new Recorded(name, nullptr);
            result = {};
        });
}

struct Script {
    std::string path;
    std::size_t size = 0;
};

// The static inside writes the file and registers the classes once, on the first call. Both
// benchmarks call this ahead of their timing loops, so neither is charged for it.
const Script& GetScript()
{
    static const Script script = [] {
        const char* base = std::getenv("TMPDIR");
        Script made;
        made.path = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/script-parse-bench." +
                    std::to_string(getpid()) + ".xml";
        std::string text = "<install>\n";
        // The longest line generated here is a repack element of under 100 characters, so snprintf
        // does not cut it short.
        char line[200];
        for (int block = 0; block < kRepacks / 1000; ++block) {
            std::snprintf(line, sizeof line, "<pass>\n<archive path=\"{DataPath}\\Data%03d.qpk\">\n", block);
            text += line;
            for (int i = 0; i < 1000; ++i) {
                // Numbering runs on across blocks: block 199 with i = 999 gives 199999, which
                // still fits the six digits, so no two elements name the same file.
                std::snprintf(line, sizeof line,
                              "<repack input0=\"Data\\Art\\Texture%06d.blp\" to=\"{Target}\\Art\\Texture%06d.blp\" "
                              "size=\"%d\"/>\n",
                              block * 1000 + i, block * 1000 + i, 1000 + i);
                text += line;
            }
            text += "</archive>\n</pass>\n";
        }
        text += "</install>\n";
        FILE* file = std::fopen(made.path.c_str(), "wb");
        if (file != nullptr) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
        made.size = text.size();
        // A copy that outlives the static: its destructor runs before this
        // exit handler, which is registered during its construction.
        static const std::string* const leftover = new std::string(made.path);
        std::atexit([] { std::remove(leftover->c_str()); });
        for (const char* const* name = Installer::FileListParser::GetClassNames(); *name != nullptr; ++name)
            RegisterRecorded(*name);
        return made;
    }();
    return script;
}

void BM_ScriptParse(benchmark::State& state)
{
    const Script& script = GetScript();
    for (auto _ : state) {
        // Declared inside the loop, so each round starts empty and the time includes tearing the
        // list down.
        Installer::OperationList list;
        const Installer::InstallerResult result = Installer::LoadFileListFromFile(script.path.c_str(), list);
        // Result codes up to 2 are accepted, so the operation count is what catches a script only
        // partly turned into operations.
        if (result.code > 2 || list.operations.size() < static_cast<std::size_t>(kRepacks)) {
            state.SkipWithError("the script did not parse");
            break;
        }
        benchmark::DoNotOptimize(list.operations.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size));
}

void StartHandler(void*, const XML_Char*, const XML_Char**) {}
void EndHandler(void*, const XML_Char*) {}
void TextHandler(void*, const XML_Char*, int) {}

void BM_BareExpatScript(benchmark::State& state)
{
    const Script& script = GetScript();
    XML_Parser parser = XML_ParserCreate(nullptr);
    for (auto _ : state) {
        // The reset lets one parser serve every round, but it also clears the handlers, so they
        // have to be set again each time.
        XML_ParserReset(parser, nullptr);
        XML_SetElementHandler(parser, &StartHandler, &EndHandler);
        XML_SetCharacterDataHandler(parser, &TextHandler);
        const int fd = open(script.path.c_str(), O_RDONLY);
        for (;;) {
            // Reading straight into expat's own buffer saves the copy that XML_Parse would make.
            void* buffer = XML_GetBuffer(parser, 131072);
            const ssize_t n = read(fd, buffer, 131072);
            // A read of 0 bytes is passed on as the final piece, which is when expat checks that
            // the document is complete.
            if (n < 0 || XML_ParseBuffer(parser, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
                if (n != 0) state.SkipWithError("expat refused the script");
                break;
            }
            if (n == 0) break;
        }
        close(fd);
    }
    XML_ParserFree(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size));
}

BENCHMARK(BM_ScriptParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExpatScript)->Unit(benchmark::kMillisecond);

}  // namespace
