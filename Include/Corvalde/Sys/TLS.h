// Thread-local values, created on a thread's first use.
//
// A key is a process-wide Key object (zero-initialised, constinit-able); its
// pthread key is made on first use. A value's destructor runs when its
// thread ends, and for the main thread when module
// "Corvalde::ThreadLocalStorage" shuts down (RunDestructors). At most 16
// keys exist in a process.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace Corvalde::Thread::TLS {

using Creator = void* (*)(void* argument);
using Destructor = void (*)(void* value);

constexpr uint32_t kMaxKeys = 16;

struct Key {
    pthread_key_t key{};
    Destructor destructor{nullptr};
    std::atomic<uint8_t> created{0};
};

// The calling thread's value for the key; on the thread's first call it is
// made by creator(argument) and stored. The key is made on first use with
// destructor (which may be null). Null only when the key cannot be made.
void* GetOrCreate(Key* key, Creator creator, void* argument, Destructor destructor);
// The same with a null creator argument.
inline void* GetOrCreate(Key* key, Creator creator, Destructor destructor)
{
    return GetOrCreate(key, creator, nullptr, destructor);
}

// Runs, for every key made, its destructor on the calling thread's value
// when there is one, and clears the value.
void RunDestructors();

}  // namespace Corvalde::Thread::TLS
