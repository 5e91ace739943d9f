// Members: 5,000 compressible members of 64 KiB written into a new archive
// through the archive target (Open, Write, Close; disk unit mode 0x4, the
// compression pair (2, 2)), against the same members written straight
// through the archive library (QFileCreateFile, QFileWriteFile,
// QFileCloseFile) with the same settings, each archive flushed and closed.
// Target: at least 0.8 x the baseline. The library with the verified mode
// 0xC4 is reported beside it, without a target.
//
// Resource forks: 256 MiB written in 1 MiB pieces into a fork through the
// resource-fork layer, against pwrite of the same pieces into a plain file
// on the same file system. Target: at least 0.85 x the baseline. The same
// fork written through InstallerFile::OpenRF (the archive library's disk
// unit over the layer, as the fork target writes) is reported beside it.
// Everything lives in a private folder below $TMPDIR (or /tmp), removed
// afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Engine/UninstallInfo.h"
#include "Platform/ResourceFork.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"
#include "Repack/QPKTarget.h"

namespace {

namespace File = Corvalde::File;

constexpr std::size_t kTotal = std::size_t(256) << 20;
constexpr std::size_t kPiece = std::size_t(1) << 20;

const std::vector<unsigned char>& Piece()
{
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> bytes(kPiece);
        uint32_t x = 2463534242u;
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        return bytes;
    }();
    return data;
}

class Folder {
public:
    Folder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/repack-target-bench-XXXXXX";
        path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~Folder()
    {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

std::string SidecarOf(const std::string& file)
{
    const std::size_t slash = file.rfind('/');
    return file.substr(0, slash + 1) + "._" + file.substr(slash + 1);
}

// Both write a new file, as the fork target does.
bool WritePlain(const std::string& file)
{
    const auto& piece = Piece();
    ::unlink(file.c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    for (std::size_t at = 0; ok && at < kTotal; at += kPiece)
        ok = ::pwrite(fd, piece.data(), kPiece, off_t(at)) == ssize_t(kPiece);
    if (fd >= 0) ::close(fd);
    return ok;
}

bool WriteFork(const std::string& file)
{
    const auto& piece = Piece();
    const std::string fork = file + "/..namedfork/rsrc";
    ::unlink(SidecarOf(file).c_str());
    File::Handle handle = nullptr;
    bool ok = File::Open(fork.c_str(), File::kModeWriteExisting, handle);
    for (std::size_t at = 0; ok && at < kTotal; at += kPiece)
        ok = File::WriteAtN(handle, piece.data(), int64_t(at), uint32_t(kPiece), 0);
    if (handle != nullptr) ok = File::Close(handle) && ok;
    return ok;
}

double Seconds(bool (*write)(const std::string&), const std::string& path, bool& ok)
{
    const auto start = std::chrono::steady_clock::now();
    ok = write(path) && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both writes in every round, in alternating order, so that neither always
// meets the write-back of the other: the time is the fork's, and "ratio"
// is the pwrite time over the fork time (at least 0.85 is the target).
void ForkAgainstPwrite(benchmark::State& state)
{
    Corvalde::Platform::ResourceFork::Install();
    const Folder folder;
    const std::string plain = folder.path + "/plain";
    const std::string file = folder.path + "/f";
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    Piece();
    double plainTotal = 0;
    double forkTotal = 0;
    bool ok = true;
    bool forkFirst = false;
    for (auto _ : state) {
        double forkTime = 0;
        if (forkFirst) {
            forkTime = Seconds(&WriteFork, file, ok);
            plainTotal += Seconds(&WritePlain, plain, ok);
        } else {
            plainTotal += Seconds(&WritePlain, plain, ok);
            forkTime = Seconds(&WriteFork, file, ok);
        }
        forkFirst = !forkFirst;
        forkTotal += forkTime;
        state.SetIterationTime(forkTime);
    }
    if (!ok) state.SkipWithError("a write failed");
    state.counters["ratio"] = forkTotal > 0 ? plainTotal / forkTotal : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void ForkThroughInstallerFile(benchmark::State& state)
{
    Corvalde::Platform::ResourceFork::Install();
    const Folder folder;
    const std::string file = folder.path + "/f";
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    const auto& piece = Piece();
    for (auto _ : state) {
        Corvalde::Installer::InstallerFile fork;
        bool ok = fork.OpenRF(file.c_str()).code == 0 && fork.Resize(0).code == 0;
        for (std::size_t at = 0; ok && at < kTotal; at += kPiece)
            ok = fork.Overwrite(uint32_t(kPiece), piece.data()).code == 0;
        ok = fork.Close().code == 0 && ok;
        if (!ok) state.SkipWithError("fork write failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}


namespace Installer = Corvalde::Installer;

constexpr uint32_t kMemberCount = 5000;
constexpr uint32_t kMemberSize = 64 * 1024;
constexpr uint32_t kSectorSize = 16384;
constexpr uint32_t kMemberFlags = 0x201;

const std::string& Member()
{
    static const std::string data = [] {
        std::string text;
        uint32_t line = 0;
        while (text.size() < kMemberSize)
            text += "entry " + std::to_string(line++) + ": the quick brown fox jumps over the lazy dog\n";
        text.resize(kMemberSize);
        return text;
    }();
    return data;
}

std::string MemberName(uint32_t index) { return "Data\\m" + std::to_string(index) + ".dat"; }

// The archive library on its own, with the target's settings.
bool WriteMembersDirect(const std::string& path, uint32_t mode)
{
    ::unlink(path.c_str());
    ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    QFileHandle* unit = nullptr;
    if (!QFileOpenDiskIOUnit(path.c_str(), mode, nullptr, 0, &unit)) return false;
    Corvalde::Quarry::ArchiveCreationOptions options;
    options.sectorSize = kSectorSize;
    Corvalde::Quarry::Archive* archive = nullptr;
    bool ok = QFileCreateArchiveOnIOUnit(unit, path.c_str(), 2000, 0, &archive, &options);
    QFileCloseFile(unit);
    if (!ok) return false;
    static const uint8_t kPairs[] = {2, 2};
    QFileSetChecksumFlags(archive, 5);
    QFileSetArchiveCompression(archive, 1, kPairs);
    const std::string& data = Member();
    for (uint32_t i = 0; ok && i < kMemberCount; ++i) {
        QFileHandle* member = nullptr;
        ok = QFileCreateFile(archive, MemberName(i).c_str(), kMemberSize, kMemberFlags, &member) &&
             QFileWriteFile(member, data.data(), kMemberSize);
        if (member != nullptr) ok = QFileCloseFile(member) && ok;
    }
    ok = QFileFlushArchive(archive) && ok;
    return QFileCloseArchive(archive) && ok;
}

// The target sets its archive up itself; the conflict manager has made
// the working file.
class TargetRun {
public:
    explicit TargetRun(const std::string& folder)
    {
        Installer::InstallerEngine::Reset();
        Installer::SetOption(Installer::kOptionNoVerify, "1");
        Installer::InstallerState& state = Installer::GetInstallerState();
        state.Reset();
        state.targetPath = Installer::ToInstallerPath(Corvalde::STL::String(folder.c_str())) + "\\";
        state.passNumber = 1;
        container = std::string(state.targetPath.c_str()) + "Base.qpk";
    }
    ~TargetRun()
    {
        Installer::GetInstallerState().Reset();
        Installer::GetConflictManager().Reset();
        Installer::ClearOptions();
    }
    // Registered and made untimed, so that only the writes count.
    Installer::QPKTarget* Prepare()
    {
        Installer::GetConflictManager().Reset();
        Installer::QPKTarget* target = Installer::QPKTarget::Create(
            container.c_str(), Installer::ConflictResolution::Replace(), Installer::UninstallInfo::Normal(), "");
        Installer::ResultList results;
        if (target->ConflictCheckTarget().code != 0 || !Installer::GetConflictManager().CreateAllObjects(results)) {
            target->ReleaseTarget();
            return nullptr;
        }
        return target;
    }
    static bool Write(Installer::QPKTarget* target)
    {
        const std::string& data = Member();
        bool ok = true;
        for (uint32_t i = 0; ok && i < kMemberCount; ++i) {
            Installer::RepackTarget::OpenResult open = target->Open(MemberName(i).c_str(), "", kMemberSize, "", 0);
            ok = open.result.code == 0 && open.handle != nullptr &&
                 target->Write(open.handle, data.data(), kMemberSize).code == 0;
            if (open.handle != nullptr)
                ok = (ok ? target->Close(open.handle) : target->Abort(open.handle)).code == 0 && ok;
        }
        return target->ReleaseTarget().code == 0 && ok;
    }

private:
    std::string container;
};

// Both in every round, in alternating order: the time is the target's, and
// "ratio" is the library's time over the target's (at least 0.8).
void MembersAgainstTheLibrary(benchmark::State& state)
{
    const Folder folder;
    const std::string direct = folder.path + "/direct.qpk";
    TargetRun run(folder.path);
    Member();
    double directTotal = 0;
    double targetTotal = 0;
    bool ok = true;
    bool targetFirst = false;
    for (auto _ : state) {
        Installer::QPKTarget* target = run.Prepare();
        ok = target != nullptr && ok;
        if (target == nullptr) break;
        double targetTime = 0;
        auto timeTarget = [&] {
            const auto start = std::chrono::steady_clock::now();
            ok = TargetRun::Write(target) && ok;
            targetTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        auto timeDirect = [&] {
            const auto start = std::chrono::steady_clock::now();
            ok = WriteMembersDirect(direct, 0x4) && ok;
            directTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        if (targetFirst) {
            timeTarget();
            timeDirect();
        } else {
            timeDirect();
            timeTarget();
        }
        targetFirst = !targetFirst;
        targetTotal += targetTime;
        state.SetIterationTime(targetTime);
    }
    if (!ok) state.SkipWithError("a member write failed");
    state.counters["ratio"] = targetTotal > 0 ? directTotal / targetTotal : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMemberCount) * kMemberSize);
}

void MembersVerifiedLibrary(benchmark::State& state)
{
    const Folder folder;
    const std::string path = folder.path + "/verified.qpk";
    Member();
    for (auto _ : state)
        if (!WriteMembersDirect(path, 0xC4)) state.SkipWithError("a member write failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMemberCount) * kMemberSize);
}

}  // namespace

BENCHMARK(MembersAgainstTheLibrary)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK(MembersVerifiedLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(ForkAgainstPwrite)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK(ForkThroughInstallerFile)->Unit(benchmark::kMillisecond)->UseRealTime();
