// Extracting an archive's named files into a folder on disk.
//
// 1. The plan runs on the calling thread in name order: it skips names that
//    would leave the folder and delete markers, and enters (makes) each
//    name's folders, so that the folders' spelling never depends on which
//    thread comes first. Names that end at one file (equal but for letter
//    case) form one work item, written in name order.
// 2. Workers take work items in turn: a whole file, or one piece of a large
//    file. A file is read through its own unit, written to a temporary
//    (ExtractFolder.cpp) and renamed into place once complete and checked;
//    a failure removes the temporary.
// 3. A large file is split into pieces of whole sectors only when no MD5 is
//    to be checked (an MD5 cannot be taken in pieces); each piece is read
//    through a unit of the worker's own, written at its offset, and its
//    CRC-32 is combined with the others in order by whoever finishes the
//    last piece.
// 4. Each thread keeps its own error chain; a failed file's texts are taken
//    on the thread that failed and reported with the file.
#include "Quarry/ArchiveExtract.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/ThreadPool.h"
#include "ExtractFolder.h"
#include "Quarry/ArchiveCheck.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Quarry {

namespace {

constexpr uint32_t kReadPiece = 1u << 20;
constexpr uint64_t kSplitPiece = 4u << 20;
constexpr uint32_t kMaxThreads = 8;

struct Job {
    std::string name;
    ExtractFolder::Node* folder = nullptr;
    std::string last;
    uint64_t size = 0;
    BlockRecord record{};
    // A split file: its pieces (1 for a file read whole), their size (the
    // last one shorter) and their CRC-32s.
    uint32_t pieces = 1;
    uint64_t pieceSize = 0;
    std::vector<uint32_t> crcs;

    // Shared by the pieces of a split file.
    std::mutex lock;
    bool begun = false;
    ExtractFolder::Pending pending;
    std::atomic<bool> failed{false};
    std::vector<std::string> chain;  // the first failure's error texts and reason
    std::string reason;
    std::atomic<uint32_t> remaining{0};
};

struct WorkItem {
    std::vector<Job*> jobs;  // a whole file, or several ending at one file
    uint32_t piece = ~0u;    // with a split file: which piece
};

std::vector<std::string> ChainTexts()
{
    std::vector<std::string> lines;
    std::vector<const Error::Record*> found;
    if (Error::FindByModule(Error::GetChain(), Error::kModuleArchive, found))
        for (const Error::Record* record : found) lines.emplace_back(record->text);
    return lines;
}

bool WriteAll(int descriptor, const uint8_t* data, std::size_t size, int64_t at)
{
    while (size != 0) {
        const ssize_t put = at < 0 ? ::write(descriptor, data, size) : ::pwrite(descriptor, data, size, at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= std::size_t(put);
        if (at >= 0) at += put;
    }
    return true;
}

class Extraction {
public:
    Extraction(ArchiveHandle archive, const ExtractOptions& options,
               const std::function<void(const std::string&)>& say, ExtractCounts& counts)
        : archive_(archive), options_(options), say_(say), counts_(counts)
    {
    }

    bool Plan(const std::string& folder);
    void Run(uint32_t threads);

private:
    struct Worker {
        Extraction* self;
        std::vector<uint8_t> buffer;
        Job* openJob = nullptr;  // the split file whose unit is open
        QFileHandle* unit = nullptr;
    };
    static uint32_t WorkerMain(void* parameter);
    void Work(Worker& worker);
    void Whole(Worker& worker, Job& job);
    void Piece(Worker& worker, Job& job, uint32_t piece);
    void FinishSplit(Job& job);
    void Fail(const std::string& name, std::vector<std::string> lines, const std::string& reason);

    ArchiveHandle archive_;
    ExtractOptions options_;
    const std::function<void(const std::string&)>& say_;
    ExtractCounts& counts_;
    ExtractFolder folder_;
    std::vector<std::unique_ptr<Job>> jobs_;
    std::vector<WorkItem> work_;
    std::atomic<std::size_t> next_{0};
    std::atomic<uint32_t> written_{0}, skipped_{0}, failed_{0};
    std::mutex sayLock_;
};

void Extraction::Fail(const std::string& name, std::vector<std::string> lines, const std::string& reason)
{
    std::lock_guard<std::mutex> hold(sayLock_);
    for (const std::string& line : lines) say_(line);
    say_("failed " + name + ": " + reason);
    ++failed_;
}

bool Extraction::Plan(const std::string& folder)
{
    std::string why;
    if (!folder_.Open(folder, why)) {
        say_(why);
        return false;
    }
    struct Named {
        std::string name;
        BlockRecord record;
    };
    std::vector<Named> names;
    uint32_t sectorSize = 0;
    {
        ArchiveLock hold(archive_);
        if (!hold) return false;
        AcquireListfile(hold.get());
        for (const auto& [name, index] : hold->names) {
            if (index < 0) continue;
            BlockRecord record{};
            if (!hold->ReadBlockRecord(uint32_t(index), record)) record.flags = 0;
            names.push_back({name, record});
        }
        ReleaseListfile(hold.get());
        sectorSize = hold->sectorSize;
    }
    const uint64_t splitPiece = std::max<uint64_t>(kSplitPiece, sectorSize);
    const bool split = options_.threads > 1 && sectorSize != 0;

    // (folder, folded last component) -> the work item writing that file.
    std::map<std::pair<ExtractFolder::Node*, std::string>, std::size_t> targets;
    std::vector<WorkItem> pieces;
    for (Named& named : names) {
        if (!IsContainedName(named.name.c_str())) {
            say_("skipped " + named.name + ": it would leave the folder");
            ++skipped_;
            continue;
        }
        if (!HasAny(named.record.flags, FileFlags::Exists) || HasAny(named.record.flags, FileFlags::DeleteMarker)) {
            ++skipped_;  // a delete marker or a name without a file
            continue;
        }
        auto job = std::make_unique<Job>();
        job->name = named.name;
        job->record = named.record;
        job->size = named.record.fileSize;
        job->folder = folder_.Enter(named.name, job->last, why);
        if (job->folder == nullptr) {
            Fail(named.name, {}, why);
            continue;
        }
        std::string folded = job->last;
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        auto [target, fresh] = targets.emplace(std::make_pair(job->folder, folded), work_.size());
        const bool md5 = options_.checkDigests && std::any_of(std::begin(named.record.md5),
                                                              std::end(named.record.md5), [](uint8_t b) { return b; });
        const bool sectored = HasAny(named.record.flags, FileFlags::CompressionMask) &&
                              !HasAny(named.record.flags, FileFlags::SingleUnit | FileFlags::PatchMask);
        if (split && sectored && !md5 && job->size >= 2 * splitPiece) {
            job->pieceSize = splitPiece;
            job->pieces = uint32_t((job->size + splitPiece - 1) / splitPiece);
        }
        if (fresh) work_.push_back({{job.get()}});
        else work_[target->second].jobs.push_back(job.get());
        jobs_.push_back(std::move(job));
    }
    // A file that no other name writes may go in pieces. The pieces of large
    // files go first, so that no thread is left with a whole large file at
    // the end.
    std::vector<WorkItem> whole;
    for (WorkItem& item : work_) {
        Job* job = item.jobs[0];
        if (item.jobs.size() != 1 || job->pieces == 1) {
            for (Job* other : item.jobs) other->pieces = 1;
            whole.push_back(std::move(item));
            continue;
        }
        job->crcs.assign(job->pieces, 0);
        job->remaining = job->pieces;
        for (uint32_t k = 0; k < job->pieces; ++k) pieces.push_back({{job}, k});
    }
    work_ = std::move(pieces);
    work_.insert(work_.end(), std::make_move_iterator(whole.begin()), std::make_move_iterator(whole.end()));
    return true;
}

void Extraction::Whole(Worker& worker, Job& job)
{
    Error::SetChain(nullptr);
    QFileHandle* file = nullptr;
    if (QFileOpenFile(archive_, job.name.c_str(), 0x10, &file) != 1) {
        ++skipped_;  // a name without a file
        return;
    }
    FileDigestCheck check;
    BlockRecord record{};
    if (options_.checkDigests && GetCheckedRecord(file, record)) check.Begin(record);
    std::string why;
    ExtractFolder::Pending pending;
    if (!folder_.Create(job.folder, job.last, pending, why)) {
        QFileCloseFile(file);
        Fail(job.name, {}, why);
        return;
    }
    bool readOk = true, writeOk = true;
    for (;;) {
        uint32_t read = 0;
        readOk = QFileReadFile(file, worker.buffer.data(), kReadPiece, &read);
        if (read != 0) {
            check.Update(worker.buffer.data(), read);
            if (!WriteAll(pending.descriptor, worker.buffer.data(), read, -1)) {
                writeOk = false;
                why = std::string("cannot write: ") + std::strerror(errno);
                break;
            }
        }
        if (!readOk || read < kReadPiece) break;
    }
    std::vector<std::string> chain = readOk ? std::vector<std::string>() : ChainTexts();
    QFileCloseFile(file);
    if (!readOk) why = "cannot read it";
    const char* differs = readOk && writeOk ? check.Mismatch() : nullptr;
    if (differs != nullptr) why = std::string("its ") + differs + " differs from the archive's record";
    if (readOk && writeOk && differs == nullptr && folder_.Commit(pending, why)) {
        ++written_;
        return;
    }
    folder_.Discard(pending);
    Fail(job.name, std::move(chain), why);
}

void Extraction::Piece(Worker& worker, Job& job, uint32_t piece)
{
    const uint64_t offset = uint64_t(piece) * job.pieceSize;
    const uint64_t length = std::min(job.pieceSize, job.size - offset);
    std::string why;
    std::vector<std::string> chain;
    if (!job.failed) {
        Error::SetChain(nullptr);
        if (worker.openJob != &job) {
            if (worker.unit != nullptr) QFileCloseFile(worker.unit);
            worker.unit = nullptr;
            worker.openJob = &job;
            if (QFileOpenFile(archive_, job.name.c_str(), 0x10, &worker.unit) != 1) worker.unit = nullptr;
        }
        std::lock_guard<std::mutex> hold(job.lock);
        if (!job.begun) {
            job.begun = true;
            if (!folder_.Create(job.folder, job.last, job.pending, why)) job.failed = true;
        }
    }
    if (!job.failed && why.empty() && worker.unit == nullptr) {
        chain = ChainTexts();
        why = "cannot open it";
    }
    if (!job.failed && why.empty()) {
        uint32_t crc = 0;
        QFileSetFilePointer(worker.unit, int64_t(offset), nullptr, 0);
        for (uint64_t done = 0; done < length;) {
            const uint32_t want = uint32_t(std::min<uint64_t>(kReadPiece, length - done));
            uint32_t read = 0;
            const bool ok = QFileReadFile(worker.unit, worker.buffer.data(), want, &read);
            crc = Hash::CRC32(worker.buffer.data(), read, crc);
            if (read != 0 && !WriteAll(job.pending.descriptor, worker.buffer.data(), read, int64_t(offset + done))) {
                why = std::string("cannot write: ") + std::strerror(errno);
                break;
            }
            if (!ok || read < want) {
                chain = ChainTexts();
                why = "cannot read it";
                break;
            }
            done += read;
        }
        job.crcs[piece] = crc;
    }
    if (!why.empty()) {
        std::lock_guard<std::mutex> hold(job.lock);
        if (job.reason.empty()) {
            job.chain = std::move(chain);
            job.reason = why;
        }
        job.failed = true;
    }
    FinishSplit(job);
}

void Extraction::FinishSplit(Job& job)
{
    if (--job.remaining != 0) return;
    // The last piece: every other one is written or failed.
    std::string why = job.reason;
    if (!job.failed && options_.checkDigests) {
        FileDigestCheck check;
        check.Begin(job.record, false);
        for (uint32_t k = 0; k < job.pieces; ++k)
            check.AppendPiece(job.crcs[k], std::min(job.pieceSize, job.size - uint64_t(k) * job.pieceSize));
        if (const char* differs = check.Mismatch())
            why = std::string("its ") + differs + " differs from the archive's record";
    }
    if (!job.failed && why.empty() && folder_.Commit(job.pending, why)) {
        ++written_;
        return;
    }
    folder_.Discard(job.pending);
    Fail(job.name, std::move(job.chain), why);
}

void Extraction::Work(Worker& worker)
{
    worker.buffer.resize(kReadPiece);
    for (std::size_t at; (at = next_.fetch_add(1)) < work_.size();) {
        const WorkItem& item = work_[at];
        if (item.piece != ~0u) {
            Piece(worker, *item.jobs[0], item.piece);
            continue;
        }
        for (Job* job : item.jobs) Whole(worker, *job);
    }
    if (worker.unit != nullptr) QFileCloseFile(worker.unit);
    worker.unit = nullptr;
}

uint32_t Extraction::WorkerMain(void* parameter)
{
    Worker* worker = static_cast<Worker*>(parameter);
    worker->self->Work(*worker);
    return 0;
}

void Extraction::Run(uint32_t threads)
{
    threads = std::max<uint32_t>(1, std::min<uint32_t>(threads, uint32_t(work_.size())));
    std::vector<Worker> workers(threads, Worker{this, {}, nullptr, nullptr});
    Thread::ThreadPool* pool = nullptr;
    std::vector<Thread::ThreadRecord*> tasks;
    if (threads > 1 && Thread::CreateThreadPool(&pool, threads - 1, threads - 1)) {
        for (uint32_t k = 1; k < threads; ++k) {
            Thread::ThreadRecord* task = nullptr;
            if (Thread::RunOnPool(pool, WorkerMain, &workers[k], &task, 0, 0)) tasks.push_back(task);
        }
    }
    // The calling thread works too; whatever the pool could not take, it does.
    Work(workers[0]);
    for (Thread::ThreadRecord* task : tasks) {
        Thread::Join(task);
        Thread::Release(task);
    }
    Thread::DestroyThreadPool(pool);
    counts_.written = written_;
    counts_.skipped = skipped_;
    counts_.failed = failed_;
}

}  // namespace

uint32_t DefaultExtractThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    long count = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : ::sysconf(_SC_NPROCESSORS_ONLN);
    return uint32_t(std::clamp<long>(count, 1, kMaxThreads));
}

bool ExtractArchive(ArchiveHandle archive, const std::string& folder, const ExtractOptions& options,
                    const std::function<void(const std::string& line)>& say, ExtractCounts& counts)
{
    counts = ExtractCounts{};
    ExtractOptions chosen = options;
    if (chosen.threads == 0) chosen.threads = DefaultExtractThreads();
    Extraction extraction(archive, chosen, say, counts);
    if (!extraction.Plan(folder)) return false;
    extraction.Run(chosen.threads);
    return true;
}

}  // namespace Corvalde::Quarry
