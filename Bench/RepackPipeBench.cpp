// The repack pipeline: 256 MiB in 1 MiB zlib members of a source archive
// moved into a new archive target through read, decompress, compress and
// write jobs on the installer's three pools, as one pass of a plan (chains
// queued, the backlog throttled, the jobs drained, the target released).
//
// Target: mode 0x4 (the target's disk unit without verified writing) at
// least 0.6 x a baseline measured in the same run, which inflates and
// deflates the same sectors in memory (zlib level 1, the target's pair) on
// as many plain std::thread workers as the CPU pool has. "ratio" is the
// baseline time over the pipeline time. Mode 0xC4 (verified writing, the
// default of an install) is reported beside it with its own ratio, without
// a target. "work_ratio" compares the processor seconds spent, which shows
// how much of a gap is extra work and how much is waiting. Everything
// lives in a private folder below $TMPDIR (or /tmp), removed afterwards.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SeededText.h"
#include "Corvalde/Sys/Jobs.h"
#include "Corvalde/Sys/System.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Engine/UninstallInfo.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFileRead.h"
#include "Repack/CompressJob.h"
#include "Repack/DecompressJob.h"
#include "Repack/HQFileJobData.h"
#include "Repack/QPKTarget.h"
#include "Repack/ReadJob.h"
#include "Repack/RepackTargetData.h"
#include "Repack/RepackThrottle.h"
#include "Repack/WriteJob.h"

namespace {

namespace Installer = Corvalde::Installer;
namespace Jobs = Corvalde::Jobs;

constexpr uint32_t kMembers = 256;
constexpr uint32_t kMemberSize = 1u << 20;
constexpr uint32_t kSector = 16384;

class Folder {
public:
    Folder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/repack-pipe-bench-XXXXXX";
        path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~Folder()
    {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// Seeded text: zlib packs it to about a third.
std::vector<uint8_t> MemberData(uint32_t index)
{
    const std::string text = BenchData::SeededText(kMemberSize, index);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string MemberName(uint32_t index) { return "data\\m" + std::to_string(1000 + index) + ".txt"; }

// The source archive, zlib at its default level as an archive writer
// makes it.
bool WriteSource(const std::string& path)
{
    Corvalde::Quarry::ArchiveCreationOptions options;
    options.sectorSize = kSector;
    ArchiveHandle archive = nullptr;
    if (!QFileCreateArchive(path.c_str(), 0, 0, &archive, &options)) return false;
    bool ok = true;
    for (uint32_t i = 0; ok && i < kMembers; ++i) {
        const std::vector<uint8_t> data = MemberData(i);
        QFileHandle* file = nullptr;
        ok = QFileCreateFile(archive, MemberName(i).c_str(), kMemberSize, 0x200, &file) && file != nullptr &&
             QFileWriteFile(file, data.data(), kMemberSize);
        if (file != nullptr) QFileCloseFile(file);
    }
    return QFileCloseArchive(archive) && ok;
}

// The members' sectors as zlib streams of the source's setting, for the
// baseline.
std::vector<std::vector<std::vector<uint8_t>>> SourceSectors()
{
    std::vector<std::vector<std::vector<uint8_t>>> members(kMembers);
    for (uint32_t i = 0; i < kMembers; ++i) {
        const std::vector<uint8_t> data = MemberData(i);
        for (uint32_t at = 0; at < kMemberSize; at += kSector) {
            z_stream stream{};
            deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 14, 8, Z_DEFAULT_STRATEGY);
            std::vector<uint8_t> packed(deflateBound(&stream, kSector));
            stream.next_in = const_cast<Bytef*>(data.data() + at);
            stream.avail_in = kSector;
            stream.next_out = packed.data();
            stream.avail_out = static_cast<uInt>(packed.size());
            deflate(&stream, Z_FINISH);
            packed.resize(stream.total_out);
            deflateEnd(&stream);
            members[i].push_back(std::move(packed));
        }
    }
    return members;
}

// Processor seconds of the whole process so far.
double ProcessorSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

uint32_t CpuWorkers()
{
    const uint32_t processors = Corvalde::System::GetProcessorCount();
    return processors >= 4 ? processors - 2 : 1;
}

// Inflate and deflate at level 1 with reused streams, as the archive
// library's codec does; false when a sector does not decode.
bool Baseline(const std::vector<std::vector<std::vector<uint8_t>>>& members, uint32_t workers)
{
    std::atomic<uint32_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            z_stream inflater{};
            z_stream deflater{};
            inflateInit(&inflater);
            deflateInit2(&deflater, 1, Z_DEFLATED, 14, 8, Z_DEFAULT_STRATEGY);
            std::vector<uint8_t> raw(kSector);
            std::vector<uint8_t> packed(deflateBound(&deflater, kSector));
            for (uint32_t member = next++; member < members.size(); member = next++)
                for (const std::vector<uint8_t>& sector : members[member]) {
                    inflateReset(&inflater);
                    inflater.next_in = const_cast<Bytef*>(sector.data());
                    inflater.avail_in = static_cast<uInt>(sector.size());
                    inflater.next_out = raw.data();
                    inflater.avail_out = kSector;
                    if (inflate(&inflater, Z_FINISH) != Z_STREAM_END) ok = false;
                    deflateReset(&deflater);
                    deflater.next_in = raw.data();
                    deflater.avail_in = kSector;
                    deflater.next_out = packed.data();
                    deflater.avail_out = static_cast<uInt>(packed.size());
                    if (deflate(&deflater, Z_FINISH) != Z_STREAM_END) ok = false;
                    benchmark::DoNotOptimize(packed.data());
                }
            inflateEnd(&inflater);
            deflateEnd(&deflater);
        });
    for (std::thread& thread : threads) thread.join();
    return ok;
}

Installer::InstallerResult QueueMember(Installer::QPKArchive& source, const std::string& name,
                                       Installer::RepackTarget& target)
{
    Installer::InstallerResult failed{Installer::kResultError, Corvalde::STL::String("chain")};
    Jobs::RefPtr<Installer::HQFileJobData> member(new Installer::HQFileJobData());
    Jobs::RefPtr<Installer::HQFileJobData> detached(new Installer::HQFileJobData());
    Jobs::RefPtr<Installer::HQFileJobData> compressor(new Installer::HQFileJobData());
    const Installer::ContentDigest any{};
    if (Installer::IsFailure(Installer::QPKFile::OpenFromArchive(name.c_str(), any, source.handle, 0x400,
                                                                 member->GetHandleSlot())) ||
        Installer::IsFailure(Installer::QPKFile::OpenFromArchiveDetached(name.c_str(), any, source.handle, 0,
                                                                         detached->GetHandleSlot())) ||
        Installer::IsFailure(target.OpenCompressor(kMemberSize, target.ShouldCompress(name.c_str(), 1),
                                                   compressor->GetHandleSlot())))
        return failed;
    Jobs::JobGraph graph;
    Jobs::RefPtr<Jobs::Job> read(new Installer::ReadJob(0));
    Jobs::RefPtr<Jobs::Job> decompress(new Installer::DecompressJob(0));
    Jobs::RefPtr<Jobs::Job> compress(new Installer::CompressJob(0));
    Jobs::RefPtr<Jobs::Job> write(new Installer::WriteJob(name.c_str(), name.c_str(), "", 0, 0.0f));
    read->SetInput(0, member.Get());
    decompress->SetInput(0, detached.Get());
    compress->SetInput(0, compressor.Get());
    write->SetInput(0, new Installer::RepackTargetData(&target));
    const int32_t r = graph.AddJob(read), d = graph.AddJob(decompress), c = graph.AddJob(compress),
                  w = graph.AddJob(write);
    if (!graph.AddConnection(r, d, 1) || !graph.AddConnection(d, c, 1) || !graph.AddConnection(c, w, 1) ||
        !Installer::GetInstallerState().GetJobController().Submit(graph))
        return failed;
    return Installer::WaitIfAboveHighWaterMark({});
}

// One pass into a new archive; the seconds from the first chain until the
// target is released, or a negative number on a failure.
double Pipeline(Installer::QPKArchive& source, const std::string& folder, const std::string& archive)
{
    Installer::InstallerState& state = Installer::GetInstallerState();
    Installer::ConflictManager& manager = Installer::GetConflictManager();
    manager.Reset();
    state.passNumber = 1;
    state.targetPath = Installer::ToInstallerPath(Corvalde::STL::String(folder.c_str()));
    state.targetPath += "\\";
    Corvalde::STL::String path = state.targetPath;
    path += archive.c_str();
    Installer::QPKTarget* target = Installer::QPKTarget::Create(path.c_str(), Installer::ConflictResolution::Replace(),
                                                              Installer::UninstallInfo::Normal(), "");
    Installer::ResultList results;
    bool ok = target->ConflictCheckTarget().code == 0 && manager.CreateAllObjects(results);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; ok && i < kMembers; ++i) ok = !Installer::IsFailure(QueueMember(source, MemberName(i), *target));
    ok = !Installer::IsFailure(Installer::InstallerEngine::WaitForJobs(false)) && ok;
    ok = !Installer::IsFailure(target->ReleaseTarget()) && ok;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ok = ok && manager.ResolveConflicts(results);
    if (!ok) manager.Rollback(results);
    std::error_code ignored;
    std::filesystem::remove(folder + "/" + archive, ignored);
    return ok ? seconds : -1.0;
}

void PipelineAgainstBaseline(benchmark::State& state, bool verified)
{
    const Folder folder;
    const std::string sourcePath = folder.path + "/source.qpk";
    if (folder.path.empty() || !WriteSource(sourcePath)) {
        state.SkipWithError("no source archive");
        return;
    }
    const auto sectors = SourceSectors();
    const uint32_t workers = CpuWorkers();
    Installer::InstallerJobController& controller = Installer::GetInstallerState().GetJobController();
    controller.SetCpuWorkerCount(workers);
    controller.ConfigureJobQueues();
    controller.SetQueueLimits(50, 200);
    Installer::ClearOptions();
    if (!verified) Installer::SetOption(Installer::kOptionNoVerify, "1");
    Installer::QPKArchive source;
    if (Installer::IsFailure(source.OpenFromFile(sourcePath.c_str(), 2000, 0))) {
        state.SkipWithError("cannot open the source");
        return;
    }
    double baselineTotal = 0;
    double pipelineTotal = 0;
    double baselineProcessor = 0;
    double pipelineProcessor = 0;
    uint32_t round = 0;
    for (auto _ : state) {
        // Both in every round, in alternating order, so that neither always
        // meets the other's write-back or a busy neighbour first.
        const bool baselineFirst = round % 2 == 0;
        double seconds = 0;
        for (int part = 0; part < 2; ++part) {
            const double processor = ProcessorSeconds();
            if ((part == 0) == baselineFirst) {
                const auto start = std::chrono::steady_clock::now();
                if (!Baseline(sectors, workers)) state.SkipWithError("a sector did not decode");
                baselineTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                baselineProcessor += ProcessorSeconds() - processor;
            } else {
                seconds = Pipeline(source, folder.path, "D" + std::to_string(round) + ".qpk");
                pipelineProcessor += ProcessorSeconds() - processor;
            }
        }
        ++round;
        if (seconds < 0) {
            state.SkipWithError("the pipeline failed");
            break;
        }
        pipelineTotal += seconds;
        state.SetIterationTime(seconds);
    }
    Installer::ClearOptions();
    state.counters["ratio"] = pipelineTotal > 0 ? baselineTotal / pipelineTotal : 0;
    // The work alone: the jobs also sum every member (CRC-32 and MD5) and
    // copy it between stages, which the baseline does not.
    state.counters["work_ratio"] = pipelineProcessor > 0 ? baselineProcessor / pipelineProcessor : 0;
    state.counters["cpu_workers"] = workers;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMembers) * int64_t(kMemberSize));
}

void PipelineMode4(benchmark::State& state) { PipelineAgainstBaseline(state, false); }
void PipelineModeC4(benchmark::State& state) { PipelineAgainstBaseline(state, true); }

}  // namespace

BENCHMARK(PipelineMode4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(PipelineModeC4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
