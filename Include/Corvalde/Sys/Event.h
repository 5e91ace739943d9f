// Auto-reset events on POSIX named semaphores.
//
// An event holds at most one pending signal: Signal sets it, a wait takes
// it. Each event is a named semaphore "com.corvalde.event-%08x" (the number
// is made from the process id and a process-wide count, never from the
// clock), visible as /dev/shm/sem.NAME while the event exists; Destroy, or
// the destructor of an event still open, closes and unlinks it, so nothing
// is left behind.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <cstdint>

namespace Corvalde::Thread {

// The name format of every event made by Create.
inline constexpr const char* kEventNameFormat = "com.corvalde.event-%08x";

class Event {
public:
    // Creates the semaphore (Create).
    Event();
    // Destroys an event that is still open.
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // CreateNamed with kEventNameFormat.
    void Create();
    // Creates a new named semaphore (initial count 0, mode 0600) from format
    // applied to a fresh number; a name that exists already is retried with
    // the next number. An event that is still open is destroyed first. Stops
    // the process with "Cannot create event semaphore: " and the reason when
    // no semaphore can be made: without events no work can be handed
    // between threads. format must hold one %x-style conversion and outlive
    // the event.
    void CreateNamed(const char* format);

    // Sets the event; at most one signal is ever pending.
    void Signal();
    // Takes the event, waiting as long as needed (interruptions resume).
    void Wait();
    // Takes the event within milliseconds: this event when taken, null when
    // the time passed. 0 makes exactly one attempt that does not block.
    Event* WaitTimeout(uint32_t milliseconds);
    // Closes the semaphore and unlinks its name. Does nothing when closed.
    void Destroy();

    bool IsOpen() const { return semaphore != nullptr; }

    sem_t* semaphore = nullptr;
    uint32_t number = 0;
    // The format the name was made from, so that Destroy unlinks that name.
    const char* format = nullptr;
};

// Tests only: replaces sem_open behind CreateNamed (null restores it) and
// returns the previous function.
using SemaphoreOpen = sem_t* (*)(const char* name, int flags, mode_t mode, unsigned int value);
SemaphoreOpen SetSemaphoreOpenForTesting(SemaphoreOpen open);

}  // namespace Corvalde::Thread
