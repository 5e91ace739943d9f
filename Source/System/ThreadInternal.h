// Shared between the thread records and thread-local storage.
#pragma once

#include "Corvalde/Sys/TLS.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Thread::Internal {

// Guards the key list; valid once the thread system has started.
Mutex& KeyListMutex();

// Makes the key's pthread key and appends it to the key list unless it
// exists. The thread system must have started. False when pthread refuses.
bool EnsureKey(TLS::Key* key, TLS::Destructor destructor);

}  // namespace Corvalde::Thread::Internal
