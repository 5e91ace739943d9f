// The resource-fork layer. A fork's record derives from the POSIX record:
// its descriptor is the sidecar's (or -1 while a read-only fork has no
// sidecar), and its layer-state holder points at this layer's tag, which
// tells the layer's own records from every other layer's.
#include "Platform/ResourceFork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Corvalde/Sys/FileStack.h"
#include "Platform/Sidecar.h"

namespace Corvalde::Platform::ResourceFork {
namespace {

using File::OperationBlock;
using File::PosixRecord;
using File::StackLayer;

constexpr uint64_t kForkLimit = 0xFFFFFFFFull;  // the entry length is 32 bits
// Only the address of this byte matters, as the mark of a fork record; its value is not read.
const char kTag = 0;

// base must stay the first member: callers hold a pointer to it, and AsFork casts that pointer
// back to the whole record. The record comes from calloc and goes with free, so members must not
// need a constructor or destructor.
struct ForkRecord {
    PosixRecord base;
    File::LayerStateHolder holder;
    uint64_t dataOffset;  // entry 2 in the sidecar
    uint64_t length;
    uint64_t position;
    uint32_t descriptorAt;  // entry 2's descriptor in the header
    uint8_t writable;
    // Set when length differs from what the sidecar's header says. WriteLength clears it, at flush
    // or close.
    uint8_t lengthDirty;
};

// Always returns false, so a caller can set the code and leave in one statement.
bool Fail(uint32_t code)
{
    File::SetLastError(code);
    return false;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The length of the file part of a fork path, or 0 when it names no fork.
std::size_t FilePartLength(const char* path)
{
    static constexpr char kFork[] = "..namedfork";
    static constexpr char kRsrc[] = "rsrc";
    if (path == nullptr) return 0;
    const std::size_t length = std::strlen(path);
    const std::size_t tail = (sizeof kFork - 1) + (sizeof kRsrc - 1) + 2;
    // A path that is nothing but the suffix has no file part and so names no fork. For
    // "a/..namedfork/rsrc" the length is 18 and the tail 17, which leaves 1, the "a".
    if (length <= tail) return 0;
    const char* at = path + length - tail;
    if (!IsSeparator(at[0]) || std::memcmp(at + 1, kFork, sizeof kFork - 1) != 0 ||
        !IsSeparator(at[sizeof kFork]) || std::memcmp(at + sizeof kFork + 1, kRsrc, sizeof kRsrc - 1) != 0)
        return 0;
    return length - tail;
}

std::string Posix(const char* path, std::size_t length)
{
    std::string out(path, length);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

bool IsRegularFile(const std::string& file)
{
    // lstat does not follow links, so a link to a regular file does not count as one.
    struct stat st;
    return lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFork(const PosixRecord* handle)
{
    return handle != nullptr && handle->layerState != nullptr && handle->layerState->object == &kTag;
}

ForkRecord* AsFork(PosixRecord* handle) { return reinterpret_cast<ForkRecord*>(handle); }

// ELOOP, which open gives for a link under O_NOFOLLOW, and EINVAL become code 8; other errors
// become 4.
bool RefuseSidecar(int error) { return Fail(error == ELOOP || error == EINVAL ? 8 : 4); }

// Where entry 2 is, when it is the last entry with data (so it can grow).
bool FindGrowableFork(const std::vector<Sidecar::Entry>& entries, std::size_t& index)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].id != Sidecar::kResourceForkEntry) continue;
        // Growing the fork would overwrite data stored behind it. With the fork at offset 100, a
        // 32-byte entry at 50 does no harm, while one at 300 makes the answer false. Empty entries
        // have nothing to lose and are ignored.
        for (const Sidecar::Entry& other : entries)
            if (&other != &entries[i] && other.length != 0 && other.offset >= entries[i].offset) return false;
        index = i;
        return true;
    }
    return false;
}

// Whoever receives this owns the descriptor and must close it; -1 means there is no sidecar.
struct Opened {
    int descriptor = -1;
    uint64_t dataOffset = 0;
    uint64_t length = 0;
    uint32_t descriptorAt = 0;
};

// The sidecar opened for writing, made when missing and rebuilt when its
// fork is missing or not last.
bool OpenForWriting(const std::string& sidecar, Opened& out)
{
    std::vector<Sidecar::Entry> entries;
    uint64_t size = 0;
    int fd = Sidecar::OpenExisting(sidecar, O_RDWR, entries, size);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL makes the creation fail if another process made the sidecar since the look-up
        // above, so its header is never overwritten here.
        fd = open(sidecar.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Starts as zeros, so the new fork's length word, 8 bytes into the descriptor, already
            // reads as empty.
            uint8_t header[Sidecar::kHeaderSize + Sidecar::kDescriptorSize] = {};
            Sidecar::Put32(header, Sidecar::kMagic);
            Sidecar::Put32(header + 4, Sidecar::kVersion);
            header[25] = 1;
            Sidecar::Put32(header + Sidecar::kHeaderSize, Sidecar::kResourceForkEntry);
            Sidecar::Put32(header + Sidecar::kHeaderSize + 4, Sidecar::kForkAlignment);
            // Extending the file to the alignment puts the fork's start exactly at the end of the
            // file, ready to grow.
            if (pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
                ftruncate(fd, Sidecar::kForkAlignment) != 0) {
                close(fd);
                // A half-made sidecar would be found by the next open, so it is removed.
                unlink(sidecar.c_str());
                return Fail(4);
            }
            out = Opened{fd, Sidecar::kForkAlignment, 0, Sidecar::kHeaderSize};
            return true;
        }
        // EEXIST means another process won the race; its sidecar is then opened like one that was
        // there from the start.
        if (errno != EEXIST) return RefuseSidecar(errno);
        fd = Sidecar::OpenExisting(sidecar, O_RDWR, entries, size);
    }
    if (fd < 0) return RefuseSidecar(errno);
    std::size_t index = 0;
    if (!FindGrowableFork(entries, index)) {
        std::vector<Sidecar::Piece> pieces = Sidecar::Keep(entries);
        bool hasFork = false;
        for (const Sidecar::Entry& entry : entries) hasFork = hasFork || entry.id == Sidecar::kResourceForkEntry;
        // A missing fork is added as an empty piece behind the kept ones, so it can grow once the
        // file is rebuilt.
        if (!hasFork) pieces.push_back(Sidecar::Piece{Sidecar::kResourceForkEntry, nullptr, 0, 0});
        const bool rebuilt = Sidecar::WriteNew(sidecar, fd, pieces);
        close(fd);
        if (!rebuilt) return Fail(4);
        // The rebuilt file is opened by path and its entries are read again, because the old
        // descriptor, offsets and index no longer apply.
        fd = Sidecar::OpenExisting(sidecar, O_RDWR, entries, size);
        if (fd < 0) return RefuseSidecar(errno);
        if (!FindGrowableFork(entries, index)) {
            close(fd);
            return Fail(8);
        }
    }
    // The descriptor's place follows from its index: entry 2 in the list starts two descriptor
    // sizes after the header.
    out = Opened{fd, entries[index].offset, entries[index].length,
                 static_cast<uint32_t>(Sidecar::kHeaderSize + index * Sidecar::kDescriptorSize)};
    return true;
}

bool OpenForReading(const std::string& sidecar, Opened& out)
{
    std::vector<Sidecar::Entry> entries;
    uint64_t size = 0;
    const int fd = Sidecar::OpenExisting(sidecar, O_RDONLY, entries, size);
    out = Opened{};
    // A missing sidecar is a success with descriptor -1 and length 0, which readers see as an
    // empty fork. RefuseSidecar always returns false, so other errors fail.
    if (fd < 0) return errno == ENOENT || RefuseSidecar(errno);
    out.descriptor = fd;
    // If no entry matches, the descriptor stays open and the length stays 0: the sidecar exists
    // but holds no fork.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].id != Sidecar::kResourceForkEntry) continue;
        out = Opened{fd, entries[i].offset, entries[i].length,
                     static_cast<uint32_t>(Sidecar::kHeaderSize + i * Sidecar::kDescriptorSize)};
        break;
    }
    return true;
}

// The file of a fork path and its sidecar; code 2 when the file is not
// there as a regular file.
bool Locate(const char* path, std::string& sidecar)
{
    // Needs a path that FilePartLength accepts; both callers are reached only after that test in
    // ForkHandler.
    const std::string file = Posix(path, FilePartLength(path));
    if (file.size() >= PATH_MAX) return Fail(8);
    if (!IsRegularFile(file)) return Fail(2);
    if (!Sidecar::PathOf(file.c_str(), sidecar)) return Fail(8);
    return true;
}

bool OpenFork(OperationBlock* block)
{
    // Only this layer's own record fits a fork.
    if (block->handle != nullptr) return Fail(9);
    std::string sidecar;
    if (!Locate(block->path, sidecar)) return false;
    const uint32_t mode = block->mode;
    // Asking to write is what creates or rebuilds a sidecar; a read-only open leaves the disk as
    // it is.
    const bool writable = (mode & (File::kOpenWrite | File::kOpenWriteNoLock)) != 0;
    Opened opened;
    if (!(writable ? OpenForWriting(sidecar, opened) : OpenForReading(sidecar, opened))) return false;
    const std::string name = Posix(block->path, std::strlen(block->path));
    // One block holds the record and, right behind it, the name with its NUL, so the single free
    // at close releases both. calloc also leaves position and lengthDirty at zero.
    auto* record = static_cast<ForkRecord*>(std::calloc(1, sizeof(ForkRecord) + name.size() + 1));
    if (record == nullptr) {
        if (opened.descriptor >= 0) close(opened.descriptor);
        return Fail(8);
    }
    char* text = reinterpret_cast<char*>(record + 1);
    std::memcpy(text, name.c_str(), name.size() + 1);
    record->base.descriptor = opened.descriptor;
    record->base.mode = mode;
    record->base.name = text;
    record->base.info.name = text;
    record->base.info.type = File::kPathFile;
    record->base.info.attributes = File::kAttributeFile;
    record->base.info.isRegular = 1;
    record->base.infoValid = 1;
    record->holder.object = const_cast<char*>(&kTag);
    record->base.layerState = &record->holder;
    record->dataOffset = opened.dataOffset;
    record->length = opened.length;
    record->descriptorAt = opened.descriptorAt;
    record->writable = writable ? 1 : 0;
    // Cutting the file at the fork's start loses no other entry's data, because OpenForWriting
    // accepts only a fork that lies last. The header still shows the old length until flush or
    // close, hence the dirty mark.
    if (writable && (mode & (File::kOpenTruncate | File::kOpenCreateTruncate)) != 0 && record->length != 0) {
        if (ftruncate(opened.descriptor, static_cast<off_t>(opened.dataOffset)) != 0) {
            close(opened.descriptor);
            std::free(record);
            return Fail(100 + static_cast<uint32_t>(errno));
        }
        record->length = 0;
        record->lengthDirty = 1;
    }
    if (mode & File::kOpenAtEnd) record->position = record->length;
    // Set only once nothing more can fail, so a failed open leaves no handle behind.
    block->handle = &record->base;
    return true;
}

bool WriteLength(ForkRecord* fork)
{
    if (!fork->lengthDirty) return true;
    uint8_t word[4];
    Sidecar::Put32(word, static_cast<uint32_t>(fork->length));
    // The length is the third 32-bit word of the descriptor, after the id and the offset, hence 8.
    // On failure the dirty mark stays, so a later flush or close tries again.
    if (pwrite(fork->base.descriptor, word, sizeof word, fork->descriptorAt + 8) != static_cast<ssize_t>(sizeof word))
        return Fail(6);
    fork->lengthDirty = 0;
    return true;
}

bool ReadAtFork(ForkRecord* fork, OperationBlock* block)
{
    // An offset of -1 means the current position; lower values are refused.
    const uint64_t offset = block->offset == -1 ? fork->position : static_cast<uint64_t>(block->offset);
    if (block->offset < -1) return Fail(8);
    const uint64_t wanted = block->count;
    // Reading is bounded by the fork's length, not the file's. With length 100, offset 90 and
    // count 20, 10 bytes are available; from 100 onwards there are none.
    const uint64_t available = offset < fork->length ? fork->length - offset : 0;
    const uint64_t count = wanted < available ? wanted : available;
    auto* buffer = static_cast<uint8_t*>(block->buffer);
    uint64_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fork->base.descriptor, buffer + done, static_cast<std::size_t>(count - done),
                                static_cast<off_t>(fork->dataOffset + offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            block->count = 0;
            return Fail(100 + static_cast<uint32_t>(errno));
        }
        if (n == 0) break;  // the sidecar was cut from outside: a short read
        done += static_cast<uint64_t>(n);
    }
    block->count = static_cast<uint32_t>(done);
    fork->position = offset + done;
    // A short read still returns true; the caller learns of the end from code 7 and the reduced
    // count.
    if (done < wanted) File::SetLastError(7);
    return true;
}

bool WriteAtFork(ForkRecord* fork, OperationBlock* block)
{
    if (!fork->writable) return Fail(8);
    if (block->offset < -1) return Fail(8);
    const uint64_t offset = block->offset == -1 ? fork->position : static_cast<uint64_t>(block->offset);
    const uint64_t count = block->count;
    // Testing the offset first keeps the subtraction from wrapping, and comparing with the
    // remainder avoids a sum. The end may reach the limit but not pass it, so the length fits its
    // 32-bit word.
    if (offset > kForkLimit || count > kForkLimit - offset) return Fail(8);
    const auto* data = static_cast<const uint8_t*>(block->buffer);
    uint64_t done = 0;
    while (done < count) {
        const ssize_t n = pwrite(fork->base.descriptor, data + done, static_cast<std::size_t>(count - done),
                                 static_cast<off_t>(fork->dataOffset + offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Bytes written before the error are kept: the length grows to cover them, though the
            // call fails and position does not move.
            if (offset + done > fork->length) {
                fork->length = offset + done;
                fork->lengthDirty = 1;
            }
            return Fail(n == 0 ? 6 : 100 + static_cast<uint32_t>(errno));
        }
        done += static_cast<uint64_t>(n);
    }
    block->count = static_cast<uint32_t>(done);
    fork->position = offset + done;
    // Only a write that ends past the old end changes the length: 10 bytes at 95 in a fork of 100
    // make it 105, while at 20 it stays 100.
    if (fork->position > fork->length) {
        fork->length = fork->position;
        fork->lengthDirty = 1;
    }
    return true;
}

bool SetEndOfFork(ForkRecord* fork, OperationBlock* block)
{
    if (!fork->writable) return Fail(8);
    int64_t end = 0;
    // From the beginning, -1 stands for the current position. With another origin it is a plain
    // distance: from the end of a 100-byte fork it gives 99.
    if (block->offset == -1 && block->origin == File::kFromBeginning) {
        end = static_cast<int64_t>(fork->position);
    } else {
        int64_t base = 0;
        if (block->origin == File::kFromCurrent)
            base = static_cast<int64_t>(fork->position);
        else if (block->origin != File::kFromBeginning)
            base = static_cast<int64_t>(fork->length);
        end = base + block->offset;
    }
    if (end < 0 || static_cast<uint64_t>(end) > kForkLimit) return Fail(8);
    if (ftruncate(fork->base.descriptor, static_cast<off_t>(fork->dataOffset + static_cast<uint64_t>(end))) != 0)
        return Fail(100 + static_cast<uint32_t>(errno));
    // The position moves to the new end as well, whether the fork shrank or grew.
    fork->position = static_cast<uint64_t>(end);
    if (fork->length != fork->position) {
        fork->length = fork->position;
        fork->lengthDirty = 1;
    }
    return true;
}

bool HandleFork(ForkRecord* fork, OperationBlock* block)
{
    switch (block->code) {
    case File::kOpClose: {
        bool ok = true;
        if (fork->base.descriptor >= 0) {
            ok = WriteLength(fork);
            // The descriptor is closed even when writing the length failed, and the first error is
            // the one kept.
            if (close(fork->base.descriptor) != 0 && ok) ok = Fail(100 + static_cast<uint32_t>(errno));
        }
        // The record and its name go even after an error, so the handle is cleared and the close
        // cannot be repeated on it.
        std::free(fork);
        block->handle = nullptr;
        return ok;
    }
    case File::kOpReadAt:
        // A read-only fork without a sidecar answers like any read at the end: no bytes, code 7,
        // success.
        if (fork->base.descriptor < 0) {
            block->count = 0;
            File::SetLastError(7);
            return true;
        }
        return ReadAtFork(fork, block);
    case File::kOpWriteAt: return WriteAtFork(fork, block);
    case File::kOpSetEndOfFile: return SetEndOfFork(fork, block);
    case File::kOpGetFileInfo:
        // The stored size is refreshed on request because writes change only length. The caller
        // gets a pointer into the record, valid until the fork is closed.
        fork->base.info.size = fork->length;
        block->info = &fork->base.info;
        return true;
    case File::kOpFlush:
        if (fork->base.descriptor < 0) return true;
        // The length goes out before fsync, so one sync covers both the data and the header that
        // describes it.
        if (!WriteLength(fork)) return false;
        return fsync(fork->base.descriptor) == 0 || Fail(100 + static_cast<uint32_t>(errno));
    default: return Fail(9);
    }
}

bool PathTypeOfFork(OperationBlock* block)
{
    const std::string file = Posix(block->path, FilePartLength(block->path));
    const bool regular = IsRegularFile(file);
    if (block->info == nullptr) block->info = &block->infoStorage;
    // The file itself decides, not its sidecar: a regular file has a fork path even while no
    // sidecar exists. A missing file is an answer, not an error.
    block->info->type = regular ? File::kPathFile : File::kPathNone;
    block->info->isRegular = regular ? 1 : 0;
    return true;
}

bool FileInfoOfFork(OperationBlock* block)
{
    std::string sidecar;
    if (!Locate(block->path, sidecar)) return false;
    Opened opened;
    if (!OpenForReading(sidecar, opened)) return false;
    // The sidecar was opened only to learn the length; without one the size is 0.
    if (opened.descriptor >= 0) close(opened.descriptor);
    if (block->info == nullptr) block->info = &block->infoStorage;
    File::FileInfo& info = *block->info;
    info = File::FileInfo{};
    info.size = opened.length;
    info.attributes = File::kAttributeFile;
    info.type = File::kPathFile;
    info.isRegular = 1;
    return true;
}

bool IsTextual(uint32_t code)
{
    return code == File::kOpGetRootLength || code == File::kOpIsRootedPath || code == File::kOpMakeAbsolutePath ||
           code == File::kOpShutdown;
}

bool ForkHandler(StackLayer* layer, OperationBlock* block)
{
    // An open fork is recognised by its record before the paths are looked at, so its operations
    // need no path in the block.
    if (IsFork(block->handle)) return HandleFork(AsFork(block->handle), block);
    const bool forkPath = FilePartLength(block->path) != 0;
    // Blocks that name no fork in either path go on to the next layer untouched.
    if (!forkPath && FilePartLength(block->path2) == 0) return File::PassDown(layer, block);
    // These codes pass down even with a fork path.
    if (IsTextual(block->code)) return File::PassDown(layer, block);
    if (forkPath && block->handle == nullptr) {
        switch (block->code) {
        case File::kOpOpen: return OpenFork(block);
        case File::kOpGetPathType: return PathTypeOfFork(block);
        case File::kOpGetFileInfo: return FileInfoOfFork(block);
        default: break;
        }
    }
    // Other operations on a fork path, and those with a fork only as the second path, are refused
    // here instead of reaching a layer that would take it for an ordinary file name.
    return Fail(9);
}

StackLayer MakeTemplate()
{
    StackLayer layer{};
    // Every slot gets the same handler, which tells operations apart by the block's code.
    for (auto& slot : layer.slots) slot = &ForkHandler;
    return layer;
}

StackLayer gTemplate = MakeTemplate();

}  // namespace

bool IsForkPath(const char* path) { return FilePartLength(path) != 0; }

void Install()
{
    static std::once_flag once;
    // A second push would put the layer on the stack twice; call_once prevents that even with
    // several threads calling.
    std::call_once(once, [] {
        gTemplate.identity = &gTemplate;
        File::PushLayer(gTemplate);
    });
}

}  // namespace Corvalde::Platform::ResourceFork
