// Preloads: queue the stored range of an archived file at a chosen class.
//
// 1. The range is the member's stored bytes in the streamed file behind the
//    archive: the block record's absolute position and the stored size.
// 2. The request map keeps one entry per archived file, keyed by the MD5 of
//    the streamed file's normalised name, a line feed and the member's
//    lower-cased name, so that same-named members of two archives are
//    told apart. A file found fully present, or queued at the same or a
//    more urgent class, is not looked at again until the map is cleared.
// 3. Every block of the range that is not readable becomes one request.
#include <cstring>

#include "Corvalde/Sys/Hash.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

namespace {

constexpr uint32_t kMemberNameLimit = 1024;

std::string LowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

}  // namespace

bool StreamingLayer::PreloadArchivedFile(QFileHandle* file, uint32_t requestClass, bool wait)
{
    if (file == nullptr) return false;
    File::Handle core = IOUnitGetCoreFile(file);
    if (!IsStreamHandle(core)) return true;
    const uint64_t stored = QFileGetCompressedSize(file);
    if (stored == 0 || stored == ~uint64_t(0)) return true;
    char name[kMemberNameLimit] = {};
    if (!QFileGetFileName(file, name, sizeof name)) name[0] = '\0';
    return PreloadRange(core, name, QFileGetFileOffset(file), stored, requestClass, wait);
}

bool StreamingLayer::PreloadRange(File::Handle handle, const std::string& member, uint64_t offset, uint64_t length,
                                  uint32_t requestClass, bool wait)
{
    StreamState* state = StateOf(handle);
    if (state == nullptr || state->record == nullptr || length == 0) return true;
    if (requestClass >= kRequestClasses) return false;
    StreamRecord* record = state->record;
    const std::string text = record->name + "\n" + LowerCase(member);
    Key key;
    Hash::MD5::Compute(key.data(), text.data(), text.size());
    {
        std::lock_guard<Thread::Mutex> guard(requestMutex_);
        const auto found = requestMap_.find(key);
        if (found != requestMap_.end()) {
            if (found->second.state == 1) return true;
            if (!wait && found->second.state == 2 && found->second.requestClass <= requestClass) return true;
        }
    }
    // A stored range past 4 GiB is cut in pieces a cut can take.
    std::vector<RangeEntry> entries;
    for (uint64_t at = 0; at < length;) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(length - at, 1u << 30));
        for (const RangeEntry& entry : CutRange(record, offset + at, piece, true)) entries.push_back(entry);
        at += piece;
    }
    std::vector<Waiter*> waiters;
    uint32_t queued = 0;
    for (const RangeEntry& entry : entries) {
        if (entry.kind < kRangeMissing) continue;
        const RangeEntry block{entry.blockOffset, entry.blockLength, entry.blockOffset, entry.blockLength, entry.kind};
        Waiter* waiter = wait ? new Waiter() : nullptr;
        if (!QueueRequest(handle, requestClass, block, waiter)) {
            delete waiter;
            continue;
        }
        if (waiter != nullptr) waiters.push_back(waiter);
        if (!wait && entry.kind != kRangeRequested) meter_.AddQueuedBytes(entry.blockLength);
        ++queued;
    }
    if (queued != 0) SignalWork();
    if (wait) {
        bool ok = true;
        for (Waiter* waiter : waiters) {
            ok = waiter->Wait() && ok;
            delete waiter;
        }
        return ok;
    }
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    if (queued != 0) {
        requestMap_[key] = MapEntry{2, requestClass};
    } else {
        requestMap_[key] = MapEntry{1, 0};
        meter_.AddPresentBytes(length);
    }
    return true;
}

}  // namespace Corvalde::Streaming
