// A file-stack layer for tests that makes chosen operations fail.
//
// Install() pushes it on the process-wide stack once; the stack never pops
// layers, so it stays for the rest of the process. While disarmed, and for
// operations that do not match, it passes every block down unchanged.
//
// An injected failure sets the calling thread's last file error, pushes
// "FaultLayer - injected" (module 1) and returns false without calling
// down, so the layers beneath see nothing and nothing is created. Use it
// instead of file permissions: CI runs as root, which bypasses them.
//
// Each rule may carry a path filter: it matches a substring of the block's
// path (or destination), or of the name of the handle's record.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/FileStack.h"

namespace Corvalde::Test {

class FaultLayer {
public:
    static void Install();
    // The layer's template, for tests that push it on a private stack. The
    // rules and counts are the same for every copy.
    static const File::StackLayer& Template();

    // Fails the n-th operation of code, counted from arming (1-based,
    // across all threads).
    static void FailNth(uint32_t code, uint32_t n, uint32_t error = 8, const char* pathFilter = nullptr);
    // Fails the n-th and every later one (a full disk, say).
    static void FailFrom(uint32_t code, uint32_t n, uint32_t error = 8, const char* pathFilter = nullptr);
    // Fails the n-th operation of code and, from then on, every operation of
    // code that names the same path and destination: one call and all its
    // retries, while other calls go through.
    static void FailCall(uint32_t code, uint32_t n, uint32_t error = 8, const char* pathFilter = nullptr);
    // Arms a rule that never fails, so that Count counts only the matching
    // operations.
    static void Watch(uint32_t code, const char* pathFilter = nullptr);
    // Narrows the rule armed last for code to blocks whose mode, masked,
    // equals value; for Open (76), mask kOpenExisting and value 0 select
    // the opens that may create a file. Arming the code again clears it.
    static void MatchMode(uint32_t code, uint32_t mask, uint32_t value);

    // For Read, ReadAt, Write and WriteAt (80, 84, 112, 116): the n-th one
    // moves only its first `bytes` and then fails, its count set as a real
    // layer sets it. A read with error 7 ends the way a real read at the
    // end of the file does: true, a short count and last error 7.
    static void ShortTransfer(uint32_t code, uint32_t n, uint32_t bytes, uint32_t error = 8,
                              const char* pathFilter = nullptr);

    // For Read and ReadAt (80, 84): the n-th one succeeds as it would, and
    // then the first byte it moved is inverted, as a disk that returns
    // other bytes than were written.
    static void CorruptRead(uint32_t code, uint32_t n, const char* pathFilter = nullptr);

    // Operations of code seen (and matching the rule's filter) since it was
    // armed or reset.
    static uint32_t Count(uint32_t code);
    // Disarms every rule and clears the counts.
    static void Reset();
};

// Resets the fault layer when it leaves scope.
class FaultScope {
public:
    FaultScope() { FaultLayer::Install(); }
    ~FaultScope() { FaultLayer::Reset(); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

}  // namespace Corvalde::Test
