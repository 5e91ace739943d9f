// The append position, reserved space and the append token of an archive.
#include <unistd.h>

#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"

namespace Corvalde::Quarry {

ArchiveWriteState::~ArchiveWriteState()
{
    if (backupFd >= 0) ::close(backupFd);
}

ArchiveWriteState& WriteStateOf(Archive* a)
{
    if (!a->writeState) a->writeState = std::make_shared<ArchiveWriteState>();
    return *a->writeState;
}

namespace {

constexpr uint32_t kExists = 0x80000000;

// The highest end a file may reach: 32 bits for format version 0, 48 bits for the others.
uint64_t FormatLimit(const Archive* a) { return a->header.formatVersion == 0 ? 0xFFFFFFFFull : (1ull << 48) - 1; }

// a + b, false on overflow.
bool Add(uint64_t& sum, uint64_t v)
{
    if (sum > UINT64_MAX - v) return false;
    sum += v;
    return true;
}

}  // namespace

// The caller holds the space mutex. The value ~0 marks a position not worked out yet; only then
// are the blocks scanned for the furthest end, which is at least 44 bytes past archiveStart.
void ComputeAppendPositionLocked(Archive* a)
{
    if (a->appendPosition != ~uint64_t(0)) return;
    uint64_t end = a->archiveStart + 44;
    const uint32_t count = a->BlockCount();
    for (uint32_t i = 0; i < count; ++i) {
        BlockRecord r{};
        if (!a->ReadBlockRecord(i, r) || (r.flags & kExists) == 0 || r.position == ~uint64_t(0)) continue;
        if (r.position + r.storedSize > end) end = r.position + r.storedSize;
    }
    a->appendPosition = end;
}

bool ReserveSpace(Archive* a, uint64_t n)
{
    ArchiveWriteState& w = WriteStateOf(a);
    std::lock_guard<std::mutex> hold(w.space);
    ComputeAppendPositionLocked(a);
    uint64_t need = n;
    // The room per block, hash entry and name and the fixed 65536 are tested for but not reserved.
    // With 10 blocks, 16 hash entries and 4 names that is 580 + 256 + 1048 + 65536 = 67420 bytes
    // on top of n, the append position and earlier reservations.
    const bool ok = Add(need, 58ull * a->BlockCount()) && Add(need, 16ull * a->HashCount()) &&
                    Add(need, 262ull * a->nameCount) && Add(need, a->appendPosition) &&
                    Add(need, a->reservedSpace) && Add(need, 65536);
    if (!ok || need > FormatLimit(a)) return false;
    a->reservedSpace += n;
    return true;
}

void ReturnReservedSpace(Archive* a, uint64_t n)
{
    ArchiveWriteState& w = WriteStateOf(a);
    std::lock_guard<std::mutex> hold(w.space);
    // Stops at 0, where a plain subtraction would wrap: returning 150 out of 100 leaves 0.
    a->reservedSpace -= n < a->reservedSpace ? n : a->reservedSpace;
}

bool AllocateSpace(Archive* a, uint64_t n, uint64_t& position)
{
    ArchiveWriteState& w = WriteStateOf(a);
    std::unique_lock<std::mutex> hold(w.space);
    if (w.tokenOwner != nullptr && w.tokenThread == std::this_thread::get_id()) {
        SetLastErrorText(QFILE_ERROR_FILE_INVALID, "QFileCreateFile - QFILE_ERROR_FILE_INVALID");
        return false;
    }
    // The append position moves past the token owner's data only on release, so a range given out
    // earlier would overlap it.
    w.tokenFree.wait(hold, [&] { return w.tokenOwner == nullptr; });
    ComputeAppendPositionLocked(a);
    uint64_t end = a->appendPosition;
    if (!Add(end, n) || end > FormatLimit(a)) return false;
    position = a->appendPosition;
    a->appendPosition = end;
    a->reservedSpace -= n < a->reservedSpace ? n : a->reservedSpace;
    return true;
}

// Acts only while the range is still the last one; otherwise the gap stays. Position 1000 with 500
// allocated and 200 used moves the append position from 1500 to 1200, or to 1300 if that is the
// floor.
void GiveBackSpace(Archive* a, uint64_t position, uint64_t allocated, uint64_t used)
{
    ArchiveWriteState& w = WriteStateOf(a);
    std::lock_guard<std::mutex> hold(w.space);
    if (used < allocated && a->appendPosition == position + allocated) {
        uint64_t back = position + used;
        if (back < w.floor) back = w.floor;
        if (back < a->appendPosition) a->appendPosition = back;
    }
}

// Until ReleaseAppendToken, other takers and AllocateSpace wait. The owner may ask again and gets
// the current position at once. The owner must not be null, since null marks the free token.
bool TakeAppendToken(Archive* a, IOUnit* owner, uint64_t& position)
{
    ArchiveWriteState& w = WriteStateOf(a);
    std::unique_lock<std::mutex> hold(w.space);
    if (w.tokenOwner == owner) {
        position = a->appendPosition;
        return true;
    }
    // The holder is this very thread: waiting would never end.
    if (w.tokenOwner != nullptr && w.tokenThread == std::this_thread::get_id()) {
        SetLastErrorText(QFILE_ERROR_FILE_INVALID, "QFileCreateFile - QFILE_ERROR_FILE_INVALID");
        return false;
    }
    w.tokenFree.wait(hold, [&] { return w.tokenOwner == nullptr; });
    ComputeAppendPositionLocked(a);
    w.tokenOwner = owner;
    w.tokenThread = std::this_thread::get_id();
    position = a->appendPosition;
    return true;
}

void ReleaseAppendToken(Archive* a, IOUnit* owner, bool success, uint64_t stored, uint64_t reserved)
{
    ArchiveWriteState& w = WriteStateOf(a);
    {
        std::lock_guard<std::mutex> hold(w.space);
        if (w.tokenOwner != owner) return;
        // After a failure the position stays put, so the next writer starts over the same bytes.
        // The reservation is given up either way.
        if (success) a->appendPosition += stored;
        a->reservedSpace -= reserved < a->reservedSpace ? reserved : a->reservedSpace;
        w.tokenOwner = nullptr;
        w.tokenThread = std::thread::id();
    }
    w.tokenFree.notify_all();
}

// Takes back a range only if it ends at the append position, and never goes below the floor.
void RetreatAppendPosition(Archive* a, uint64_t position, uint64_t end)
{
    ArchiveWriteState& w = WriteStateOf(a);
    std::lock_guard<std::mutex> hold(w.space);
    // A writer holding the token owns the bytes from the append position on.
    if (w.tokenOwner != nullptr || a->appendPosition != end) return;
    a->appendPosition = position < w.floor ? w.floor : position;
}

}  // namespace Corvalde::Quarry
