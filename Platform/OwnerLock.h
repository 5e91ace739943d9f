// A named lock that two processes cannot both hold: the single owner of a
// download.
//
// Linux form:
// 1. The lock is a file in the private per-user temporary folder
//    (SpecialFolder::TemporaryItems, mode 0700): "CDE=", the 40 lower-case
//    hexadecimal digits of SHA-1(name), ".lock". Hashing keeps long or odd
//    names out of the path.
// 2. It is opened without following a link, created 0600, and must be a
//    regular file of the effective user; then flock(LOCK_EX|LOCK_NB). The
//    holder writes its process id into it, for diagnosis only.
// 3. The kernel drops the lock when its holder dies, so a file left by a
//    dead process is simply locked again.
// 4. Within one process a held name may be acquired again: a process-wide
//    table counts the holders, and the lock is released (the file closed)
//    at the last release. The file stays in place: removing it would race
//    with another process opening it.
// Tests can replace the facility.
#pragma once

#include <cstddef>

namespace Corvalde::Platform {

struct OwnerLock;

enum class OwnerLockFailure {
    kNone,
    kHeld,     // another process holds it
    kRefused,  // no private folder, or the path is not a regular file of ours
};

// The lock for this process, or null (with the reason in failure when given).
OwnerLock* AcquireOwnerLock(const char* name, OwnerLockFailure* failure = nullptr);
// Drops one hold; null is ignored.
void ReleaseOwnerLock(OwnerLock* lock);
// The lock file's path for name into out; false when it does not fit or
// there is no private folder.
bool GetOwnerLockPath(const char* name, char* out, std::size_t size);

struct OwnerLockSource {
    OwnerLock* (*acquire)(const char* name, OwnerLockFailure* failure);
    void (*release)(OwnerLock* lock);
};

// Installs a fake facility for tests; null restores the file lock. The
// source must outlive its installation.
void SetOwnerLockForTesting(const OwnerLockSource* source);

}  // namespace Corvalde::Platform
