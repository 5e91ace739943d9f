// Thread-local values on pthread keys.
//
// 1. A key is made once: its created flag is checked without a lock, then
//    again under the key-list mutex before pthread_key_create.
// 2. The key list holds at most 16 keys; one more stops the process.
// 3. pthread runs a value's destructor when its thread ends; the main
//    thread's values are destroyed by RunDestructors at module shutdown.
#include "Corvalde/Sys/TLS.h"

#include <mutex>

#include "Corvalde/Sys/Debug.h"
#include "ThreadInternal.h"

namespace Corvalde::Thread {
namespace {

TLS::Key* g_keys[TLS::kMaxKeys];
uint32_t g_keyCount = 0;

}  // namespace

namespace Internal {

bool EnsureKey(TLS::Key* key, TLS::Destructor destructor)
{
    if (key->created.load(std::memory_order_acquire) != 0) return true;
    std::lock_guard<Mutex> lock(KeyListMutex());
    if (key->created.load(std::memory_order_relaxed) != 0) return true;
    if (g_keyCount >= TLS::kMaxKeys) Debug::Halt("Thread-local key list is full (16 keys)\n");
    if (pthread_key_create(&key->key, destructor) != 0) return false;
    key->destructor = destructor;
    g_keys[g_keyCount++] = key;
    key->created.store(1, std::memory_order_release);
    return true;
}

}  // namespace Internal

namespace TLS {

void* GetOrCreate(Key* key, Creator creator, void* argument, Destructor destructor)
{
    if (key == nullptr) return nullptr;
    if (key->created.load(std::memory_order_acquire) != 0) {
        if (void* value = pthread_getspecific(key->key)) return value;
    } else {
        StartThreadSystem();
        if (!Internal::EnsureKey(key, destructor)) return nullptr;
    }
    if (creator == nullptr) return nullptr;
    void* value = creator(argument);
    pthread_setspecific(key->key, value);
    return value;
}

void RunDestructors()
{
    StartThreadSystem();
    Key* keys[kMaxKeys];
    uint32_t count;
    {
        std::lock_guard<Mutex> lock(Internal::KeyListMutex());
        count = g_keyCount;
        for (uint32_t i = 0; i < count; ++i) keys[i] = g_keys[i];
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (keys[i]->destructor == nullptr) continue;
        void* value = pthread_getspecific(keys[i]->key);
        if (value == nullptr) continue;
        // Cleared first, so that a later use makes a fresh value instead
        // of reaching a destroyed one.
        pthread_setspecific(keys[i]->key, nullptr);
        keys[i]->destructor(value);
    }
}

}  // namespace TLS
}  // namespace Corvalde::Thread
