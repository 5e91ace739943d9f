// coretool thread spawn|events|race|wait-timeout
#include <cstdio>
#include <cstring>
#include <vector>

#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Time.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Thread = Corvalde::Thread;

// Puts threads and events through small checks and turns what it sees into an exit status.
// ThreadGroup picks the check, which reads its numbers through CountArgument. Spawn looks at joins
// and results, Events at a hand-off between two threads, Race at many signals on one event, and
// WaitTimeout at an event nobody sets. A thread record is joined before its result is read and
// released after its last use.
constexpr int kRaceRounds = 20;
// Milliseconds, as WaitTimeout takes them. It bounds each hand-off, so a lost signal shows as a
// time-out and not as a hang.
constexpr uint32_t kHandOffTimeout = 10000;

// The index travels in the pointer value itself, so nothing has to be allocated or kept alive for
// the thread. Spawn's limit of 100000 keeps it within the 32-bit result.
uint32_t ReturnIndex(void* parameter)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter));
}

// The position is tested first, so a missing argument is never indexed. The limit is inclusive and
// 0 is accepted; a caller that needs at least one must test for it, as Race does.
bool CountArgument(const Arguments& args, std::size_t at, uint64_t limit, uint64_t& out)
{
    return at < args.size() && ParseUnsigned(args[at], out) && out <= limit;
}

int Spawn(const Arguments& args)
{
    uint64_t count = 0;
    if (!CountArgument(args, 1, 100000, count)) return Usage("thread spawn N");
    std::vector<Thread::ThreadRecord*> records;
    for (uint64_t i = 0; i < count; ++i) {
        Thread::ThreadRecord* record = nullptr;
        // Stops at the first failure, but the threads already started are still joined below; the
        // shorter list then makes the command fail.
        if (!Thread::Create(ReturnIndex, reinterpret_cast<void*>(static_cast<uintptr_t>(i)), &record,
                            "coretool spawn", 0, 0))
            break;
        records.push_back(record);
    }
    std::size_t joined = 0;
    std::size_t results = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (Thread::Join(records[i])) ++joined;
        if (records[i]->result == i) ++results;
        Thread::Release(records[i]);
    }
    std::printf("started=%zu joined=%zu results=%zu\n", records.size(), joined, results);
    return records.size() == count && joined == count && results == count ? kOk : kFailed;
}

// The partner's half of a round trip: take the event, then set it again.
uint32_t Answer(void* parameter)
{
    auto* event = static_cast<Thread::Event*>(parameter);
    // On a time-out the event is left unset, and the 0 tells Events that no answer is coming.
    if (event->WaitTimeout(kHandOffTimeout) == nullptr) return 0;
    event->Signal();
    return 1;
}

int Events(const Arguments& args)
{
    uint64_t count = 0;
    if (!CountArgument(args, 1, 1000000, count)) return Usage("thread events N");
    uint64_t created = 0, waited = 0, timeouts = 0;
    for (uint64_t i = 0; i < count; ++i) {
        Thread::Event event;
        ++created;
        // A round trip: this thread sets the event, the partner takes it and
        // sets it again, this thread takes the answer.
        Thread::ThreadRecord* partner = nullptr;
        if (!Thread::Create(Answer, &event, &partner, "coretool partner", 0, 0)) return kFailed;
        event.Signal();
        // The join must come before this thread's own wait. Both sides use the same event, so
        // waiting earlier could take back the signal just sent and leave the partner with nothing.
        Thread::Join(partner);
        const bool answered = partner->result == 1;
        Thread::Release(partner);
        if (answered && event.WaitTimeout(kHandOffTimeout) != nullptr)
            ++waited;
        else
            ++timeouts;
        event.Destroy();
    }
    std::printf("created=%llu waited=%llu timeouts=%llu\n", static_cast<unsigned long long>(created),
                static_cast<unsigned long long>(waited), static_cast<unsigned long long>(timeouts));
    return timeouts == 0 ? kOk : kFailed;
}

// One task is shared by the threads of a round. They only read it, and it must outlive them
// because it sits on Race's stack.
struct RaceTask {
    Thread::Event* event;
    uint64_t signals;
};

uint32_t SignalMany(void* parameter)
{
    auto* task = static_cast<RaceTask*>(parameter);
    for (uint64_t i = 0; i < task->signals; ++i) task->event->Signal();
    return 0;
}

int Race(const Arguments& args)
{
    uint64_t threads = 0, signals = 0;
    if (!CountArgument(args, 1, 256, threads) || threads == 0 || !CountArgument(args, 2, 100000000, signals))
        return Usage("thread race THREADS SIGNALS");
    bool allGood = true;
    for (int round = 1; round <= kRaceRounds; ++round) {
        Thread::Event event;
        RaceTask task{&event, signals};
        std::vector<Thread::ThreadRecord*> records;
        for (uint64_t i = 0; i < threads; ++i) {
            Thread::ThreadRecord* record = nullptr;
            if (!Thread::Create(SignalMany, &task, &record, "coretool race", 0, 0)) return kFailed;
            records.push_back(record);
        }
        for (Thread::ThreadRecord* record : records) {
            Thread::Join(record);
            Thread::Release(record);
        }
        // All signallers have been joined, so the event must already be set and a wait of 0 is
        // enough. With no signals there is nothing to take and this half passes.
        const bool first = signals == 0 || event.WaitTimeout(0) != nullptr;
        // Signals must not add up: 4 threads with 1000 signals each still leave one to take, so
        // this wait has to time out.
        const bool second = event.WaitTimeout(50) != nullptr;
        std::printf("round=%d first=%s second=%s\n", round, first ? "immediate" : "none",
                    second ? "pending" : "timeout");
        if (!first || second) allGood = false;
    }
    return allGood ? kOk : kFailed;
}

int WaitTimeout(const Arguments& args)
{
    uint64_t milliseconds = 0;
    // The limit is the largest 32-bit value, so the cast for WaitTimeout loses nothing.
    if (!CountArgument(args, 1, 0xffffffffu, milliseconds)) return Usage("thread wait-timeout MS");
    Thread::Event event;
    const uint32_t start = Corvalde::Time::GetMilliseconds();
    const bool taken = event.WaitTimeout(static_cast<uint32_t>(milliseconds)) != nullptr;
    // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 gives 32.
    const uint32_t elapsed = Corvalde::Time::GetMilliseconds() - start;
    std::printf("result=%s\nwaited-enough=%d\n", taken ? "taken" : "timeout", elapsed >= milliseconds ? 1 : 0);
    return !taken && elapsed >= milliseconds ? kOk : kFailed;
}

int ThreadGroup(const Arguments& args)
{
    const std::string command = args.empty() ? "" : args[0];
    if (command == "spawn") return Spawn(args);
    if (command == "events") return Events(args);
    if (command == "race") return Race(args);
    if (command == "wait-timeout") return WaitTimeout(args);
    return Usage("thread spawn N | events N | race THREADS SIGNALS | wait-timeout MS");
}

TOOL_GROUP("thread", "threads and events: spawn, events, race, wait-timeout", ThreadGroup);

}  // namespace
}  // namespace Toolframe
