// The letter-case variant search of the POSIX layer, with a per-process
// cache of folder listings. Without it every path that does not exist yet
// (a new file, a temporary name, a sidecar check) lists its whole folder,
// and filling a folder of N files costs N listings of up to N entries.
//
// 1. Answers are those of a fresh listing: the entry equal to the name
//    ignoring ASCII case, of the same length, the smallest in byte order.
// 2. A folder is cached by device and inode, never by path. Each answer
//    stats the path first, then drains the inotify queue, then looks the
//    inode up. A folder's IN_DELETE_SELF is queued before its inode number
//    can be reused, so a path that now names another folder (a renamed
//    parent, a new folder in the old one's place, another working
//    directory) never gets the old folder's names. A folder whose owner or
//    mode changed is read again, since a listing may now fail.
// 3. The watch is added before the folder is read, on the very inode being
//    read (through /proc/self/fd). Events are queued inside the system call
//    that makes the change, so every change that completed before an answer
//    reaches it, whichever process or call made it.
// 4. A name that moved out may still exist (an exchange reports both names
//    as moved out and in), so it stays as uncertain and is checked with
//    fstatat when a lookup needs it.
// 5. Only local file systems whose every change reaches inotify are cached:
//    tmpfs, ramfs, ext2/3/4, xfs, btrfs, f2fs. NFS, CIFS and FUSE (changes
//    made elsewhere are never reported) and overlayfs (whose inode numbers
//    need not be unique across layers) are listed each time, as is every
//    folder while inotify is unavailable or at its limits.
// 6. Bounded: 64 folders and 1 Mi names, the least recently used dropped
//    first with its watch. A queue overflow drops every folder. Folders
//    are cached however small: an answer from the cache costs one read of
//    the event queue, a fifth of listing even an empty folder, and caching
//    costs about two listings, so it pays from a folder's second question.
// 7. One mutex guards it all. A child made by fork shares the parent's
//    inotify instance, so it closes its copy without touching the watches
//    and starts its own.
// 8. Answer batches (one thread, nestable) trade the per-answer stat and
//    queue read for a snapshot: the queue is read at the batch's first
//    lookup, each folder's path is stat'ed once, and the POSIX layer's own
//    changes on that thread are applied to the listings as it makes them
//    (their events, read later, change nothing more). A batch reads the
//    queue again after every thousand such changes, so that it cannot
//    overflow with them.
#include "FolderCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::File::Posix {

namespace {

constexpr std::size_t kMaxFolders = 64;
constexpr std::size_t kMaxNames = std::size_t{1} << 20;
// Uncertain names of a folder are all checked at once when they reach this
// many and a third of its names, so that churn cannot grow a folder.
constexpr std::size_t kSweepUncertain = 64;
// Not IN_DONT_FOLLOW: the watch is added through /proc/self/fd, a link.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
// Own changes a batch applies before it reads the event queue again; well
// below the queue's usual limit of 16384 events.
constexpr uint32_t kBatchDrainEvery = 1024;

inline unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool EqualFolded(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

struct Name {
    std::string text;
    mutable bool uncertain;
};

std::string_view View(std::string_view s) { return s; }
std::string_view View(const Name& n) { return n.text; }

// Not noexcept, so that the sets keep each name's hash: a lookup then
// compares hashes, not folded names, along its bucket.
struct FoldHash {
    using is_transparent = void;
    template <typename T>
    std::size_t operator()(const T& value) const
    {
        uint64_t h = 14695981039346656037ull;
        for (char c : View(value)) h = (h ^ Fold(static_cast<unsigned char>(c))) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};

struct FoldEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept
    {
        return EqualFolded(View(a), View(b));
    }
};

using NameSet = std::unordered_multiset<Name, FoldHash, FoldEqual>;

struct InodeKey {
    dev_t device;
    ino_t inode;
    bool operator==(const InodeKey&) const = default;
};

struct InodeHash {
    std::size_t operator()(const InodeKey& k) const noexcept
    {
        return std::hash<uint64_t>()(static_cast<uint64_t>(k.inode) * 31 + static_cast<uint64_t>(k.device));
    }
};

struct Folder {
    InodeKey key;
    mode_t mode;
    uid_t owner;
    gid_t group;
    int watch;
    uint64_t lastUse;
    std::size_t uncertain;
    // Names that start with "._": without any, no file here has a sidecar.
    std::size_t sidecars;
    NameSet names;
};

bool IsSidecarName(std::string_view name) { return name.size() > 2 && name[0] == '.' && name[1] == '_'; }

bool IsDot(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// A batch's folders: the path as asked, and the folder it named at the
// batch's first lookup (cached false: its file system is listed each time).
struct Memo {
    InodeKey key;
    bool cached;
};

struct Batch {
    int depth = 0;
    bool mustDrain = false;
    uint32_t changes = 0;
    std::unordered_map<std::string, Memo> folders;
    // The folder asked last, which is nearly always the next one asked.
    std::string last;
    Memo* lastMemo = nullptr;

    Memo* Find(std::string_view path)
    {
        if (lastMemo != nullptr && path == last) return lastMemo;
        const auto found = folders.find(std::string(path));
        if (found == folders.end()) return nullptr;
        last.assign(path);
        lastMemo = &found->second;
        return lastMemo;
    }
    void Put(std::string_view path, const Memo& memo)
    {
        Memo& kept = folders[std::string(path)];
        kept = memo;
        last.assign(path);
        lastMemo = &kept;
    }
    void Erase(std::string_view path)
    {
        folders.erase(std::string(path));
        lastMemo = nullptr;
    }
    void Clear()
    {
        folders.clear();
        lastMemo = nullptr;
    }
    // Every folder below path (a removed or renamed folder) is asked again.
    void ForgetBelow(std::string_view path)
    {
        for (auto it = folders.begin(); it != folders.end();) {
            const std::string& folder = it->first;
            const bool below = folder.size() > path.size() && folder.compare(0, path.size(), path) == 0 &&
                               folder[path.size()] == '/';
            if (below) lastMemo = nullptr;
            it = below ? folders.erase(it) : std::next(it);
        }
    }
};

thread_local Batch batch;

// "DIR/NAME" into "DIR/" and "NAME"; false when there is no name.
bool SplitLast(const char* path, std::string_view& folder, std::string_view& name)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0' || IsDot(slash + 1)) return false;
    folder = std::string_view(path, static_cast<std::size_t>(slash + 1 - path));
    name = slash + 1;
    return true;
}

bool BuiltInFilter(int64_t type)
{
    switch (static_cast<uint32_t>(type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// Keeps the smallest matching name seen.
struct Best {
    std::string_view query;
    char* out;
    bool found = false;
    void Offer(std::string_view name)
    {
        if (!EqualFolded(name, query)) return;
        if (found && name.compare(out) >= 0) return;
        std::memcpy(out, name.data(), name.size());
        out[name.size()] = '\0';
        found = true;
    }
};

class Cache {
public:
    Cache() { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); }

    bool Find(const char* path, const struct stat* known, std::string_view name, char* out);
    Listed Lookup(Batch& b, const char* path, std::string_view name, char* out);
    void ApplyOwn(Batch& b, const char* path, bool added);
    void Reset();

    FolderCacheCounters Counters() const
    {
        FolderCacheCounters c = counters_;
        c.folders = static_cast<uint32_t>(byInode_.size());
        return c;
    }

    Thread::Mutex mutex;
    FileSystemFilter filter = BuiltInFilter;

private:
    static void BeforeFork();
    static void AfterForkInParent();
    static void AfterForkInChild();

    bool Ready();
    void Drain();
    void Apply(const inotify_event& event);
    void Drop(Folder& folder, bool removeWatch);
    void DropAll(bool removeWatches);
    void EvictLeastRecent();
    void SetName(Folder& folder, std::string_view name, bool uncertain);
    void RemoveName(Folder& folder, std::string_view name);
    bool Settle(Folder& folder, int directory, bool all, std::string_view name);
    // The cached folder of this stat, if any and still readable as listed.
    Folder* Known(const struct stat& st);
    // 1 found, 0 not found, -1 when the folder's path no longer names it.
    int AnswerFrom(Folder& folder, const char* path, std::string_view name, char* out, bool* exact = nullptr);
    bool ListAndAnswer(const char* path, std::string_view name, char* out);
    void Trim(const Folder* keep);

    int inotify_ = -1;
    bool unavailable_ = false;
    bool forked_ = false;
    uint64_t clock_ = 0;
    std::size_t names_ = 0;
    std::unordered_map<InodeKey, Folder, InodeHash> byInode_;
    std::unordered_map<int, Folder*> byWatch_;
    FolderCacheCounters counters_{};
    alignas(inotify_event) char events_[64 * 1024];
};

Cache& TheCache()
{
    // Never destroyed: the file layer may run while the process exits.
    static Cache* cache = new Cache;
    return *cache;
}

void Cache::BeforeFork() { TheCache().mutex.Lock(); }

void Cache::AfterForkInParent() { TheCache().mutex.Unlock(); }

void Cache::AfterForkInChild()
{
    Cache& cache = TheCache();
    // The child's thread is not the owner the parent's thread was.
    cache.mutex.Init();
    cache.forked_ = true;
}

bool Cache::Ready()
{
    if (unavailable_) return false;
    if (inotify_ >= 0) return true;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    unavailable_ = inotify_ < 0;
    return !unavailable_;
}

void Cache::Reset()
{
    DropAll(!forked_);
    if (inotify_ >= 0) close(inotify_);
    inotify_ = -1;
    unavailable_ = false;
    forked_ = false;
}

void Cache::Drop(Folder& folder, bool removeWatch)
{
    if (removeWatch) inotify_rm_watch(inotify_, folder.watch);
    names_ -= folder.names.size();
    byWatch_.erase(folder.watch);
    byInode_.erase(folder.key);
}

void Cache::DropAll(bool removeWatches)
{
    if (removeWatches)
        for (auto& [key, folder] : byInode_) inotify_rm_watch(inotify_, folder.watch);
    byInode_.clear();
    byWatch_.clear();
    names_ = 0;
}

void Cache::EvictLeastRecent()
{
    Folder* oldest = nullptr;
    for (auto& [key, folder] : byInode_)
        if (oldest == nullptr || folder.lastUse < oldest->lastUse) oldest = &folder;
    if (oldest != nullptr) Drop(*oldest, true);
}

void Cache::Trim(const Folder* keep)
{
    while (names_ > kMaxNames && !byInode_.empty()) {
        Folder* oldest = nullptr;
        for (auto& [key, folder] : byInode_)
            if (&folder != keep && (oldest == nullptr || folder.lastUse < oldest->lastUse)) oldest = &folder;
        if (oldest == nullptr) oldest = &byInode_.begin()->second;
        Drop(*oldest, true);
    }
}

void Cache::SetName(Folder& folder, std::string_view name, bool uncertain)
{
    auto [first, last] = folder.names.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (it->text != name) continue;
        if (it->uncertain != uncertain) {
            it->uncertain = uncertain;
            if (uncertain)
                ++folder.uncertain;
            else
                --folder.uncertain;
        }
        return;
    }
    folder.names.insert(Name{std::string(name), uncertain});
    if (IsSidecarName(name)) ++folder.sidecars;
    ++names_;
    if (uncertain) ++folder.uncertain;
}

void Cache::Apply(const inotify_event& event)
{
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        ++counters_.overflows;
        DropAll(true);
        return;
    }
    auto found = byWatch_.find(event.wd);
    if (found == byWatch_.end()) return;  // a folder dropped already
    Folder& folder = *found->second;
    if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        Drop(folder, (event.mask & IN_IGNORED) == 0);
        return;
    }
    if (event.len == 0) return;
    const std::string_view name(event.name);
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        SetName(folder, name, false);
    } else if ((event.mask & IN_MOVED_FROM) != 0) {
        // A name not listed cannot still be there unless a later event
        // brings it in (an exchange moves both names back in).
        auto [first, last] = folder.names.equal_range(name);
        for (auto it = first; it != last; ++it)
            if (it->text == name) {
                SetName(folder, name, true);
                break;
            }
    } else if ((event.mask & IN_DELETE) != 0) {
        RemoveName(folder, name);
    }
}

void Cache::RemoveName(Folder& folder, std::string_view name)
{
    auto [first, last] = folder.names.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (it->text != name) continue;
        if (it->uncertain) --folder.uncertain;
        if (IsSidecarName(it->text)) --folder.sidecars;
        folder.names.erase(it);
        --names_;
        break;
    }
}

void Cache::Drain()
{
    if (inotify_ < 0) return;
    for (;;) {
        const ssize_t got = read(inotify_, events_, sizeof events_);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Nothing queued; any other failure leaves the queue unknown.
            if (errno != EAGAIN) DropAll(true);
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events_ + at);
            Apply(*event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        // Room for one more event left over means the queue was empty.
        if (static_cast<std::size_t>(got) + kLargestEvent <= sizeof events_) return;
    }
}

bool Cache::Settle(Folder& folder, int directory, bool all, std::string_view name)
{
    NameSet::iterator it, last;
    if (all) {
        it = folder.names.begin();
        last = folder.names.end();
    } else {
        std::tie(it, last) = folder.names.equal_range(name);
    }
    while (it != last) {
        if (!it->uncertain) {
            ++it;
            continue;
        }
        struct stat st;
        if (fstatat(directory, it->text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            it->uncertain = false;
            --folder.uncertain;
            ++it;
        } else if (errno == ENOENT) {
            --folder.uncertain;
            --names_;
            if (IsSidecarName(it->text)) --folder.sidecars;
            it = folder.names.erase(it);
        } else {
            return false;
        }
    }
    return true;
}

Folder* Cache::Known(const struct stat& st)
{
    auto found = byInode_.find(InodeKey{st.st_dev, st.st_ino});
    if (found == byInode_.end()) return nullptr;
    Folder& folder = found->second;
    if (folder.mode == st.st_mode && folder.owner == st.st_uid && folder.group == st.st_gid) return &folder;
    Drop(folder, true);
    return nullptr;
}

int Cache::AnswerFrom(Folder& folder, const char* path, std::string_view name, char* out, bool* exact)
{
    folder.lastUse = ++clock_;
    const bool sweep = folder.uncertain >= kSweepUncertain && folder.uncertain * 3 >= folder.names.size();
    bool check = sweep;
    auto [first, last] = folder.names.equal_range(name);
    for (auto it = first; !check && it != last; ++it) check = it->uncertain;
    if (check) {
        const int directory = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        bool ok = directory >= 0 && fstat(directory, &st) == 0 && InodeKey{st.st_dev, st.st_ino} == folder.key;
        ok = ok && Settle(folder, directory, sweep, name);
        if (directory >= 0) close(directory);
        if (!ok) return -1;
        std::tie(first, last) = folder.names.equal_range(name);
    }
    Best best{name, out};
    for (auto it = first; it != last; ++it) {
        best.Offer(it->text);
        if (exact != nullptr && it->text == name) *exact = true;
    }
    return best.found ? 1 : 0;
}

bool Cache::ListAndAnswer(const char* path, std::string_view name, char* out)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    struct statfs fs;
    bool cache = fstat(fd, &st) == 0 && fstatfs(fd, &fs) == 0 && filter(static_cast<int64_t>(fs.f_type)) && Ready();
    const InodeKey key{st.st_dev, st.st_ino};
    if (cache) {
        // The path may name a cached folder by now.
        Drain();
        if (Folder* known = Known(st)) {
            const int answer = AnswerFrom(*known, path, name, out);
            if (answer >= 0) {
                close(fd);
                ++counters_.cachedAnswers;
                return answer == 1;
            }
            cache = false;
        }
    }
    int watch = -1;
    if (cache) {
        if (byInode_.size() >= kMaxFolders) EvictLeastRecent();
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        watch = inotify_add_watch(inotify_, link, kWatchMask);
        // Without /proc the watch cannot be tied to the inode being read.
        if (watch < 0 && errno == ENOENT) unavailable_ = true;
        if (watch >= 0 && byWatch_.count(watch) != 0) {
            // Only a folder of this inode has this watch; never share it.
            Drop(*byWatch_[watch], false);
            inotify_rm_watch(inotify_, watch);
            watch = -1;
        }
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        if (watch >= 0) inotify_rm_watch(inotify_, watch);
        return false;
    }
    ++counters_.listings;
    Best best{name, out};
    NameSet names;
    std::size_t count = 0;
    std::size_t sidecars = 0;
    while (dirent* entry = readdir(dir)) {
        if (IsDot(entry->d_name)) continue;
        const std::string_view text(entry->d_name);
        best.Offer(text);
        ++count;
        if (watch >= 0 && count <= kMaxNames) {
            names.insert(Name{std::string(text), false});
            if (IsSidecarName(text)) ++sidecars;
        }
    }
    closedir(dir);
    if (watch < 0) return best.found;
    if (count > kMaxNames) {
        inotify_rm_watch(inotify_, watch);
        return best.found;
    }
    Folder& folder = byInode_[key];
    folder.key = key;
    folder.mode = st.st_mode;
    folder.owner = st.st_uid;
    folder.group = st.st_gid;
    folder.watch = watch;
    folder.lastUse = ++clock_;
    folder.uncertain = 0;
    folder.sidecars = sidecars;
    folder.names = std::move(names);
    names_ += folder.names.size();
    byWatch_[watch] = &folder;
    // Changes made while the folder was read.
    Drain();
    auto kept = byInode_.find(key);
    if (kept != byInode_.end()) {
        Trim(&kept->second);
        kept = byInode_.find(key);
        if (kept != byInode_.end()) {
            const int answer = AnswerFrom(kept->second, path, name, out);
            if (answer >= 0) return answer == 1;
        }
    }
    return best.found;
}

bool Cache::Find(const char* path, const struct stat* known, std::string_view name, char* out)
{
    if (forked_) Reset();
    struct stat st;
    // Stat before the drain: see the opening comment.
    if (!byInode_.empty() && (known != nullptr || stat(path, &st) == 0)) {
        if (known == nullptr) known = &st;
        Drain();
        if (Folder* folder = Known(*known)) {
            const int answer = AnswerFrom(*folder, path, name, out);
            if (answer >= 0) {
                ++counters_.cachedAnswers;
                return answer == 1;
            }
        }
    }
    return ListAndAnswer(path, name, out);
}

Listed Cache::Lookup(Batch& b, const char* path, std::string_view name, char* out)
{
    if (forked_) {
        Reset();
        b.Clear();
    }
    Folder* folder = nullptr;
    if (const Memo* memo = b.Find(path)) {
        if (!memo->cached) return Listed::kUnknown;
        if (b.mustDrain) {
            Drain();
            b.mustDrain = false;
            b.changes = 0;
        }
        auto found = byInode_.find(memo->key);
        if (found != byInode_.end())
            folder = &found->second;
        else
            b.Erase(path);
    }
    if (folder == nullptr) {
        // Stat before the drain, as an unbatched answer does.
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return Listed::kUnknown;
        Drain();
        b.mustDrain = false;
        b.changes = 0;
        folder = Known(st);
        const InodeKey key{st.st_dev, st.st_ino};
        if (folder == nullptr) {
            // Lists the folder, and caches it where it can.
            ListAndAnswer(path, name, out);
            auto found = byInode_.find(key);
            folder = found != byInode_.end() ? &found->second : nullptr;
        } else {
            ++counters_.cachedAnswers;
        }
        b.Put(path, Memo{key, folder != nullptr});
        if (folder == nullptr) return Listed::kUnknown;
    } else {
        ++counters_.cachedAnswers;
    }
    // Most folders hold no sidecar at all.
    if (IsSidecarName(name) && folder->sidecars == 0) return Listed::kAbsent;
    bool exact = false;
    const int answer = AnswerFrom(*folder, path, name, out, &exact);
    if (answer < 0) {
        b.Erase(path);
        return Listed::kUnknown;
    }
    if (answer == 0) return Listed::kAbsent;
    return exact ? Listed::kExact : Listed::kVariant;
}

void Cache::ApplyOwn(Batch& b, const char* path, bool added)
{
    std::string_view folderPath;
    std::string_view name;
    if (!added) b.ForgetBelow(path);
    Folder* folder = nullptr;
    if (SplitLast(path, folderPath, name)) {
        const Memo* memo = b.Find(folderPath);
        if (memo != nullptr && memo->cached) {
            auto found = byInode_.find(memo->key);
            if (found != byInode_.end()) folder = &found->second;
        }
    }
    // Under another spelling the change may touch a folder the batch
    // holds: the queue tells.
    if (folder == nullptr) {
        b.mustDrain = true;
        return;
    }
    if (added)
        SetName(*folder, name, false);
    else
        RemoveName(*folder, name);
    if (++b.changes >= kBatchDrainEvery) b.mustDrain = true;
}

}  // namespace

void BeginBatch()
{
    if (batch.depth++ == 0) {
        batch.mustDrain = true;
        batch.changes = 0;
        batch.Clear();
    }
}

void EndBatch()
{
    if (batch.depth > 0 && --batch.depth == 0) batch.Clear();
}

Listed LookupInBatch(const char* folder, const char* name, char* out)
{
    if (batch.depth == 0) return Listed::kUnknown;
    const int saved = errno;
    Cache& cache = TheCache();
    Listed listed;
    {
        std::lock_guard<Thread::Mutex> lock(cache.mutex);
        listed = cache.Lookup(batch, folder, name, out);
    }
    errno = saved;
    return listed;
}

namespace {

void NoteOwn(const char* path, bool added)
{
    if (batch.depth == 0) return;
    Cache& cache = TheCache();
    std::lock_guard<Thread::Mutex> lock(cache.mutex);
    cache.ApplyOwn(batch, path, added);
}

}  // namespace

void NoteAdded(const char* path) { NoteOwn(path, true); }
void NoteRemoved(const char* path) { NoteOwn(path, false); }

void NoteRenamed(const char* from, const char* to)
{
    if (batch.depth == 0) return;
    Cache& cache = TheCache();
    std::lock_guard<Thread::Mutex> lock(cache.mutex);
    cache.ApplyOwn(batch, from, false);
    // Whatever stood at the destination (a plain rename replaces) is gone.
    batch.ForgetBelow(to);
    cache.ApplyOwn(batch, to, true);
}

bool FindVariant(const char* folder, const struct stat* folderInfo, const char* name, char* out)
{
    const int saved = errno;
    Cache& cache = TheCache();
    bool found;
    {
        std::lock_guard<Thread::Mutex> lock(cache.mutex);
        found = cache.Find(folder, folderInfo, name, out);
    }
    errno = saved;
    return found;
}

FolderCacheCounters GetFolderCacheCounters()
{
    Cache& cache = TheCache();
    std::lock_guard<Thread::Mutex> lock(cache.mutex);
    return cache.Counters();
}

FileSystemFilter SetFileSystemFilterForTesting(FileSystemFilter filter)
{
    Cache& cache = TheCache();
    std::lock_guard<Thread::Mutex> lock(cache.mutex);
    FileSystemFilter previous = cache.filter;
    cache.filter = filter != nullptr ? filter : BuiltInFilter;
    return previous;
}

void ResetFolderCacheForTesting()
{
    Cache& cache = TheCache();
    std::lock_guard<Thread::Mutex> lock(cache.mutex);
    cache.Reset();
}

}  // namespace Corvalde::File::Posix

namespace Corvalde::File {

AnswerBatch::AnswerBatch() { Posix::BeginBatch(); }
AnswerBatch::~AnswerBatch() { Posix::EndBatch(); }

}  // namespace Corvalde::File
