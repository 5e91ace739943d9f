// Jobs and job data that count themselves, for the job and controller tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <vector>

#include "Corvalde/Sys/Jobs.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/ThreadPool.h"

namespace TestJobs {

using Corvalde::Jobs::Job;
using Corvalde::Jobs::JobData;
using Corvalde::Jobs::MakeType;
using Corvalde::Jobs::RefPtr;

inline std::atomic<int> g_dataAlive{0};
inline std::atomic<int> g_jobsAlive{0};

class Value : public JobData {
public:
    explicit Value(int64_t v) : value(v) { ++g_dataAlive; }
    ~Value() override { --g_dataAlive; }
    int64_t value;
};

// Shared by the jobs of one test: the order of executions and the threads.
struct Log {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<const void*> pools;  // the thread pool each job ran on (null inline)
    std::atomic<int> executing{0};
    std::atomic<int> mostExecuting{0};
    // Jobs with a gate count here when they start, then wait for a release.
    std::counting_semaphore<64> entered{0};
    std::counting_semaphore<64> gate{0};
};

class TestJob : public Job {
public:
    // Output: the sum of the input values plus the id. fail makes Execute
    // return false without an output.
    TestJob(Log& log, int id, uint32_t type, int32_t inputs, bool fail = false, bool gated = false)
        : Job(inputs), log(log), id(id), type(type), fail(fail), gated(gated)
    {
        ++g_jobsAlive;
    }
    ~TestJob() override { --g_jobsAlive; }

    bool Execute() override
    {
        ++executions;
        const int now = ++log.executing;
        int most = log.mostExecuting.load();
        while (now > most && !log.mostExecuting.compare_exchange_weak(most, now)) {
        }
        Corvalde::Thread::ThreadRecord* current = Corvalde::Thread::GetCurrent();
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.order.push_back(id);
            log.pools.push_back(current != nullptr && current->poolWorker != nullptr
                                    ? static_cast<const void*>(current->poolWorker->pool)
                                    : nullptr);
        }
        if (gated) {
            log.entered.release();
            log.gate.acquire();
        }
        if (onExecute) onExecute(*this);
        --log.executing;
        if (fail) return false;
        int64_t sum = id;
        for (int32_t slot = 0; slot < inputCount; ++slot)
            if (auto* v = dynamic_cast<Value*>(GetInput(slot))) sum += v->value;
        SetOutput(new Value(sum));
        return true;
    }
    uint32_t GetType() override { return type; }

    Log& log;
    int id;
    uint32_t type;
    bool fail;
    bool gated;
    std::atomic<int> executions{0};
    void (*onExecute)(TestJob&) = nullptr;
    void* context = nullptr;
};

}  // namespace TestJobs
