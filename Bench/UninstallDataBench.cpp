// The uninstall data of a large product against plain baselines, in one run.
// Targets, each at least 0.5 x its baseline:
// - Update: the updater over an old file of 100,000 entries, 1,000 of them
//   removed and 1,000 created, against a bare expat loop with empty
//   callbacks over the same file followed by write(2) of as many bytes as
//   the updater writes, in 4096-byte pieces.
// - Create: WriteUninstallEntries of 100,000 entries through LineWriter,
//   against the same lines made with snprintf from the same map into one
//   string and written with one write(2).
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/ConflictManager.h"
#include "Engine/LineWriter.h"
#include "Engine/StringUtilities.h"
#include "Engine/UninstallInfo.h"
#include "Operations/UninstallEntries.h"
#include "Operations/UpdateUninstallData.h"

namespace {

namespace Installer = Corvalde::Installer;
namespace STL = Corvalde::STL;

// kChanged has to divide kEntries: the fixture removes one entry in every 100000 / 1000 = 100.
constexpr int kEntries = 100000;
constexpr int kChanged = 1000;

// The process id keeps two runs at the same time apart, while within one run the same name gives
// the same path again, which the exit handler in GetFixture relies on. An empty TMPDIR counts as
// unset.
std::string TempPath(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    return std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + name + "." +
           std::to_string(getpid());
}

// Installer form, as the conflict manager keys its objects.
std::string EntryPath(int n)
{
    char text[96];
    // For n = 1234 this gives folder 234 and file 001234. The file number alone makes each path
    // unique, and six digits also hold the highest one used, 100999.
    std::snprintf(text, sizeof text, "\\Games\\Vantor\\Data\\Folder%03d\\File%06d.bin", n % 500, n);
    return text;
}

// Input shared by the benchmarks: created and removed go to the updater, entries to the two create
// benchmarks, and oldSize is the byte count for the update rates.
struct Fixture {
    std::string oldPath;
    std::string newPath;
    Installer::ConflictManager::UninstallMap created;
    Installer::ConflictManager::PathSet removed;
    Installer::ConflictManager::UninstallMap entries;
    std::size_t oldSize = 0;
    std::size_t newSize = 0;
};

// The address of this one object goes into every map entry. It sits at namespace scope so that it
// lasts as long as the maps that are given it.
Installer::UninstallInfo gNormal;

const Fixture& GetFixture()
{
    // Built on the first call and then kept for the rest of the run. The benchmarks call
    // GetFixture before their timed loops, so building the file and the maps is not measured.
    static Fixture* const fixture = [] {
        auto* made = new Fixture;
        made->oldPath = TempPath("uninstall-data-bench-old.xml");
        made->newPath = TempPath("uninstall-data-bench-new.xml");
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall product=\"Vantor\">\r\n"
                           "<localization>\r\n";
        for (int n = 0; n < 100; ++n)
            text += "Key" + std::to_string(n) + std::string(44, ' ') + " Value &amp; text " + std::to_string(n) + "\r\n";
        text += "</localization>\r\n";
        for (int n = 0; n < kEntries; ++n) {
            // The engine's own function makes the line, so the old file holds entries in the form
            // that function produces, not a hand-written imitation.
            const STL::String line =
                Installer::BuildUninstallFileLine(STL::String(EntryPath(n).c_str()), &gNormal);
            text.append(line.data(), line.size()).append("\r\n");
            made->entries.emplace(EntryPath(n).c_str(), &gNormal);
        }
        text += "<remove_registry_key key=\"Vantor\" value=\"Path\" flags=\"1\" />\r\n</uninstall>\r\n";
        for (int n = 0; n < kChanged; ++n) {
            // Takes entries 0, 100, 200 up to 99900, so the removals are spread over the whole
            // file and each names an entry that is in it.
            made->removed.emplace(EntryPath(n * (kEntries / kChanged)).c_str());
            // Numbering goes on at 100000, past the last old entry, so no created path is also an
            // old or a removed one.
            made->created.emplace(EntryPath(kEntries + n).c_str(), &gNormal);
        }
        FILE* out = std::fopen(made->oldPath.c_str(), "wb");
        if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size()) std::abort();
        std::fclose(out);
        made->oldSize = text.size();
        // atexit takes a plain function pointer, so the lambda can capture nothing and works out
        // both names again through TempPath.
        std::atexit([] {
            std::remove(TempPath("uninstall-data-bench-old.xml").c_str());
            std::remove(TempPath("uninstall-data-bench-new.xml").c_str());
        });
        return made;
    }();
    return *fixture;
}

std::size_t FileSize(const std::string& path)
{
    struct stat info {};
    // A file that cannot be examined counts as 0 bytes.
    return stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

void BM_UninstallUpdate(benchmark::State& state)
{
    const Fixture& fixture = GetFixture();
    for (auto _ : state) {
        // A fresh updater for each round. Its construction and the filling of both sets are inside
        // the timed loop and count as part of the update.
        Installer::UninstallXMLUpdater updater;
        updater.createdFiles = fixture.created;
        updater.removedFiles = fixture.removed;
        Installer::InstallerResult result = updater.LoadXMLFromFile(fixture.oldPath.c_str());
        // Codes up to 2 let the next step run. A higher code skips the remaining steps and reaches
        // the check below with the message of the step that gave it.
        if (result.code <= 2) result = updater.Create(fixture.newPath.c_str());
        if (result.code <= 2) result = updater.Close();
        if (result.code > 2) {
            state.SkipWithError(result.message.c_str());
            break;
        }
    }
    // The rate is based on the size of the old file, here and in the baseline, so the two can be
    // compared directly. The output size is reported apart, as "written".
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture.oldSize));
    state.counters["written"] = static_cast<double>(FileSize(fixture.newPath));
}

void StartHandler(void*, const XML_Char*, const XML_Char**) {}
void EndHandler(void*, const XML_Char*) {}
void TextHandler(void*, const XML_Char*, int) {}

void WritePieces(benchmark::State& state, const std::string& path, const std::string& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
        // The last piece is whatever is left: 10000 bytes go out as 4096, 4096 and 1808. A write
        // that takes less than its piece is reported as an error, not continued.
        const std::size_t piece = bytes.size() - at < 4096 ? bytes.size() - at : 4096;
        if (write(fd, bytes.data() + at, piece) != static_cast<ssize_t>(piece)) state.SkipWithError("write failed");
    }
    close(fd);
}

void BM_UninstallUpdateBaseline(benchmark::State& state)
{
    const Fixture& fixture = GetFixture();
    // As many bytes as the updater writes for the same file.
    std::size_t written = 0;
    {
        // One untimed update into a separate probe file, only to learn how many bytes come out.
        // The probe is removed before the measuring starts.
        Installer::UninstallXMLUpdater updater;
        updater.createdFiles = fixture.created;
        updater.removedFiles = fixture.removed;
        updater.LoadXMLFromFile(fixture.oldPath.c_str());
        const std::string probe = TempPath("uninstall-data-bench-probe.xml");
        updater.Create(probe.c_str());
        updater.Close();
        written = FileSize(probe);
        std::remove(probe.c_str());
    }
    // Only the amount matters to write(2), so the content is filler.
    const std::string bytes(written, 'x');
    XML_Parser parser = XML_ParserCreate(nullptr);
    for (auto _ : state) {
        // A reset also clears the handlers, which is why they are set again in each round.
        XML_ParserReset(parser, nullptr);
        XML_SetElementHandler(parser, &StartHandler, &EndHandler);
        XML_SetCharacterDataHandler(parser, &TextHandler);
        const int fd = open(fixture.oldPath.c_str(), O_RDONLY);
        for (;;) {
            // Reading straight into expat's own buffer saves a copy. The buffer must be asked for
            // again before each read, because XML_ParseBuffer consumes it.
            void* buffer = XML_GetBuffer(parser, 131072);
            const ssize_t n = read(fd, buffer, 131072);
            // End of file is passed on as an empty final piece, so expat can check that the
            // document is complete. Only after that does the loop end on n == 0.
            if (n < 0 || XML_ParseBuffer(parser, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
                if (n != 0) state.SkipWithError("expat refused the document");
                break;
            }
            if (n == 0) break;
        }
        close(fd);
        WritePieces(state, fixture.newPath, bytes);
    }
    XML_ParserFree(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture.oldSize));
    state.counters["written"] = static_cast<double>(written);
}

void BM_UninstallCreate(benchmark::State& state)
{
    const Fixture& fixture = GetFixture();
    // Empty, so that the 100,000 file entries are the only ones handed to WriteUninstallEntries.
    const Installer::ConflictManager::UninstallMap folders;
    for (auto _ : state) {
        Installer::LineWriter writer;
        Installer::InstallerResult result = writer.Create(fixture.newPath.c_str());
        if (result.code <= 2) result = Installer::WriteUninstallEntries(writer, fixture.entries, folders);
        if (result.code <= 2) result = writer.Close();
        if (result.code > 2) {
            state.SkipWithError(result.message.c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}

void BM_UninstallCreateBaseline(benchmark::State& state)
{
    const Fixture& fixture = GetFixture();
    // The same map walked; the paths go in as they stand, so the baseline
    // neither converts nor escapes.
    for (auto _ : state) {
        std::string text;
        // A path has 43 characters and the text around it 29, so a line takes 72 bytes. It is
        // never cut short, and length is the number of bytes really in the buffer.
        char line[512];
        for (const auto& entry : fixture.entries) {
            const int length =
                std::snprintf(line, sizeof line, "<uninstall_file path=\"%s\" %s />\r\n", entry.first.c_str(), "");
            text.append(line, static_cast<std::size_t>(length));
        }
        const int fd = open(fixture.newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // About 7.2 million bytes in a single call; anything less than the full count is reported
        // as an error.
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write failed");
        close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}

BENCHMARK(BM_UninstallUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UninstallUpdateBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UninstallCreate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UninstallCreateBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
