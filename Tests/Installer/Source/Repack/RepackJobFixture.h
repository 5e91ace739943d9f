// What the tests of the repack jobs share: the installer state's job
// controller configured with the marks of an install run, a scripted
// bridge, the texts the jobs show, a job that reports any type code, a
// target that records its calls, and helpers that drain the pools.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Jobs.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/RepackTarget.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"
#include "Repack/InstallerJob.h"
#include "Repack/ManagedBuffer.h"
#include "ScriptedBridge.h"

namespace Corvalde::Installer::Testing {

inline std::string Text(const STL::String& text) { return std::string(text.data(), text.size()); }

// Reports code (when above 0) and fails when code is above 2; otherwise
// passes on a buffer of one byte. Counts its runs and where it ran.
class TestJob : public InstallerJob {
public:
    TestJob(uint32_t type, int32_t inputs, int32_t code, std::atomic<int>* runs)
        : InstallerJob(inputs, 0), type(type), code(code), runs(runs)
    {
    }
    bool Execute() override
    {
        thread = std::this_thread::get_id();
        if (runs != nullptr) ++*runs;
        if (code > 0) ReportStatus(InstallerResult{code, STL::String(("status " + std::to_string(code)).c_str())});
        if (code > kResultWarning) return false;
        SetOutput(new ManagedBuffer<0>(1));
        return true;
    }
    uint32_t GetType() override { return type; }

    uint32_t type;
    int32_t code;
    std::atomic<int>* runs;
    std::thread::id thread;
};

// The last stage of a test chain: keeps a copy of the bytes it receives
// and the handle attached to them (a reference of its own).
class CaptureJob : public InstallerJob {
public:
    explicit CaptureJob(std::atomic<int>* runs = nullptr) : InstallerJob(1, 0), runs(runs) {}
    ~CaptureJob() override
    {
        if (handle != nullptr) QFileCloseFile(handle);
    }
    bool Execute() override
    {
        if (runs != nullptr) ++*runs;
        auto* buffer = dynamic_cast<ManagedBuffer<0>*>(GetInput(0));
        if (buffer == nullptr) return false;
        ran = true;
        if (buffer->size != 0) bytes.assign(reinterpret_cast<const char*>(buffer->data), buffer->size);
        hadArray = buffer->data != nullptr;
        if (buffer->GetHandle() != nullptr) {
            QFileCreateMemoryIOUnit(&handle, nullptr);
            QFileCopyFileRef(handle, buffer->GetHandle());
        }
        return true;
    }
    uint32_t GetType() override { return Jobs::MakeType("writ"); }

    std::atomic<int>* runs;
    bool ran = false;
    bool hadArray = false;
    std::string bytes;
    QFileHandle* handle = nullptr;
};

// One member of a test archive.
struct TestMember {
    std::string name;
    std::string bytes;
    bool compressed;
};

// Writes an archive with CRC-32 and MD5 sums through the archive library.
inline bool WriteTestArchive(const std::string& path, const std::vector<TestMember>& members,
                             uint32_t sectorSize = 4096)
{
    Quarry::ArchiveCreationOptions options;
    options.sectorSize = sectorSize;
    ArchiveHandle archive = nullptr;
    if (!QFileCreateArchive(path.c_str(), 0, 0, &archive, &options)) return false;
    QFileSetChecksumFlags(archive, 5);
    bool ok = true;
    for (const TestMember& member : members) {
        QFileHandle* file = nullptr;
        ok = QFileCreateFile(archive, member.name.c_str(), member.bytes.size(), member.compressed ? 0x201 : 0x1,
                             &file) &&
             QFileWriteFile(file, member.bytes.data(), static_cast<uint32_t>(member.bytes.size())) &&
             IOUnitFlush(file);
        if (file != nullptr) QFileCloseFile(file);
        if (!ok) break;
    }
    if (!ok) {
        QFileCloseArchiveDiscardCache(archive);
        return false;
    }
    return QFileCloseArchive(archive);
}

// Text that compresses well, and bytes that do not compress at all.
inline std::string TestText(std::size_t size)
{
    std::string text;
    for (uint32_t line = 0; text.size() < size; ++line) text += "line " + std::to_string(line % 97) + " of the file\n";
    text.resize(size);
    return text;
}
inline std::string TestNoise(std::size_t size, uint32_t seed = 1)
{
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// A target that keeps every call, and fails the calls a test names.
class RecordingTarget : public RepackTarget {
public:
    RecordingTarget() : RepackTarget(ConflictResolution::Replace(), nullptr) {}

    InstallerResult ConflictCheckFile(const char*) override { return {}; }
    InstallerResult ConflictCheckTarget() override { return {}; }
    OpenResult Open(const char* name, const char*, uint32_t size, const char*, uint32_t flags) override
    {
        calls.push_back("Open " + std::string(name) + " " + std::to_string(size) + " " + std::to_string(flags));
        OpenResult result;
        result.result = openResult;
        if (openMakesHandle) {
            QFileCreateMemoryIOUnit(&result.handle, nullptr);
            ++openHandles;
        }
        return result;
    }
    InstallerResult Write(QFileHandle* handle, const void* bytes, uint32_t size) override
    {
        calls.push_back("Write " + std::to_string(size));
        sizeAtWrite = IOUnitGetSize(handle);
        written.assign(static_cast<const char*>(bytes), size);
        return writeResult;
    }
    InstallerResult Close(QFileHandle* handle) override
    {
        calls.push_back("Close");
        Drop(handle);
        return closeResult;
    }
    InstallerResult Abort(QFileHandle* handle) override
    {
        calls.push_back("Abort");
        Drop(handle);
        return {};
    }
    InstallerResult PreflightFile(const char*) override { return {}; }
    InstallerResult PostflightFile(const char*) override { return {}; }
    InstallerResult ReleaseTarget() override { return {}; }
    float GetDurationFactor() override { return 1.0f; }
    float GetDiskSpaceFactor() override { return 1.0f; }

    void Drop(QFileHandle* handle)
    {
        if (handle == nullptr) return;
        QFileCloseFile(handle);
        --openHandles;
    }

    std::vector<std::string> calls;
    std::string written;
    InstallerResult openResult;
    InstallerResult writeResult;
    InstallerResult closeResult;
    bool openMakesHandle = true;
    int openHandles = 0;
    // The item's length when the write came.
    int64_t sizeAtWrite = -1;
};

inline InstallerJobController& Controller() { return GetInstallerState().GetJobController(); }

// Runs the pools dry without taking the statuses off their queue.
inline void RunDry()
{
    while (Controller().Update()) Controller().WaitForFinished(1);
}

// Takes every status off the queue.
inline std::vector<InstallerStatus> TakeStatuses()
{
    std::vector<InstallerStatus> statuses;
    InstallerStatus status;
    while (GetInstallerState().statusQueue.TryPop(status)) statuses.push_back(status);
    return statuses;
}

// Submits a chain of jobs, each feeding the next one's slot.
inline bool SubmitChain(const std::vector<std::pair<Jobs::RefPtr<Jobs::Job>, int32_t>>& chain)
{
    Jobs::JobGraph graph;
    int32_t last = -1;
    for (const auto& [job, slot] : chain) {
        const int32_t index = graph.AddJob(job);
        if (last >= 0 && !graph.AddConnection(last, index, slot)) return false;
        last = index;
    }
    return Controller().Submit(graph);
}

// Configures the installer state's controller as an install run does.
inline void ConfigureJobs()
{
    Controller().ConfigureJobQueues();
    Controller().SetQueueLimits(50, 200);
}

// Sets the texts the jobs show.
inline void SetJobTexts()
{
    const char* const kTexts[][2] = {{"ContactTechSupport", "Call support."},
                                     {"InstallFailed", "Install failed."},
                                     {"MediaError%dReading%sonDisk%s", "Media error %d reading %s on disk %s."},
                                     {"File%sIsOver4GB", "File %s is over 4 GB."}};
    for (const auto& text : kTexts) Global::InstallerLocalization().Set(text[0], text[1]);
}

// The first stage of a test chain: passes on the bytes it was given.
class SourceJob : public InstallerJob {
public:
    explicit SourceJob(std::string bytes) : InstallerJob(0, 0), bytes(std::move(bytes)) {}
    bool Execute() override
    {
        auto* buffer = new ManagedBuffer<0>(static_cast<uint32_t>(bytes.size()));
        if (!bytes.empty()) std::memcpy(buffer->data, bytes.data(), bytes.size());
        SetOutput(buffer);
        return true;
    }
    uint32_t GetType() override { return Jobs::MakeType("read"); }

    std::string bytes;
};

class RepackJobFixture : public testing::Test {
protected:
    RepackJobFixture()
    {
        SetMainThreadBridge(&bridge);
        InstallerEngine::Reset();
        InstallerState& state = GetInstallerState();
        state.Reset();
        state.statusQueue.Clear();
        ConfigureJobs();
        GetHtmlInstallLog().Clear();
        SetJobTexts();
    }
    ~RepackJobFixture() override
    {
        InstallerEngine::AbortJobs();
        GetInstallerState().Reset();
        GetHtmlInstallLog().Clear();
        Global::InstallerLocalization().Reset();
        InstallerEngine::Reset();
        SetMainThreadBridge(nullptr);
    }

    ScriptedBridge bridge;
};

}  // namespace Corvalde::Installer::Testing
