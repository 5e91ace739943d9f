// The patch file-list generator against a baseline measured in the same
// run; "ratio" is the baseline time over ours, so 1.0 is as fast and the
// target is at least 0.5.
//
// A synthetic product of 20 archives with 5,000 files each and 4 earlier
// patch archives, and one candidate patch archive signed with a test key
// (openssl and the test signer) whose patch.lst has 100,000 lines naming
// those files. Ours: GeneratePatchFileList, from the candidate's open to the
// closed script. The baseline adds three things: the bare archive-library
// calls of a plan (the same archives opened, one probe per line and one
// open per record); QFileAuthenticateArchiveEx of the same candidate; and as
// many lines of the same lengths as the script has, through one LineWriter.
// "auth_share" is the authentication's part of our time.
//
// Everything lives in a temporary folder (TMPDIR, else /tmp) that also
// holds the settings store and the temporary data folder of the run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "App/CommandLine.h"
#include "Engine/ApplicationServices.h"
#include "Engine/InstallerState.h"
#include "Engine/LineWriter.h"
#include "Engine/StringUtilities.h"
#include "Patch/GeneratePatchFileList.h"
#include "Patch/PatchPlanState.h"
#include "Patch/ScriptSections.h"
#include "PatchBenchProduct.h"
#include "Quarry/Authenticate.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Source/Packages/Quarry/ProcessSupport.h"

namespace {

namespace Installer = Corvalde::Installer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> FromHex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// The product and the signed candidate, made once for the run.
struct GenerateProduct : PatchBench::Product {
    GenerateProduct() : PatchBench::Product("patchgenerate")
    {
        if (!ok) return;
        // The run's settings store and temporary data folder stay inside.
        ::setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
        ::setenv("CORVALDE_SHARED_DIR", (root + "/shared").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        ::setenv("TMPDIR", root.c_str(), 1);
        fs::create_directories(root + "/run");
        fs::permissions(root + "/run", fs::perms::owner_all);
        fs::create_directories(installerPath + "Vantor II.app/Contents");
        PatchBench::Files candidate = {{"patch.cmd", "PatchIndex 3\r\nSourceBaseBuildNumber 100\r\n"
                                                     "DestBaseBuildNumber 100\r\nTargetVersion 1.0.0.101\r\n"},
                                       {"patch.lst", patchList}};
        for (const char* name : {"revert.lst", "hdfiles.lst", "optional.lst", "delete.lst", "expansion1only.lst",
                                 "expansion2only.lst", "expansion3only.lst"})
            candidate.emplace_back(name, "");
        ok = ok && PatchBench::WriteArchive(installerPath + "patch.qpk", candidate);

        const std::string key = root + "/k.pem";
        const std::string pub = root + "/pub.txt";
        ok = ok && QuarryTest::RunProgram({"openssl", "genrsa", "-out", key, "2048"}) == 0 &&
             QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpksign.py", "--key", key, "--text",
                                     "ARCHIVE", installerPath + "patch.qpk"}) == 0 &&
             QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpksign.py", "--pubhex", key}, pub) == 0;
        std::ifstream in(pub);
        std::string modulusText;
        std::string exponentText;
        in >> modulusText >> exponentText;
        modulus = FromHex(modulusText);
        exponent = FromHex(exponentText);
        publicKey = Corvalde::STL::String((modulusText + "/" + exponentText + "/ARCHIVE").c_str());
        ok = ok && !modulus.empty() && !exponent.empty();
    }

    // The planner's state as start-up leaves it, with the test key.
    void Prepare(Installer::PatchPlanState& state) const
    {
        PatchBench::Product::Prepare(state);
        state.publicKey = publicKey;
    }

    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    Corvalde::STL::String publicKey;
};

bool Authenticate(const GenerateProduct& product)
{
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive((product.installerPath + "patch.qpk").c_str(), 1000, 0, &archive)) return false;
    uint32_t status = 0;
    const bool good = QFileAuthenticateArchiveEx(archive, &status, product.modulus.data(),
                                                 static_cast<uint32_t>(product.modulus.size()),
                                                 product.exponent.data(),
                                                 static_cast<uint32_t>(product.exponent.size()), "ARCHIVE");
    QFileCloseArchive(archive);
    return good;
}

// The script's lines, of the same lengths, through one LineWriter.
bool WriteLines(const std::string& path, const std::vector<std::size_t>& lengths)
{
    Installer::LineWriter writer;
    if (Installer::IsFailure(writer.Create(path.c_str()))) return false;
    std::string line;
    for (std::size_t length : lengths) {
        line.assign(length, 'x');
        writer.WriteLine(line.c_str());
    }
    return !Installer::IsFailure(writer.Close());
}

std::vector<std::size_t> LineLengths(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    for (std::size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        lengths.push_back(end - start);
        start = end + 2;
    }
    return lengths;
}

void BM_Generate(benchmark::State& state)
{
    static GenerateProduct product;
    if (!product.ok) {
        state.SkipWithError("the synthetic product could not be written");
        return;
    }
    const PatchBench::PlanNames names;
    Installer::GetStandInApplicationServices().SetInstallerPath(product.installerPath.c_str());
    const char* argv[] = {"installer", "--patchlist", "patch.qpk"};
    Installer::ParseCommandLine(3, argv);
    const std::string script = std::string(Installer::GetTempDataFolder().c_str()) + Installer::kPatchScriptName;
    const std::string copy = product.root + "/lines.txt";

    double plan = 0;
    double authentication = 0;
    double lines = 0;
    double ours = 0;
    for (auto _ : state) {
        Installer::ScopedPatchPlanState scoped;
        product.Prepare(scoped.state());
        Installer::GetInstallerState().restartMode = 0;
        fs::remove(script);
        auto start = Clock::now();
        const Installer::InstallerResult result = Installer::PatchList::GeneratePatchFileList();
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (result.code > 1 || !fs::exists(script)) {
            state.SkipWithError(("the generator failed: " + std::string(result.message.c_str())).c_str());
            break;
        }
        const std::vector<std::size_t> lengths = LineLengths(script);

        start = Clock::now();
        const std::size_t found = PatchBench::BaselinePlan(product, names);
        plan += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        const bool good = Authenticate(product);
        authentication += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        const bool written = WriteLines(copy, lengths);
        lines += std::chrono::duration<double>(Clock::now() - start).count();
        if (found != names.targets.size() || !good || !written) state.SkipWithError("baseline incomplete");
        state.counters["script_lines"] = static_cast<double>(lengths.size());
    }
    Installer::ResetCommandLineForTesting();
    Installer::GetStandInApplicationServices().SetInstallerPath(nullptr);
    Installer::DeleteTempDataFolder();
    state.counters["ratio"] = (plan + authentication + lines) / ours;
    state.counters["auth_share"] = authentication / ours;
    state.counters["plan_s"] = plan / static_cast<double>(state.iterations());
    state.counters["auth_s"] = authentication / static_cast<double>(state.iterations());
    state.counters["lines_s"] = lines / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Generate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
