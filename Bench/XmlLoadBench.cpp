// The XML load and line-writer paths against plain baselines, in one run.
// Targets: XMLParser (empty callbacks) at least 0.8 x a bare expat loop that
// reads the same 64 MiB symbol document in 131072-byte chunks into
// XML_GetBuffer; LineWriter at least 0.7 x write(2) of the same 1,000,000
// 40-byte lines in 4096-byte pieces.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/LineWriter.h"
#include "Engine/XMLParser.h"

namespace {

namespace Installer = Corvalde::Installer;

// 67,108,864 bytes.
constexpr std::size_t kDocumentSize = 64u << 20;
constexpr int kLines = 1000000;

std::string TempPath(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    return std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + name + "." +
           std::to_string(getpid());
}

// One element of about a million key and value lines, 64 MiB in all.
const std::string& Document()
{
    // Written once, on the first call. The benchmarks fetch the path before their loops, so making
    // the file is not timed. The exit handler captures nothing and works the name out again.
    static const std::string path = [] {
        const std::string file = TempPath("xml-load-bench.xml");
        std::string text = "<localization>\n";
        text.reserve(kDocumentSize + 64);
        char line[80];
        // Each line is 54 bytes, so with 80 still free it fits whole, and so does the 16-byte
        // closing tag. The file ends 11 to 64 bytes short of kDocumentSize, close enough for the
        // rates to use the constant.
        for (int n = 0; text.size() + 80 < kDocumentSize; ++n) {
            const int length = std::snprintf(line, sizeof line, "k%07d value number %07d with padding text &amp;\n", n, n);
            text.append(line, static_cast<std::size_t>(length));
        }
        text += "</localization>\n";
        FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size()) std::abort();
        std::fclose(out);
        std::atexit([] { std::remove(TempPath("xml-load-bench.xml").c_str()); });
        return file;
    }();
    return path;
}

// Each callback returns a default result at once, so what is measured is the reading and
// dispatching of XMLParser itself.
class EmptyParser : public Installer::XMLParser {
public:
    Installer::InstallerResult StartDocument() override { return {}; }
    Installer::InstallerResult StartElement(const char*, const char**) override { return {}; }
    Installer::InstallerResult CharacterData(const char*, int) override { return {}; }
    Installer::InstallerResult EndElement(const char*) override { return {}; }
    Installer::InstallerResult EndDocument() override { return {}; }
};

void BM_XMLParserLoad(benchmark::State& state)
{
    const std::string& path = Document();
    // One object serves all rounds, as the one expat parser does in the baseline, so creating it
    // is not part of the time.
    EmptyParser parser;
    for (auto _ : state) {
        const Installer::InstallerResult result = parser.LoadXMLFromFile(path.c_str());
        if (result.code != 0) state.SkipWithError(result.message.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDocumentSize));
}

void StartHandler(void*, const XML_Char*, const XML_Char**) {}
void EndHandler(void*, const XML_Char*) {}
void TextHandler(void*, const XML_Char*, int) {}

void BM_BareExpatLoad(benchmark::State& state)
{
    const std::string& path = Document();
    XML_Parser parser = XML_ParserCreate(nullptr);
    for (auto _ : state) {
        // A reset drops the handlers too, so they have to be set again for each document.
        XML_ParserReset(parser, nullptr);
        XML_SetElementHandler(parser, &StartHandler, &EndHandler);
        XML_SetCharacterDataHandler(parser, &TextHandler);
        const int fd = open(path.c_str(), O_RDONLY);
        for (;;) {
            // Must be fetched anew for each read, since XML_ParseBuffer uses up the previous one.
            // The file's bytes land directly in expat's memory with no copy between.
            void* buffer = XML_GetBuffer(parser, 131072);
            const ssize_t n = read(fd, buffer, 131072);
            // The empty read at the end of the file is handed over as the final piece, which makes
            // expat check that the root element was closed.
            if (n < 0 || XML_ParseBuffer(parser, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
                if (n != 0) state.SkipWithError("expat refused the document");
                break;
            }
            if (n == 0) break;
        }
        close(fd);
    }
    XML_ParserFree(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDocumentSize));
}

// 38 characters and CR LF.
const char kLine[] = "0123456789abcdefghijklmnopqrstuvwxyzAB";

void BM_LineWriterLines(benchmark::State& state)
{
    const std::string path = TempPath("line-writer-bench.txt");
    for (auto _ : state) {
        Installer::LineWriter writer;
        writer.Create(path.c_str());
        // WriteLine is given the 38 characters without a line end; the 40 bytes per line in the
        // rate below include CR LF.
        for (int i = 0; i < kLines; ++i) writer.WriteLine(kLine);
        if (writer.Close().code != 0) state.SkipWithError("write failed");
    }
    // Runs after the loop, so deleting the file does not count.
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLines * 40);
}

void BM_Write4096Pieces(benchmark::State& state)
{
    const std::string path = TempPath("line-writer-baseline.txt");
    std::string text;
    // The whole 40,000,000 bytes are put together before the loop, which leaves only open, write
    // and close to be timed.
    for (int i = 0; i < kLines; ++i) text.append(kLine).append("\r\n");
    for (auto _ : state) {
        // Truncating makes each round write the file from empty, not over the bytes of the round
        // before.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (std::size_t at = 0; at < text.size(); at += 4096) {
            // The total is 9765 full pieces and a last one of 2560 bytes.
            const std::size_t piece = text.size() - at < 4096 ? text.size() - at : 4096;
            if (write(fd, text.data() + at, piece) != static_cast<ssize_t>(piece)) state.SkipWithError("write failed");
        }
        close(fd);
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_XMLParserLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExpatLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineWriterLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write4096Pieces)->Unit(benchmark::kMillisecond);

}  // namespace
