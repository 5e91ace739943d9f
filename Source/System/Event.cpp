// Auto-reset events on POSIX named semaphores.
//
// 1. Signal is a non-blocking take followed by a post. Two signallers that
//    both took nothing would both post and leave two signals pending, so
//    the pair runs under a lock (one of a few, chosen by the event's
//    number); waiters take no lock.
// 2. A name's number is this process's id (shifted up) plus a process-wide
//    count, so names differ within the process whatever the clock does and
//    between processes that run on one fake clock. CreateNamed retries
//    with the next number only when the name exists (a stale name, or
//    another process's after many events), and at most 1,000 times; any
//    other failure stops the process.
// 3. WaitTimeout waits on the monotonic clock with sem_clockwait, so a
//    change of the wall clock does not stretch or cut the wait.
#include "Corvalde/Sys/Event.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/Format.h"

namespace Corvalde::Thread {
namespace {

constexpr int kCreateAttempts = 1000;
constexpr std::size_t kNameSize = 1024;
constexpr uint32_t kSignalLocks = 16;

std::mutex g_signalLocks[kSignalLocks];

sem_t* SystemOpen(const char* name, int flags, mode_t mode, unsigned int value)
{
    return sem_open(name, flags, mode, value);
}

std::atomic<SemaphoreOpen> g_open{SystemOpen};
std::atomic<uint32_t> g_nameCount{0};

// The process id is read each time: a forked child counts on from its
// parent's count and must not reuse its names.
uint32_t FreshNumber()
{
    return (static_cast<uint32_t>(getpid()) << 12) + g_nameCount.fetch_add(1, std::memory_order_relaxed);
}

[[noreturn]] void CannotCreate(int error)
{
    char message[256];
    String::Format(message, sizeof message, "Cannot create event semaphore: %s\n", std::strerror(error));
    Debug::Halt(message);
}

}  // namespace

SemaphoreOpen SetSemaphoreOpenForTesting(SemaphoreOpen open)
{
    return g_open.exchange(open != nullptr ? open : SystemOpen);
}

Event::Event()
{
    Create();
}

Event::~Event()
{
    Destroy();
}

void Event::Create()
{
    CreateNamed(kEventNameFormat);
}

void Event::CreateNamed(const char* nameFormat)
{
    Destroy();
    if (nameFormat == nullptr) nameFormat = kEventNameFormat;
    const SemaphoreOpen open = g_open.load(std::memory_order_acquire);
    char name[kNameSize];
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const uint32_t candidate = FreshNumber();
        String::Format(name, sizeof name, nameFormat, candidate);
        sem_t* created = open(name, O_CREAT | O_EXCL, 0600, 0);
        if (created != SEM_FAILED && created != nullptr) {
            semaphore = created;
            number = candidate;
            format = nameFormat;
            return;
        }
        if (errno != EEXIST) CannotCreate(errno);
    }
    CannotCreate(EEXIST);
}

void Event::Signal()
{
    if (semaphore == nullptr) return;
    std::lock_guard<std::mutex> lock(g_signalLocks[number % kSignalLocks]);
    sem_trywait(semaphore);
    sem_post(semaphore);
}

void Event::Wait()
{
    if (semaphore == nullptr) return;
    while (sem_wait(semaphore) != 0 && errno == EINTR) {
    }
}

Event* Event::WaitTimeout(uint32_t milliseconds)
{
    if (semaphore == nullptr) return nullptr;
    if (milliseconds == 0) return sem_trywait(semaphore) == 0 ? this : nullptr;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    for (;;) {
        if (sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) == 0) return this;
        if (errno != EINTR) return nullptr;
    }
}

void Event::Destroy()
{
    if (semaphore == nullptr) return;
    sem_close(semaphore);
    semaphore = nullptr;
    char name[kNameSize];
    String::Format(name, sizeof name, format != nullptr ? format : kEventNameFormat, number);
    sem_unlink(name);
}

}  // namespace Corvalde::Thread
