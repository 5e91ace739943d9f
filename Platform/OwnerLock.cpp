/*
 * Maps a name to a hashed file path, locks that file with flock and counts the holds in one table
 * guarded by a mutex. Acquire opens the file on the first hold only, and release closes it on the
 * last, so each successful acquire needs one release. When a test source is installed, both calls
 * go to it and the table is not touched.
 */
#include "OwnerLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Corvalde/Sys/Hash.h"
#include "Platform/SpecialFolders.h"

namespace Corvalde::Platform {

// fd is open exactly while holds is above zero; both change under the table's mutex.
struct OwnerLock {
    int fd = -1;
    unsigned holds = 0;
};

namespace {

std::atomic<const OwnerLockSource*> testSource{nullptr};

// Name -> the process's hold of it. Entries live until the process ends, so
// that a handle stays a valid address; a released one keeps fd -1.
struct Holders {
    std::mutex mutex;
    std::map<std::string, OwnerLock> locks;
};

Holders& TheHolders()
{
    static Holders* holders = new Holders;  // outlives the static destructors
    return *holders;
}

bool LockPath(const char* name, std::string& path)
{
    char folder[4096];
    if (!FindFolder(SpecialFolder::TemporaryItems, true, folder, sizeof folder)) return false;
    uint8_t digest[20];
    Hash::SHA1::Compute(digest, name, std::strlen(name));
    static const char kDigits[] = "0123456789abcdef";
    path = folder;
    path += "/CDE=";
    // Each byte gives two digits, high half first: 0xa7 becomes "a7".
    for (uint8_t b : digest) {
        path.push_back(kDigits[b >> 4]);
        path.push_back(kDigits[b & 15]);
    }
    path += ".lock";
    return true;
}

void Fail(OwnerLockFailure* failure, OwnerLockFailure reason)
{
    if (failure != nullptr) *failure = reason;
}

// Opens and locks the file; -1 with the reason on failure.
int LockFile(const std::string& path, OwnerLockFailure* failure)
{
    // O_NOFOLLOW makes a link at the path fail the open, and the mode applies only if the file is
    // created here.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        Fail(failure, OwnerLockFailure::kRefused);
        return -1;
    }
    struct stat st;
    // The check is made on the open descriptor, so the file examined is the one that gets locked,
    // even if the path changes meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        Fail(failure, OwnerLockFailure::kRefused);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is read before close, which may overwrite it.
        const bool held = errno == EWOULDBLOCK;
        close(fd);
        Fail(failure, held ? OwnerLockFailure::kHeld : OwnerLockFailure::kRefused);
        return -1;
    }
    if ((st.st_mode & 07777) != 0600) fchmod(fd, 0600);
    char pid[32];
    const int length = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
    // Done only after the lock is won, so a losing process never wipes the holder's id.
    if (ftruncate(fd, 0) == 0 && length > 0) {
        // The id is a diagnostic: a short write changes nothing about the lock.
        [[maybe_unused]] ssize_t written = pwrite(fd, pid, static_cast<std::size_t>(length), 0);
    }
    return fd;
}

}  // namespace

OwnerLock* AcquireOwnerLock(const char* name, OwnerLockFailure* failure)
{
    Fail(failure, OwnerLockFailure::kNone);
    if (const OwnerLockSource* source = testSource.load()) return source->acquire(name, failure);
    if (name == nullptr) {
        Fail(failure, OwnerLockFailure::kRefused);
        return nullptr;
    }
    std::string path;
    if (!LockPath(name, path)) {
        Fail(failure, OwnerLockFailure::kRefused);
        return nullptr;
    }
    Holders& holders = TheHolders();
    std::lock_guard<std::mutex> guard(holders.mutex);
    // Map nodes do not move when others are added, so the address handed out stays valid. Further
    // holds must go through this entry: flock treats a second open of the file as a rival, even
    // within one process.
    OwnerLock& lock = holders.locks[path];
    if (lock.holds == 0) {
        lock.fd = LockFile(path, failure);
        // The entry stays with no holds and fd -1, so a later call tries the file afresh.
        if (lock.fd < 0) return nullptr;
    }
    ++lock.holds;
    return &lock;
}

void ReleaseOwnerLock(OwnerLock* lock)
{
    if (const OwnerLockSource* source = testSource.load()) return source->release(lock);
    if (lock == nullptr) return;
    Holders& holders = TheHolders();
    std::lock_guard<std::mutex> guard(holders.mutex);
    // A surplus release stops here; otherwise the unsigned count would wrap.
    if (lock->holds == 0) return;
    if (--lock->holds == 0) {
        // Closing the only descriptor of the file drops the flock.
        close(lock->fd);
        lock->fd = -1;
    }
}

bool GetOwnerLockPath(const char* name, char* out, std::size_t size)
{
    std::string path;
    // Equal length is also refused, as the closing NUL needs a byte of its own.
    if (name == nullptr || !LockPath(name, path) || path.size() >= size) {
        if (size > 0) out[0] = '\0';
        return false;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

void SetOwnerLockForTesting(const OwnerLockSource* source) { testSource.store(source); }

}  // namespace Corvalde::Platform
