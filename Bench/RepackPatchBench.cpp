// Patching through the repack pipeline against the same work done by hand,
// each measured in the same run:
//   Patching: 64 new-style BSDP patches of 1 MiB files, installed by a
//     spawned `enginetool run` into tmpfs, against a baseline on as many
//     std::thread workers as the CPU pool has that reads the old file and
//     the patch from the two archives (QFileLoadFile), opens the patch,
//     checks the old file (Verify), applies it, checks the result's MD5
//     against the target digest and pwrite()s it. Target: 0.6 x.
//   StreamedCopyPatch: a 150,000,000-byte COPY patch through one
//     CopyPatchJob into a file target, against reading the same member with
//     QFileReadFile in 10 MiB pieces and pwrite()ing them. Target: 0.8 x.
// "ratio" is the baseline's time over the measured one. Everything lives in
// a private tmpfs folder, removed afterwards.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "SeededText.h"
#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/System.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerState.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Engine/UninstallInfo.h"
#include "Patch/Patch.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Repack/CopyPatchJob.h"
#include "Repack/FileTarget.h"
#include "Repack/HQFileJobData.h"

namespace {

namespace Installer = Corvalde::Installer;
namespace Jobs = Corvalde::Jobs;
using BenchProcess::MakeFolder;
using BenchProcess::RemoveTree;
using BenchProcess::Spawn;
using BenchProcess::TmpfsBase;
using BenchData::SeededText;

constexpr uint32_t kPairs = 64;
constexpr uint32_t kFileSize = 1u << 20;
constexpr uint32_t kBigPatchSize = 150000000;
// 16 bytes of file header (tag and three sizes), 40 of checksum block (tag, size, two 16-byte
// digests) and 12 of transform header (tag, size, kind): 68 in all. It must change together with
// the layout V2Patch writes.
constexpr uint32_t kV2Header = 16 + 40 + 12;
constexpr uint32_t kPiece = Installer::CopyPatchJob::kPieceSize;

// Shifts the bytes out lowest first, so the result does not depend on the host's byte order: 12
// becomes 0C 00 00 00.
std::string LE32(uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[std::size_t(i)] = static_cast<char>(value >> (8 * i));
    return out;
}

std::string MD5Of(const std::string& bytes)
{
    uint8_t digest[Corvalde::Hash::MD5::kDigestSize];
    Corvalde::Hash::MD5::Compute(digest, bytes.data(), bytes.size());
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Each size field counts its own header: the first covers the whole patch, the 40 covers the
// checksum block's 8 header bytes and both digests, and the last is the data plus 12. The source
// digest comes before the target's, an order PatchByHand relies on. The tag must have at least
// four characters.
std::string V2Patch(const std::string& source, const std::string& target, const char* tag, const std::string& data)
{
    return "PTCH" + LE32(uint32_t(kV2Header + data.size())) + LE32(uint32_t(source.size())) +
           LE32(uint32_t(target.size())) + "MD5_" + LE32(40) + MD5Of(source) + MD5Of(target) + "XFRM" +
           LE32(uint32_t(12 + data.size())) + std::string(tag, 4) + data;
}

// A BSDIFF40 patch (our 32-bit form) of one control triple: the new file's
// bytes as differences added to the old file's.
std::string DifferencePatch(const std::string& source, const std::string& target)
{
    std::string difference(target.size(), '\0');
    // The subtraction wraps modulo 256, so adding the old byte back gives the new one: old 0x61
    // and new 0x55 store 0xF4. The source must be at least as long as the target, which holds here
    // because the two have equal length.
    for (std::size_t i = 0; i < target.size(); ++i) difference[i] = static_cast<char>(target[i] - source[i]);
    // The 64-bit fields are written as a low and a high half. After the magic come the control
    // length (12), the difference length and the new size, 32 bytes together; then the triple
    // itself: add target.size() bytes, copy no extra bytes, seek by 0. The blocks are stored
    // uncompressed, so a 1 MiB target gives 32 + 12 + 1,048,576 bytes.
    const std::string bsdiff = "BSDIFF40" + LE32(12) + LE32(0) + LE32(uint32_t(difference.size())) + LE32(0) +
                               LE32(uint32_t(target.size())) + LE32(0) + LE32(uint32_t(target.size())) + LE32(0) +
                               LE32(0) + difference;
    return V2Patch(source, target, "BSDP", bsdiff);
}

// Starting at 1000 keeps the names equally long, from p1000 to p1063. Both archives, the script
// and PatchByHand use the same name for a pair, which is what ties an old file to its patch.
std::string Name(uint32_t index) { return "Data\\p" + std::to_string(1000 + index) + ".bin"; }

bool WriteArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members)
{
    Corvalde::Quarry::ArchiveCreationOptions options;
    options.sectorSize = 16384;
    ArchiveHandle archive = nullptr;
    if (!QFileCreateArchive(path.c_str(), 0, 0, &archive, &options)) return false;
    QFileSetChecksumFlags(archive, 5);
    bool ok = true;
    for (const auto& [name, bytes] : members) {
        QFileHandle* file = nullptr;
        // The length is passed as 32 bits, so a member must be smaller than 4 GiB. The handle is
        // closed below even when the write failed, before the loop is left.
        ok = QFileCreateFile(archive, name.c_str(), bytes.size(), 0x201, &file) && file != nullptr &&
             QFileWriteFile(file, bytes.data(), uint32_t(bytes.size()));
        if (file != nullptr) QFileCloseFile(file);
        if (!ok) break;
    }
    // The close stands first so that it runs after a failed member too, and its own failure also
    // makes the result false.
    return QFileCloseArchive(archive) && ok;
}

// Leaves two processors free from four upwards: 8 give 6 workers, 4 give 2, and 3 or fewer give 1.
uint32_t CpuWorkers()
{
    const uint32_t processors = Corvalde::System::GetProcessorCount();
    return processors >= 4 ? processors - 2 : 1;
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The input shared by both benchmarks. The two flags are independent: each benchmark looks only at
// its own, so a failure in one half of the input does not stop the other benchmark.
struct Setup {
    std::string base;
    std::string work;
    std::string script;
    bool pairs = false;
    bool big = false;

    Setup()
    {
        base = TmpfsBase();
        work = MakeFolder(base, "repack-patch-bench");
        // Without a folder both flags stay false, and the destructor has nothing to remove.
        if (work.empty()) return;
        std::vector<std::pair<std::string, std::string>> olds;
        std::vector<std::pair<std::string, std::string>> patches;
        std::string repacks;
        for (uint32_t i = 0; i < kPairs; ++i) {
            const std::string old = SeededText(kFileSize, i);
            // Replacing eight bytes by eight keeps the length, which DifferencePatch and the size
            // attribute in the script depend on. Start and step vary with the pair: pair 1 is
            // changed at 97, 4194, 8291 and so on, while pair 0 is changed at multiples of 4096.
            std::string changed = old;
            // A changed word every few KiB, as an update of a data file has.
            for (std::size_t at = i * 97u % 4096; at + 8 < changed.size(); at += 4096 + i)
                changed.replace(at, 8, "UPDATED!");
            olds.emplace_back(Name(i), old);
            patches.emplace_back(Name(i), DifferencePatch(old, changed));
            repacks += "<repack type=\"patch\" input0=\"" + Name(i) + "\" input1=\"" + Name(i) + "\" to=\"" + Name(i) +
                       "\" size=\"" + std::to_string(kFileSize) + "\"/>\n";
        }
        pairs = WriteArchive(work + "/Base.qpk", olds) && WriteArchive(work + "/Patch.qpk", patches);
        script = work + "/InstallerFileList.xml";
        const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<install>\n<target location=\"user\">\n"
                                "<archive origin=\"root\" channel=\"0\" path=\"" + work + "/Base.qpk\">\n"
                                "<archive origin=\"root\" channel=\"1\" path=\"" + work + "/Patch.qpk\">\n"
                                "<repack_into type=\"file\" conflict=\"replace\">\n" + repacks +
                                "</repack_into>\n</archive>\n</archive>\n</target>\n</install>\n";
        if (FILE* out = std::fopen(script.c_str(), "w")) {
            // The script is written only if both archives were made, and a short write counts as a
            // failure.
            pairs = pairs && std::fwrite(xml.data(), 1, xml.size(), out) == xml.size();
            // The close is evaluated first so that the file is closed in any case; it can also
            // report an error from flushing buffered data.
            pairs = std::fclose(out) == 0 && pairs;
        } else {
            pairs = false;
        }
        // The header's 68 bytes are taken off so that the whole patch, not its payload, has
        // kBigPatchSize bytes. That leaves 149,999,932 for the data.
        const std::string payload = SeededText(kBigPatchSize - kV2Header, 99);
        // A COPY patch carries its result as its data, so the payload is passed both as the target
        // to be digested and as the data. The source is empty: its size is 0 and its digest is
        // that of no bytes.
        big = WriteArchive(work + "/Big.qpk", {{"Data\\big.bin", V2Patch("", payload, "COPY", payload)}});
    }
    ~Setup()
    {
        if (!work.empty()) RemoveTree(work);
    }
};

// The local static is built on the first call, so whichever benchmark runs first makes the input,
// before its timed loop. The folder lasts until the static is destroyed at normal exit.
Setup& GetSetup()
{
    static Setup setup;
    return setup;
}

// The pipeline's work on one pair, by hand; false on any failure.
bool PatchByHand(ArchiveHandle base, ArchiveHandle patches, uint32_t index, const std::string& folder)
{
    const std::string name = Name(index);
    void* old = nullptr;
    void* patch = nullptr;
    uint64_t oldSize = 0;
    uint64_t patchSize = 0;
    // The second load is skipped when the first fails. Both pointers start as null, so the cleanup
    // at the end can tell what was loaded.
    bool ok = QFileLoadFile(base, name.c_str(), &old, &oldSize, 0, 0) &&
              QFileLoadFile(patches, name.c_str(), &patch, &patchSize, 0, 0);
    Corvalde::Patch::Patch* object = ok ? Corvalde::Patch::OpenPatchFromBuffer(patch, std::size_t(patchSize)) : nullptr;
    ok = object != nullptr && object->Verify(old, std::size_t(oldSize), nullptr);
    // After a failure the buffer is empty and the steps below are skipped through ok, so control
    // still reaches the common cleanup.
    std::vector<uint8_t> result(ok ? object->GetTargetSize() : 0);
    ok = ok && object->Apply(old, std::size_t(oldSize), result.data(), result.size());
    if (ok) {
        uint32_t length = 0;
        const uint8_t* data = object->GetTransformData(length);
        uint8_t digests[32];
        uint8_t actual[16];
        Corvalde::Hash::MD5::Compute(actual, result.data(), result.size());
        // The digests lie in the patch's header, ahead of the transform data, so the pointer is
        // moved back by the data offset to the start of the patch and the length grown by the same
        // amount. The second 16 bytes are the target's digest.
        ok = Corvalde::Patch::ReadPatchDigests(data - object->GetDataOffset(), object->GetDataOffset() + length,
                                               digests) &&
             std::memcmp(actual, digests + 16, 16) == 0;
    }
    if (ok) {
        const std::string path = folder + "/p" + std::to_string(1000 + index) + ".bin";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok = fd >= 0 && ::pwrite(fd, result.data(), result.size(), 0) == ssize_t(result.size());
        if (fd >= 0) ok = ::close(fd) == 0 && ok;
    }
    // The patch object goes before the buffer it was opened from. Deleting null is harmless when
    // the opening failed.
    delete object;
    if (old != nullptr) QFileUnloadFile(old);
    if (patch != nullptr) QFileUnloadFile(patch);
    return ok;
}

// Opening and closing the archives is part of the time the caller measures. The workers share both
// handles and take pairs from one counter, so a slow pair does not hold up the rest.
bool PatchingBaseline(const Setup& setup, const std::string& folder, uint32_t workers)
{
    ArchiveHandle base = nullptr;
    ArchiveHandle patches = nullptr;
    bool opened = QFileOpenArchive((setup.work + "/Base.qpk").c_str(), 0, 0, &base) &&
                  QFileOpenArchive((setup.work + "/Patch.qpk").c_str(), 0, 0, &patches);
    std::atomic<uint32_t> next{0};
    std::atomic<bool> ok{opened};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; opened && w < workers; ++w)
        threads.emplace_back([&] {
            // The atomic increment gives each index to exactly one worker. Each worker leaves on
            // its first index past the end, so six workers bring the counter to 70. A failed pair
            // only clears ok; the others still run.
            for (uint32_t i = next++; i < kPairs; i = next++)
                if (!PatchByHand(base, patches, i, folder)) ok = false;
        });
    // The threads hold references to this function's locals and use the archive handles, so they
    // must be joined before the handles are closed.
    for (std::thread& thread : threads) thread.join();
    if (base != nullptr) QFileCloseArchive(base);
    if (patches != nullptr) QFileCloseArchive(patches);
    return ok;
}

void Patching(benchmark::State& state)
{
    Setup& setup = GetSetup();
    if (!setup.pairs) {
        state.SkipWithError("cannot make the patches");
        return;
    }
    // The installer's per-user folders stay inside the benchmark's folder.
    const std::string home = setup.work + "/home";
    ::mkdir(home.c_str(), 0700);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    const uint32_t workers = CpuWorkers();
    double installTotal = 0;
    double baselineTotal = 0;
    for (auto _ : state) {
        const std::string target = MakeFolder(setup.base, "repack-patch-target");
        auto start = std::chrono::steady_clock::now();
        const bool installed =
            !target.empty() && Spawn({REPACK_BENCH_ENGINETOOL, "run", "--operations", setup.script, "--target",
                                      target + "/inst", "--localization", REPACK_BENCH_LOCALIZATION, "--errors",
                                      target + "/run.log"});
        const double seconds = Since(start);
        // Only the install is reported as the iteration's time; the baseline shows up in the ratio
        // alone.
        state.SetIterationTime(seconds);
        installTotal += seconds;
        const std::string byHand = target + "/hand";
        ::mkdir(byHand.c_str(), 0755);
        start = std::chrono::steady_clock::now();
        const bool patched = PatchingBaseline(setup, byHand, workers);
        baselineTotal += Since(start);
        // Removed outside both measured spans, and before the check below so that a failed round
        // leaves no folder behind.
        RemoveTree(target);
        if (!installed || !patched) {
            state.SkipWithError(installed ? "the baseline failed" : "the install failed");
            return;
        }
    }
    // Taken from the sums over the rounds: 0.6 s by hand against 1.0 s installed gives 0.6, and a
    // higher value is better for the pipeline.
    state.counters["ratio"] = installTotal > 0 ? baselineTotal / installTotal : 0;
    state.counters["cpu_workers"] = workers;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPairs) * int64_t(kFileSize));
}

// The copy-patch job into a file target, committed; negative on a failure.
double StreamThroughJob(Installer::QPKArchive& archive, const std::string& folder)
{
    Installer::InstallerState& state = Installer::GetInstallerState();
    Installer::ConflictManager& manager = Installer::GetConflictManager();
    // The manager and the state are shared by the whole process, so each round starts with a reset
    // and sets its own pass number and target path.
    manager.Reset();
    state.passNumber = 1;
    state.targetPath = Installer::ToInstallerPath(Corvalde::STL::String(folder.c_str()));
    state.targetPath += "\\";
    Installer::FileTarget* target =
        Installer::FileTarget::Create(Installer::ConflictResolution::Replace(), Installer::UninstallInfo::Normal(), "");
    Installer::ResultList results;
    // The conflict check and the creation of the objects come before the clock starts and are not
    // part of the measured time.
    bool ok = target->ConflictCheckFile("big.bin").code == 0 && manager.CreateAllObjects(results);
    const auto start = std::chrono::steady_clock::now();
    Jobs::RefPtr<Installer::HQFileJobData> file(new Installer::HQFileJobData());
    ok = ok && !Installer::IsFailure(Installer::QPKFile::OpenFromArchive("Data\\big.bin", Installer::ContentDigest{},
                                                                         archive.handle, 0, file->GetHandleSlot()));
    Jobs::RefPtr<Installer::CopyPatchJob> job(new Installer::CopyPatchJob(target, "big.bin", "Data\\big.bin", "", 0));
    job->SetInput(0, file.Get());
    // Run directly on this thread, not submitted to a job queue, so the job has finished when the
    // target is released.
    ok = ok && job->Execute();
    // The release stands first in the expression so that it happens after a failed job as well.
    ok = !Installer::IsFailure(target->ReleaseTarget()) && ok;
    ok = ok && manager.ResolveConflicts(results);
    // Resolving the conflicts is inside the measured time; a rollback after a failure is not.
    const double seconds = Since(start);
    if (!ok) manager.Rollback(results);
    state.statusQueue.Clear();
    return ok ? seconds : -1.0;
}

bool StreamByHand(Installer::QPKArchive& archive, const std::string& path)
{
    QFileHandle* file = nullptr;
    if (QFileOpenFile(archive.handle, "Data\\big.bin", 0, &file) == 0 || file == nullptr) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> piece(kPiece);
    bool ok = fd >= 0;
    uint64_t at = 0;
    // The offset advances by what was really read, so short reads are fine. The end has to arrive
    // as a successful read of zero bytes; a failed read makes the whole copy fail.
    for (uint32_t read = 0; ok; at += read) {
        ok = QFileReadFile(file, piece.data(), kPiece, &read);
        if (!ok || read == 0) break;
        ok = ::pwrite(fd, piece.data(), read, off_t(at)) == ssize_t(read);
    }
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    QFileCloseFile(file);
    // The member is copied as stored, header included, so the expected total is the full patch
    // size and not that of the payload.
    return ok && at == kBigPatchSize;
}

void StreamedCopyPatch(benchmark::State& state)
{
    Setup& setup = GetSetup();
    Installer::QPKArchive archive;
    // Opened once, outside the timed loop, and used by both sides in every round.
    if (!setup.big || Installer::IsFailure(archive.OpenFromFile((setup.work + "/Big.qpk").c_str(), 2000, 0))) {
        state.SkipWithError("cannot make the big patch");
        return;
    }
    double jobTotal = 0;
    double baselineTotal = 0;
    uint32_t round = 0;
    for (auto _ : state) {
        const std::string target = MakeFolder(setup.base, "repack-copypatch-target");
        double seconds = -1;
        bool byHand = false;
        // Alternating, so that neither always meets the other's page cache.
        for (int part = 0; part < 2; ++part) {
            // Round 0 runs the job first and the copy by hand second; round 1 swaps them.
            if ((part == 0) == (round % 2 == 0)) {
                seconds = StreamThroughJob(archive, target);
            } else {
                const auto start = std::chrono::steady_clock::now();
                byHand = StreamByHand(archive, target + "/hand.bin");
                baselineTotal += Since(start);
            }
        }
        ++round;
        RemoveTree(target);
        if (seconds < 0 || !byHand) {
            state.SkipWithError(seconds < 0 ? "the job failed" : "the baseline failed");
            // Leaves by break, not return, so that the archive is still closed below.
            break;
        }
        jobTotal += seconds;
        state.SetIterationTime(seconds);
    }
    archive.Close();
    state.counters["ratio"] = jobTotal > 0 ? baselineTotal / jobTotal : 0;
    // Counts the payload the job produces, without the 68 header bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigPatchSize - kV2Header));
}

}  // namespace

BENCHMARK(Patching)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
// With manual time, each completed iteration has to call SetIterationTime. An even number of
// rounds lets each side go first equally often, three times out of six.
BENCHMARK(StreamedCopyPatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
