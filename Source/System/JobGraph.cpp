// Job graphs: jobs, their connections and the checks before a graph runs.
#include <algorithm>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Jobs.h"

namespace Corvalde::Jobs {

struct JobGraph::Lists {
    std::vector<RefPtr<Job>, Memory::AllocSTL<RefPtr<Job>>> jobs;
    std::vector<Connection, Memory::AllocSTL<Connection>> connections;
};

// Room for a chain of a few jobs, so that building one does not grow the
// lists job by job.
constexpr std::size_t kReserved = 4;

JobGraph::JobGraph() : lists(new Lists())
{
    lists->jobs.reserve(kReserved);
    lists->connections.reserve(kReserved);
}

JobGraph::~JobGraph()
{
    delete lists;
}

int32_t JobGraph::AddJob(const RefPtr<Job>& job)
{
    if (!job) return -1;
    lists->jobs.push_back(job);
    return static_cast<int32_t>(lists->jobs.size() - 1);
}

RefPtr<Job> JobGraph::GetJob(int32_t index) const
{
    if (index < 0 || index >= GetJobCount()) return {};
    return lists->jobs[static_cast<std::size_t>(index)];
}

int32_t JobGraph::GetJobCount() const
{
    return static_cast<int32_t>(lists->jobs.size());
}

std::size_t JobGraph::GetConnectionCount() const
{
    return lists->connections.size();
}

const JobGraph::Connection* JobGraph::GetConnection(std::size_t index) const
{
    return index < lists->connections.size() ? &lists->connections[index] : nullptr;
}

bool JobGraph::AddConnection(int32_t from, int32_t to, int32_t slot)
{
    const int32_t count = GetJobCount();
    if (from < 0 || from >= count || to < 0 || to >= count) return false;
    Job* target = lists->jobs[static_cast<std::size_t>(to)].Get();
    if (slot < 0 || slot >= target->GetInputCount()) return false;
    for (const Connection& c : lists->connections) {
        if (c.from == from) return false;                  // a job has one successor
        if (c.to == to && c.slot == slot) return false;    // a slot is fed once
    }
    if (target->GetInput(slot) != nullptr) return false;  // set beforehand
    lists->connections.push_back({from, to, slot});
    return true;
}

bool JobGraph::Validate() const
{
    const auto count = static_cast<std::size_t>(GetJobCount());
    // successor[i] and fed[i * 4 + slot] from the connections, once. Small
    // graphs (every chain the installer submits) use the stack, so that a
    // submit costs no allocation here.
    constexpr std::size_t kOnStack = 16;
    int32_t successorOnStack[kOnStack];
    uint8_t fedOnStack[kOnStack * Job::kMaxInputs];
    std::vector<int32_t, Memory::AllocSTL<int32_t>> successorOnHeap;
    std::vector<uint8_t, Memory::AllocSTL<uint8_t>> fedOnHeap;
    int32_t* successor = successorOnStack;
    uint8_t* fed = fedOnStack;
    if (count > kOnStack) {
        successorOnHeap.resize(count);
        fedOnHeap.resize(count * Job::kMaxInputs);
        successor = successorOnHeap.data();
        fed = fedOnHeap.data();
    }
    std::fill_n(successor, count, -1);
    std::fill_n(fed, count * Job::kMaxInputs, uint8_t{0});
    for (const Connection& c : lists->connections) {
        successor[static_cast<std::size_t>(c.from)] = c.to;
        fed[static_cast<std::size_t>(c.to) * Job::kMaxInputs + static_cast<std::size_t>(c.slot)] = 1;
    }

    // A chain longer than the graph has met some job twice.
    for (std::size_t start = 0; start < count; ++start) {
        std::size_t steps = 0;
        for (int32_t i = successor[start]; i >= 0; i = successor[static_cast<std::size_t>(i)]) {
            if (static_cast<std::size_t>(i) == start || ++steps > count) return false;
        }
    }

    for (std::size_t i = 0; i < count; ++i) {
        Job* job = lists->jobs[i].Get();
        for (int32_t slot = 0; slot < job->GetInputCount(); ++slot) {
            const bool filled = job->GetInput(slot) != nullptr;
            if (filled == (fed[i * Job::kMaxInputs + static_cast<std::size_t>(slot)] != 0)) return false;
        }
    }
    return true;
}

void JobGraph::Connect()
{
    for (const Connection& c : lists->connections)
        lists->jobs[static_cast<std::size_t>(c.from)]->SetSuccessor(lists->jobs[static_cast<std::size_t>(c.to)].Get(),
                                                                    c.slot);
}

}  // namespace Corvalde::Jobs
