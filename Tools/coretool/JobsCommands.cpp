// coretool jobs run|graph and coretool pool: drive the job controller and
// the thread pool from the shell.
//
// jobs run builds chains of three jobs on three pools: "read" makes the
// chain's data (the 8-byte little-endian chain number repeated 8,192 times),
// "dcmp" takes its SHA-1, "writ" checks that the data arrived intact and
// records the digest. The owner loop submits chains while the pools' backlog
// is small, so memory stays bounded, and calls Update until no work is left.
// With --idle-ms the pools then stay idle that long, and the CPU time the
// process used meanwhile (its owner thread sleeps) is printed: an idle pool
// should use none.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/JobController.h"
#include "Corvalde/Sys/ThreadPool.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

using namespace Corvalde;
using Jobs::Job;
using Jobs::JobController;
using Jobs::JobData;
using Jobs::JobGraph;
using Jobs::MakeType;
using Jobs::RefPtr;

// These tags tie three places together: GetType reports one, MakeController maps it to a pool, and
// Work chooses its step by it. A new step needs all three.
constexpr uint32_t kRead = MakeType("read");
constexpr uint32_t kDigest = MakeType("dcmp");
constexpr uint32_t kWrite = MakeType("writ");
constexpr std::size_t kRepeats = 8192;
// 8192 repeats of 8 bytes make 65536 bytes per chain.
constexpr std::size_t kBlockSize = kRepeats * sizeof(uint64_t);
// Chains are submitted while no pool has more than this many jobs waiting.
constexpr uint32_t kBacklog = 64;

// Every job and every piece of data counts itself, so that the tool can say
// whether everything was released.
std::atomic<int64_t> g_liveJobs{0};
// Atomic because jobs create data on the worker threads while others may be releasing it.
// ReportReleased reads both counters at the end.
std::atomic<int64_t> g_liveData{0};

// Counting in the base constructor and destructor covers Block and ChainNumber without code of
// their own.
class Counted : public JobData {
public:
    Counted() { ++g_liveData; }
    ~Counted() override { --g_liveData; }
};

// One Block travels along the whole chain: the first job fills bytes, the second adds the digest,
// the third checks both pieces in place.
class Block : public Counted {
public:
    std::vector<uint8_t> bytes;
    uint8_t digest[Hash::SHA1::kDigestSize] = {};
};

// Fills input slot 0 of a chain's first job, since each ChainJob is built with one input and no
// earlier job feeds that one.
class ChainNumber : public Counted {
public:
    explicit ChainNumber(uint64_t n) : chain(n) {}
    uint64_t chain;
};

// What the jobs of one run share. Each chain's entries are written by that
// chain's jobs only, one after the other.
struct Run {
    // 0 switches the deliberate failures off, as 0 in jobMs switches the added sleep off.
    uint64_t failEvery = 0;
    uint32_t jobMs = 0;
    // Both vectors get their full size in StartRun before any job is submitted. They must not be
    // resized while jobs run, because workers write to separate elements without a lock.
    std::vector<std::string> digests;
    // Bytes rather than vector<bool>, whose packed bits would make neighbouring chains share
    // memory and so race.
    std::vector<uint8_t> failedEarly;  // the chain's first job failed on purpose
    std::atomic<uint64_t> executed{0};
    std::atomic<uint64_t> executedAfterFailure{0};
    // Goes up once per finished job, whether it succeeded or not; Pacer watches it to tell a busy
    // run from a quiet one.
    std::atomic<uint64_t> progress{0};
};

// Both the first and the last job of a chain call this, so the check compares against data built
// afresh. Shifting fixes the byte order on any host: chain 258 gives 02 01 and six zero bytes,
// repeated.
void FillBlock(uint64_t chain, std::vector<uint8_t>& bytes)
{
    bytes.resize(kBlockSize);
    uint8_t word[8];
    for (int b = 0; b < 8; ++b) word[b] = static_cast<uint8_t>(chain >> (8 * b));
    for (std::size_t i = 0; i < kRepeats; ++i) std::memcpy(bytes.data() + i * 8, word, 8);
}

class ChainJob : public Job {
public:
    // Takes one input slot. The job keeps a reference to the Run, which must therefore outlive all
    // of its jobs.
    ChainJob(Run& run, uint64_t chain, uint32_t type) : Job(1), run(run), chain(chain), type(type) { ++g_liveJobs; }
    ~ChainJob() override { --g_liveJobs; }

    uint32_t GetType() override { return type; }

    bool Execute() override
    {
        // Counted on entry, while progress is counted after the work, so a job that is still
        // sleeping or hashing shows in executed but not yet in progress.
        ++run.executed;
        if (run.jobMs != 0) Thread::Sleep(run.jobMs);
        const bool ok = Work();
        ++run.progress;
        return ok;
    }

private:
    bool Work()
    {
        // Catches a later job that ran although the first job of its chain had failed; JobsRun
        // prints the total as executed-after-failure.
        if (type != kRead && run.failedEarly[chain] != 0) ++run.executedAfterFailure;
        if (type == kRead) {
            // With a value of 3, chains 0, 3, 6 and so on fail. Chain 0 is hit by any nonzero
            // value, and 100 chains with 10 give 10 failures. The test for 0 also avoids a
            // division by zero.
            if (run.failEvery != 0 && chain % run.failEvery == 0) {
                run.failedEarly[chain] = 1;
                return false;
            }
            auto* block = new Block();
            FillBlock(chain, block->bytes);
            SetOutput(block);
            return true;
        }
        // Yields null both for a missing input and for data of another type, and the job then
        // fails instead of reading it.
        auto* block = dynamic_cast<Block*>(GetInput(0));
        if (block == nullptr) return false;
        if (type == kDigest) {
            Hash::SHA1::Compute(block->digest, block->bytes.data(), block->bytes.size());
            // The same object is passed on with its digest filled in, so the 64 KiB are not copied
            // between steps.
            SetOutput(block);
            return true;
        }
        std::vector<uint8_t> expected;
        FillBlock(chain, expected);
        if (block->bytes != expected) return false;
        // Written only after the data matched. A non-empty entry is therefore the mark of a good
        // chain, which CountOk and the --out listing rely on.
        run.digests[chain] = LowerHex(block->digest, sizeof block->digest);
        return true;
    }

    Run& run;
    uint64_t chain;
    uint32_t type;
};

// The owner's loop: yield between calls, and sleep 1 ms at a time once
// nothing has changed for a millisecond (long jobs), so that short jobs are
// taken back at once but a slow run does not spin. more() may submit work
// and says whether more is to come.
class Pacer {
public:
    // Starts from the current progress and time, so the first millisecond is spent yielding even
    // if no job finishes.
    explicit Pacer(const Run& run) : run(run), seen(run.progress.load()), since(Now()) {}
    void Pause()
    {
        const uint64_t now = run.progress.load();
        // Any progress restarts the quiet period. After one millisecond without a change each call
        // sleeps, until a job finishes and the loop goes back to yielding.
        if (now != seen) {
            seen = now;
            since = Now();
        } else if (Now() - since >= std::chrono::milliseconds(1)) {
            Thread::Sleep(1);
            return;
        }
        sched_yield();
    }

private:
    static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
    const Run& run;
    uint64_t seen;
    std::chrono::steady_clock::time_point since;
};

// Alternates between submitting and Update until both say there is nothing left. The more callback
// is called on each round, so it has to keep returning false once it is done.
template <class More>
void Drive(JobController& controller, Run& run, More more)
{
    Pacer pacer(run);
    for (;;) {
        // Runs before Update, so that chains it has just submitted are already known to the
        // controller when Update is asked whether work is left. The other way round, the loop
        // could end with the last chains still queued.
        const bool pendingWork = more();
        if (!controller.Update() && !pendingWork) return;
        pacer.Pause();
    }
}

// The jobs get indexes 0, 1 and 2 in the order they are added, and the connections name them by
// index: source, target and the target's input slot. Changing the order of the AddJob calls means
// changing the connections too.
bool SubmitChain(JobController& controller, Run& run, uint64_t chain)
{
    JobGraph graph;
    // Kept in a pointer of its own because its input has to be set before it goes into the graph.
    RefPtr<Job> first(new ChainJob(run, chain, kRead));
    first->SetInput(0, new ChainNumber(chain));
    graph.AddJob(first);
    graph.AddJob(new ChainJob(run, chain, kDigest));
    graph.AddJob(new ChainJob(run, chain, kWrite));
    graph.AddConnection(0, 1, 0);
    graph.AddConnection(1, 2, 0);
    return controller.Submit(graph);
}

// Must run before the first submission: the jobs index both vectors by chain number without a
// check. It leaves the counters alone, so a second run needs a fresh Run.
void StartRun(Run& run, uint64_t chains)
{
    run.digests.assign(chains, std::string());
    run.failedEarly.assign(chains, 0);
}

// Submits chains [next, count) as the backlog allows; false on a refusal.
bool Feed(JobController& controller, Run& run, uint64_t& next, uint64_t count, bool& refused)
{
    while (next < count && controller.GetPendingCount(0) < kBacklog && controller.GetPendingCount(1) < kBacklog) {
        // A refused chain is still stepped over and not tried again. Its digest stays empty, so it
        // is counted among the failed ones, and the flag makes the command return kFailed.
        if (!SubmitChain(controller, run, next)) refused = true;
        ++next;
    }
    return next < count;
}

uint64_t CountOk(const Run& run)
{
    uint64_t ok = 0;
    for (const std::string& d : run.digests)
        if (!d.empty()) ++ok;
    return ok;
}

// Accepts exactly three counts from 1 to 256, such as "1,4,1". On failure some entries may already
// be overwritten, so the caller must not use the array then.
bool ParsePools(const std::string& text, uint32_t pools[3])
{
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = text.find(',', at);
        // The first two numbers must be followed by a comma and the third must not, which refuses
        // both "1,4" and "1,4,1,1".
        if ((i < 2) != (comma != std::string::npos)) return false;
        uint64_t value = 0;
        if (!ParseUnsigned(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at), value) ||
            value == 0 || value > 256)
            return false;
        pools[i] = static_cast<uint32_t>(value);
        at = comma + 1;
    }
    return true;
}

// Leaves two processors for the single read and write workers of the default pools: 8 processors
// give 6 threads. Three or fewer, or the -1 that sysconf returns on failure, give 1.
uint32_t DefaultProcessingThreads()
{
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 3 ? static_cast<uint32_t>(processors - 2) : 1;
}

std::unique_ptr<JobController> MakeController(const uint32_t pools[3])
{
    auto controller = std::make_unique<JobController>();
    // The pools are numbered by the order of these calls, and the assignments below use those
    // numbers. The array thus reads as read, digest and write threads.
    for (int i = 0; i < 3; ++i) controller->AddWorkerPool(pools[i]);
    controller->AssignJobType(kRead, 0);
    controller->AssignJobType(kDigest, 1);
    controller->AssignJobType(kWrite, 2);
    return controller;
}

// Adds user and system time over all threads of the process, so work done by idle workers shows up
// too. A time of 2 s and 5 us becomes 2000005.
uint64_t ProcessCpuMicroseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto micro = [](const timeval& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec);
    };
    return micro(usage.ru_utime) + micro(usage.ru_stime);
}

// The pools have all their workers started by the run before.
void ReportIdle(uint64_t idleMs)
{
    const uint64_t before = ProcessCpuMicroseconds();
    const auto start = std::chrono::steady_clock::now();
    Thread::Sleep(static_cast<uint32_t>(idleMs));
    // The share is measured against real elapsed time, not the requested sleep: 500 us used in
    // 1000000 us of wall time prints 0.050 percent.
    const uint64_t used = ProcessCpuMicroseconds() - before;
    const auto wall =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("idle-ms=%" PRIu64 " idle-cpu-us=%" PRIu64 " idle-cpu-percent=%.3f\n", idleMs, used,
                wall > 0 ? 100.0 * static_cast<double>(used) / static_cast<double>(wall) : 0.0);
}

// Meaningful only once the controller and any local graph are gone, since references they still
// hold would be counted as left over. The callers reset the controller first.
int ReportReleased()
{
    const int64_t jobs = g_liveJobs.load();
    const int64_t data = g_liveData.load();
    if (jobs == 0 && data == 0) {
        std::printf("released=all\n");
        return kOk;
    }
    std::printf("released=partial jobs-left=%" PRId64 " data-left=%" PRId64 "\n", jobs, data);
    return kFailed;
}

int JobsRun(const Arguments& args)
{
    Options o(args, 1,
              {"--chains", "--pools", "--fail-every", "--job-ms", "--abort-after-ms", "--then-reset", "--single",
               "--out", "--idle-ms"});
    uint64_t chains = 0, failEvery = 0, jobMs = 0, abortAfter = 0, thenReset = 0, single = 0, idleMs = 0;
    const char* usage =
        "jobs run [--chains N] [--pools R,P,W] [--fail-every K] [--job-ms MS] [--abort-after-ms MS "
        "[--then-reset N]] [--single N] [--out FILE] [--idle-ms MS]";
    // The limits on --job-ms and --idle-ms also make the later casts to uint32_t exact, and the
    // limit on chains bounds the vectors sized from it.
    if (!o.ok() || !o.positional().empty() || !o.GetUnsigned("--chains", chains, 100) ||
        !o.GetUnsigned("--fail-every", failEvery, 0) || !o.GetUnsigned("--job-ms", jobMs, 0) ||
        !o.GetUnsigned("--abort-after-ms", abortAfter, 0) || !o.GetUnsigned("--then-reset", thenReset, 0) ||
        !o.GetUnsigned("--single", single, 0) || !o.GetUnsigned("--idle-ms", idleMs, 0) || idleMs > 600000 ||
        jobMs > 60000 || chains > 10000000 || thenReset > 10000000 ||
        single > 10000000 || (o.Has("--then-reset") && !o.Has("--abort-after-ms")))
        return Usage("%s", usage);
    uint32_t pools[3] = {1, DefaultProcessingThreads(), 1};
    if (o.Has("--pools") && !ParsePools(o.Get("--pools"), pools)) return Usage("--pools takes R,P,W thread counts");

    auto controller = MakeController(pools);
    // Declared after the controller and so destroyed before it, although the jobs refer to it.
    // That is why the paths that submit jobs reset the controller themselves before returning.
    Run run;
    run.failEvery = failEvery;
    run.jobMs = static_cast<uint32_t>(jobMs);
    bool refused = false;

    if (o.Has("--single")) {
        // Graphs of one job whose input is set: no connection at all.
        StartRun(run, single);
        // All of these are submitted at once without the backlog limit, so the read jobs can queue
        // up to the full count.
        for (uint64_t i = 0; i < single; ++i) {
            JobGraph graph;
            RefPtr<Job> job(new ChainJob(run, i, kRead));
            job->SetInput(0, new ChainNumber(i));
            graph.AddJob(job);
            if (!controller->Submit(graph)) refused = true;
        }
        Drive(*controller, run, [] { return false; });
        std::printf("submitted=%" PRIu64 " executed=%" PRIu64 "\n", single, run.executed.load());
        controller.reset();
        const int released = ReportReleased();
        return refused ? kFailed : released;
    }

    // The output file is opened first, so that a bad path costs no run.
    std::unique_ptr<FILE, int (*)(FILE*)> out(nullptr, std::fclose);
    if (o.Has("--out")) {
        out.reset(std::fopen(o.Get("--out").c_str(), "w"));
        if (!out) return BadInput("cannot write %s: %s", o.Get("--out").c_str(), std::strerror(errno));
    }

    StartRun(run, chains);
    uint64_t next = 0;
    if (o.Has("--abort-after-ms")) {
        const auto start = std::chrono::steady_clock::now();
        const auto limit = start + std::chrono::milliseconds(abortAfter);
        Pacer pacer(run);
        for (;;) {
            // The return value is ignored because only the time limit ends this loop. If all
            // chains finish early, it keeps pacing until the limit.
            Feed(*controller, run, next, chains, refused);
            controller->Update();
            // Tested after a round of Feed and Update, so even --abort-after-ms 0 submits some
            // chains before the abort.
            if (std::chrono::steady_clock::now() >= limit) break;
            pacer.Pause();
        }
        const auto abortStart = std::chrono::steady_clock::now();
        controller->Abort();
        const auto abortMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - abortStart).count();
        std::printf("aborted=1 running=%u abort-ms=%lld completed=%" PRIu64 "\n", controller->GetExecutingCount(),
                    static_cast<long long>(abortMs), CountOk(run));
        // The cancelled pools hand back what is left, one job per take.
        Drive(*controller, run, [] { return false; });
        if (o.Has("--then-reset")) {
            // Comes after the old jobs have been drained above, so the second run does not start
            // among leftovers of the first.
            controller->ResetQueues();
            Run again;
            StartRun(again, thenReset);
            uint64_t second = 0;
            // The jobs of this run refer to a Run that ends with this block, so the loop must see
            // them all finished before leaving. The refusal flag is shared with the first run and
            // counts for either.
            Drive(*controller, again, [&] { return Feed(*controller, again, second, thenReset, refused); });
            const uint64_t ok = CountOk(again);
            std::printf("after-reset ok=%" PRIu64 " failed=%" PRIu64 "\n", ok, thenReset - ok);
        }
        controller.reset();
        const int released = ReportReleased();
        return refused ? kFailed : released;
    }

    Drive(*controller, run, [&] { return Feed(*controller, run, next, chains, refused); });
    const uint64_t ok = CountOk(run);
    // The failed figure is whatever is not ok: deliberate failures, refused chains and data that
    // did not match all fall into it.
    std::printf("chains=%" PRIu64 " ok=%" PRIu64 " failed=%" PRIu64 " executed-after-failure=%" PRIu64 "\n", chains,
                ok, chains - ok, run.executedAfterFailure.load());
    if (out) {
        for (uint64_t i = 0; i < chains; ++i)
            std::fprintf(out.get(), "%" PRIu64 " %s\n", i, run.digests[i].empty() ? "FAILED" : run.digests[i].c_str());
        // The pointer gives up the file first, or its deleter would close it a second time. The
        // result is checked because buffered lines may reach the disk only now, and a full disk
        // would show here.
        if (std::fclose(out.release()) != 0) return BadInput("cannot write %s", o.Get("--out").c_str());
    }
    // Has to come before the controller is reset, as it measures the pools while they still exist.
    if (idleMs != 0) ReportIdle(idleMs);
    controller.reset();
    const int released = ReportReleased();
    // Chains that failed do not change the exit code; only a refused graph or something left
    // unreleased does.
    return refused ? kFailed : released;
}

// A job for the graph checks: counts its executions, outputs a bare datum.
class StepJob : public Job {
public:
    // The number of input slots varies per job here, which lets the unfed check build a job with
    // two slots and fill one.
    StepJob(std::atomic<int>& executed, int32_t inputs) : Job(inputs), executed(executed) { ++g_liveJobs; }
    ~StepJob() override { --g_liveJobs; }
    bool Execute() override
    {
        ++executed;
        SetOutput(new Counted());
        return true;
    }
    // Reports the read type so that the job lands in pool 0, whatever its place in the graph.
    uint32_t GetType() override { return kRead; }

private:
    std::atomic<int>& executed;
};

int JobsGraph(const Arguments& args)
{
    Options o(args, 1, {}, {"--loop", "--double-feed", "--unfed"});
    const int chosen = int(o.Has("--loop")) + int(o.Has("--double-feed")) + int(o.Has("--unfed"));
    if (!o.ok() || !o.positional().empty() || chosen != 1) return Usage("jobs graph --loop|--double-feed|--unfed");

    const uint32_t pools[3] = {1, 1, 1};
    auto controller = MakeController(pools);
    std::atomic<int> executed{0};
    bool submitted = false;
    {
        // The inner block ends the graph's life, and with it any references it holds to jobs,
        // before the counters are read.
        JobGraph graph;
        auto add = [&](int32_t inputs, bool setFirst) {
            RefPtr<Job> job(new StepJob(executed, inputs));
            if (setFirst) job->SetInput(0, new Counted());
            return graph.AddJob(job);
        };
        // Two jobs feeding each other, with no input set on either, so neither has a job that
        // could run first.
        if (o.Has("--loop")) {
            add(1, false);
            add(1, false);
            if (!graph.AddConnection(0, 1, 0) || !graph.AddConnection(1, 0, 0)) {
                std::printf("connection=refused\n");
                return kFailed;
            }
        } else if (o.Has("--double-feed")) {
            // Jobs 0 and 1 both have their input and could run; both are then connected to slot 0
            // of job 2, and the output tells which connections were taken.
            add(1, true);
            add(1, true);
            add(1, false);
            const bool first = graph.AddConnection(0, 2, 0);
            const bool second = graph.AddConnection(1, 2, 0);
            std::printf("first-connection=%s second-connection=%s\n", first ? "ok" : "refused",
                        second ? "accepted" : "refused");
        } else {
            add(1, true);
            add(2, false);
            graph.AddConnection(0, 1, 0);  // slot 1 stays unfed
        }
        // The loop below runs whether or not the graph was taken, and executed shows whether any
        // job ran in spite of a refusal.
        submitted = controller->Submit(graph);
    }
    while (controller->Update()) sched_yield();
    std::printf("submit=%d executed=%d\n", submitted ? 1 : 0, executed.load());
    controller.reset();
    return ReportReleased();
}

// pool: tasks that block until released, to show the maximum and reuse.
struct PoolTask {
    // The two events run in opposite directions: the task signals started and Pool waits for it,
    // then Pool signals release and the task waits.
    Thread::Event started;
    Thread::Event release;
};

// Occupies its worker from the first signal until it is released, so a task that is not released
// would keep Join waiting.
uint32_t BlockingTask(void* parameter)
{
    auto* task = static_cast<PoolTask*>(parameter);
    task->started.Signal();
    task->release.Wait();
    return 0;
}

// Takes a number counted from 1. The result points to a static name up to 10 and to the caller's
// buffer beyond that, as in "task11", so it must be used while the buffer exists.
const char* Ordinal(uint64_t n, char* buffer, std::size_t size)
{
    static const char* const names[] = {"first", "second", "third",   "fourth", "fifth",
                                        "sixth", "seventh", "eighth", "ninth",  "tenth"};
    if (n >= 1 && n <= 10) return names[n - 1];
    std::snprintf(buffer, size, "task%" PRIu64, n);
    return buffer;
}

int Pool(const Arguments& args)
{
    // Starts at index 0, unlike the other commands, because pool has no second command word.
    Options o(args, 0, {"--open", "--max", "--tasks"});
    uint64_t open = 0, maximum = 0, tasks = 0;
    if (!o.ok() || !o.positional().empty() || !o.GetUnsigned("--open", open, 2) ||
        !o.GetUnsigned("--max", maximum, 2) || !o.GetUnsigned("--tasks", tasks, 3) || open > 256 || maximum > 256 ||
        tasks > 256)
        return Usage("pool [--open N] [--max M] [--tasks K]");

    Thread::ThreadPool* pool = nullptr;
    if (!Thread::CreateThreadPool(&pool, static_cast<uint32_t>(open), static_cast<uint32_t>(maximum))) {
        std::printf("created=0\n");
        return kFailed;
    }
    // Entry i here belongs to entry i in records. The tasks sit behind pointers so that their
    // addresses, which the workers use, stay the same when the vector grows.
    std::vector<std::unique_ptr<PoolTask>> blocks;
    std::vector<Thread::ThreadRecord*> records;
    std::string refusals;
    for (uint64_t i = 0; i < tasks; ++i) {
        auto task = std::make_unique<PoolTask>();
        Thread::ThreadRecord* record = nullptr;
        if (Thread::RunOnPool(pool, BlockingTask, task.get(), &record, 0, 0)) {
            // Without this wait the next request could come before the worker is busy. With the
            // defaults of two workers at most and three tasks, two are held when the third asks,
            // and a refusal prints as third=refused.
            task->started.Wait();  // running, and still holding its worker
            records.push_back(record);
            blocks.push_back(std::move(task));
        } else {
            char buffer[32];
            refusals += std::string(" ") + Ordinal(i + 1, buffer, sizeof buffer) + "=refused";
        }
    }
    std::printf("started=%zu%s\n", records.size(), refusals.c_str());

    std::vector<Thread::PoolWorker*> finishedWorkers;
    std::size_t joined = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The release must come before the join, or Join would wait for a task that is itself
        // waiting.
        blocks[i]->release.Signal();
        if (Thread::Join(records[i])) ++joined;
        // Read before Release, after which the record may no longer be used.
        finishedWorkers.push_back(records[i]->poolWorker);
        Thread::Release(records[i]);
    }
    // A worker goes back to the idle list just after its task is marked
    // finished; give it the moment it needs.
    Thread::PoolWorker* next = nullptr;
    // Tries up to 1000 times with a 1 ms sleep after each miss, so it gives up after roughly a
    // second. The worker obtained is only compared by address with those that ran the tasks.
    for (int attempt = 0; attempt < 1000 && next == nullptr; ++attempt) {
        next = Thread::AcquireWorker(pool, 0, 0);
        if (next == nullptr) Thread::Sleep(1);
    }
    bool reused = false;
    for (Thread::PoolWorker* w : finishedWorkers)
        if (w == next) reused = true;
    std::printf("joined=%zu reused=%d\n", joined, reused ? 1 : 0);
    Thread::DestroyThreadPool(pool);
    // The exit code depends on the joins alone; refused tasks and the reuse result are only
    // printed.
    return joined == records.size() ? kOk : kFailed;
}

int JobsGroup(const Arguments& args)
{
    const std::string command = args.empty() ? "" : args[0];
    if (command == "run") return JobsRun(args);
    if (command == "graph") return JobsGraph(args);
    return Usage("jobs run|graph ...");
}

}  // namespace

TOOL_GROUP("jobs", "run chains of jobs on worker pools, check bad graphs", JobsGroup);
// A group of its own next to jobs, so its handler receives the options directly.
TOOL_GROUP("pool", "run blocking tasks on a thread pool: maximum, join and reuse", Pool);

}  // namespace Toolframe
