// Checking the strong signature of a page-cached 256 MiB archive, against
// SHA-1 over the same bytes already in memory. Target: the check at least
// 0.8 x the plain digest's throughput.
//
// The archive is written at start-up by the reference writer, signed by the
// test signer with a key made by openssl, all in $TMPDIR (or /tmp), and
// removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "Quarry/Archive.h"
#include "Quarry/Authenticate.h"
#include "Source/Packages/Quarry/ProcessSupport.h"

namespace {

// Holds everything both benchmarks need. ok stays false until the last step of the constructor has
// succeeded, so an early return leaves a fixture that the benchmarks refuse to use.
struct Fixture {
    std::filesystem::path folder;
    ArchiveHandle archive = nullptr;
    std::vector<uint8_t> modulus, exponent;
    std::vector<char> bytes;
    bool ok = false;

    Fixture()
    {
        // An empty TMPDIR counts as unset. The process id in the folder name keeps runs at the
        // same time apart.
        const char* tmp = std::getenv("TMPDIR");
        folder = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                 ("quarry-auth-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        const std::string key = (folder / "k.pem").string();
        const std::string path = (folder / "a.qpk").string();
        std::ofstream(folder / "a.json") << R"({"files": [{"name": "big.bin", "size": 268435456, "fill": "text", "kind": "raw"}]})";
        // The chain runs in order and stops at the first failure: make the key, write the archive,
        // sign it, then print the public key to pub.txt. Signing needs the results of the first
        // two steps.
        if (QuarryTest::RunProgram({"openssl", "genrsa", "-out", key, "2048"}) != 0 ||
            QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpkref.py", "mk", "--json",
                                    (folder / "a.json").string(), path}) != 0 ||
            QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpksign.py", "--key", key, "--text", "bench",
                                    path}) != 0 ||
            QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpksign.py", "--pubhex", key},
                                   (folder / "pub.txt").string()) != 0)
            return;
        std::ifstream pub(folder / "pub.txt");
        std::string m, e;
        pub >> m >> e;
        // Two hex digits make one byte and the printed order is kept, so "010001" becomes 01 00
        // 01. A single digit left over at the end is not read.
        for (std::size_t i = 0; i + 1 < m.size(); i += 2) modulus.push_back(uint8_t(std::stoul(m.substr(i, 2), nullptr, 16)));
        for (std::size_t i = 0; i + 1 < e.size(); i += 2) exponent.push_back(uint8_t(std::stoul(e.substr(i, 2), nullptr, 16)));
        std::ifstream in(path, std::ios::binary);
        // Keeps the signed file in memory for the plain digest; reading it through also brings it
        // into the page cache for the archive check.
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ok = QFileOpenArchive(path.c_str(), 0, 0, &archive);
    }
    ~Fixture()
    {
        // The handle is closed before its file is deleted. The error_code overload is used so that
        // a failed removal doesn't throw out of the destructor.
        if (archive != nullptr) QFileCloseArchive(archive);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Fixture& Shared()
{
    static Fixture fixture;
    return fixture;
}

void BM_AuthenticateArchive(benchmark::State& state)
{
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("fixtures could not be made");
        return;
    }
    for (auto _ : state) {
        uint32_t status = 0;
        if (!QFileAuthenticateArchiveEx(f.archive, &status, f.modulus.data(), uint32_t(f.modulus.size()),
                                        f.exponent.data(), uint32_t(f.exponent.size()), "bench")) {
            state.SkipWithError("the signature did not verify");
            break;
        }
        // Sets a running total. Both benchmarks add the full file size per pass, so their
        // bytes-per-second figures compare directly.
        state.SetBytesProcessed(state.bytes_processed() + int64_t(f.bytes.size()));
    }
}

void BM_Sha1InMemory(benchmark::State& state)
{
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("fixtures could not be made");
        return;
    }
    for (auto _ : state) {
        uint8_t digest[20];
        Corvalde::Hash::SHA1::Compute(digest, f.bytes.data(), f.bytes.size());
        // Keeps the compiler from dropping the digest as an unused result.
        benchmark::DoNotOptimize(digest);
        state.SetBytesProcessed(state.bytes_processed() + int64_t(f.bytes.size()));
    }
}

// Repeats the check until at least three seconds have been measured, so the figure doesn't rest on
// a very short run.
BENCHMARK(BM_AuthenticateArchive)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Sha1InMemory)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
