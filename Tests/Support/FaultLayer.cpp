// The fault layer: every slot holds one handler that counts the operation,
// checks the armed rule of its code and either passes the block down
// unchanged or fails it without calling down.
#include "Support/FaultLayer.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/FileStack.h"

namespace Corvalde::Test {

namespace {

using File::OperationBlock;
using File::StackLayer;

enum RuleKind : uint32_t { kNone, kNth, kFrom, kShort, kCorrupt, kCall, kWatch };

// One rule per operation slot. The defaults match every block, because a zero mask lets any mode
// through and an empty filter any path.
struct Rule {
    RuleKind kind = kNone;
    uint32_t n = 0;
    uint32_t error = 0;
    uint32_t bytes = 0;
    std::string filter;
    uint32_t modeMask = 0;
    uint32_t modeValue = 0;
    // kCall: the paths of the failed call, once it has been seen.
    bool seen = false;
    std::string path;
    std::string path2;
};

// Guards gRules. The counts and gArmed are atomic, so the disarmed path takes no lock.
std::mutex gMutex;
Rule gRules[File::kSlotCount];
std::atomic<uint32_t> gCounts[File::kSlotCount];
std::atomic<uint32_t> gArmed{0};  // number of rules set

bool Contains(const char* text, const std::string& part)
{
    return text != nullptr && std::strstr(text, part.c_str()) != nullptr;
}

// Maps null to an empty string, so blocks without a path compare equal to one another in a kCall
// rule.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

bool Matches(const Rule& rule, const OperationBlock* block)
{
    if ((block->mode & rule.modeMask) != rule.modeValue) return false;
    const std::string& filter = rule.filter;
    if (filter.empty()) return true;
    return Contains(block->path, filter) || Contains(block->path2, filter) ||
           (block->handle != nullptr && Contains(block->handle->name, filter));
}

// The result is always false, so a handler can return it directly as its own failure.
bool Inject(uint32_t error)
{
    File::SetLastError(error);
    Error::Push(error, "FaultLayer - injected", 1);
    return false;
}

bool IsTransfer(uint32_t code)
{
    return code == File::kOpRead || code == File::kOpReadAt || code == File::kOpWrite || code == File::kOpWriteAt;
}

// Blocks that fail the filter are passed down uncounted. Once any slot is armed, operations of
// unarmed slots also take the long way: their default rule matches, they are counted, and kNone
// never hits.
bool FaultHandler(StackLayer* layer, OperationBlock* block)
{
    const std::size_t slot = File::SlotOf(block->code);
    if (gArmed.load(std::memory_order_acquire) == 0) {
        gCounts[slot].fetch_add(1, std::memory_order_relaxed);
        return File::PassDown(layer, block);
    }
    Rule rule;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        // Works on a copy so that the lock is not held during PassDown; a further operation issued
        // from below on this thread would otherwise deadlock.
        rule = gRules[slot];
    }
    if (!Matches(rule, block)) return File::PassDown(layer, block);
    // fetch_add returns the old count, so adding 1 makes it 1-based. Each thread gets its own
    // number, and only one operation can equal n.
    const uint32_t nth = gCounts[slot].fetch_add(1, std::memory_order_relaxed) + 1;
    if (rule.kind == kWatch) return File::PassDown(layer, block);
    if (rule.kind == kCall) {
        bool fail = false;
        {
            // Takes the lock again because checking and recording the failed call must be one step
            // on the live rule; the copy may be out of date. With n = 2 the first call passes, the
            // second is recorded and fails, and later ones fail only if both paths are equal.
            std::lock_guard<std::mutex> guard(gMutex);
            Rule& live = gRules[slot];
            if (nth == live.n && !live.seen) {
                live.seen = true;
                live.path = Text(block->path);
                live.path2 = Text(block->path2);
                fail = true;
            } else if (live.seen) {
                fail = live.path == Text(block->path) && live.path2 == Text(block->path2);
            }
        }
        return fail ? Inject(rule.error) : File::PassDown(layer, block);
    }
    const bool hit = (rule.kind == kNth || rule.kind == kShort || rule.kind == kCorrupt)
                         ? nth == rule.n
                         : rule.kind == kFrom && nth >= rule.n;
    if (!hit) return File::PassDown(layer, block);
    if (rule.kind == kCorrupt) {
        const bool isRead = block->code == File::kOpRead || block->code == File::kOpReadAt;
        // The read has to happen first, as there is nothing to invert before it; a genuine failure
        // is returned as it is.
        if (!File::PassDown(layer, block)) return false;
        // After the call, count tells how many bytes arrived, so an empty read leaves the buffer
        // alone. A first byte of 0x41 becomes 0xBE.
        if (isRead && block->count != 0 && block->buffer != nullptr) static_cast<unsigned char*>(block->buffer)[0] ^= 0xFF;
        return true;
    }
    // Operations that move no bytes cannot be shortened, so a kShort rule simply fails them.
    if (rule.kind != kShort || !IsTransfer(block->code)) return Inject(rule.error);
    // Only ever lowers the request: with bytes = 10, a write of 100 moves at most 10 and a write
    // of 4 stays at 4.
    if (block->count > rule.bytes) block->count = rule.bytes;
    if (!File::PassDown(layer, block)) return false;
    const bool isRead = block->code == File::kOpRead || block->code == File::kOpReadAt;
    // Inject's false is dropped here on purpose: the read succeeds with a short count, and only
    // the recorded error 7 tells of the end.
    if (isRead && rule.error == 7) {
        // As a real read that meets the end of the file.
        Inject(7);
        return true;
    }
    return Inject(rule.error);
}

constexpr StackLayer MakeTemplate()
{
    StackLayer layer{};
    // One handler serves every slot, since it finds the operation from the block's code.
    for (auto& slot : layer.slots) slot = &FaultHandler;
    return layer;
}

StackLayer gTemplate = MakeTemplate();

void Arm(uint32_t code, RuleKind kind, uint32_t n, uint32_t error, uint32_t bytes, const char* filter)
{
    FaultLayer::Install();
    if (!File::IsOperationCode(code)) return;
    const std::size_t slot = File::SlotOf(code);
    std::lock_guard<std::mutex> guard(gMutex);
    Rule& rule = gRules[slot];
    // Counts slots rather than calls, so arming a slot again adds nothing. A handler that already
    // sees the new number still waits for gMutex and so copies a complete rule.
    if (rule.kind == kNone) gArmed.fetch_add(1, std::memory_order_release);
    rule.kind = kind;
    rule.n = n;
    rule.error = error;
    rule.bytes = bytes;
    rule.filter = filter != nullptr ? filter : "";
    // Clears any earlier mode condition, so MatchMode has to be called after arming.
    rule.modeMask = rule.modeValue = 0;
    rule.seen = false;
    rule.path.clear();
    rule.path2.clear();
    gCounts[slot].store(0, std::memory_order_relaxed);
}

}  // namespace

void FaultLayer::Install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Must be set before the push, so that the copies made of the template carry the same
        // identity.
        gTemplate.identity = &gTemplate;
        File::PushLayer(gTemplate);
    });
}

const File::StackLayer& FaultLayer::Template()
{
    // Ensures the identity is set even if the caller only uses a private stack.
    Install();
    return gTemplate;
}

void FaultLayer::FailNth(uint32_t code, uint32_t n, uint32_t error, const char* pathFilter)
{
    Arm(code, kNth, n, error, 0, pathFilter);
}

void FaultLayer::FailFrom(uint32_t code, uint32_t n, uint32_t error, const char* pathFilter)
{
    Arm(code, kFrom, n, error, 0, pathFilter);
}

void FaultLayer::FailCall(uint32_t code, uint32_t n, uint32_t error, const char* pathFilter)
{
    Arm(code, kCall, n, error, 0, pathFilter);
}

// The n of 0 is not used, because the handler passes a watched block down before it compares
// counts.
void FaultLayer::Watch(uint32_t code, const char* pathFilter) { Arm(code, kWatch, 0, 0, 0, pathFilter); }

void FaultLayer::MatchMode(uint32_t code, uint32_t mask, uint32_t value)
{
    if (!File::IsOperationCode(code)) return;
    std::lock_guard<std::mutex> guard(gMutex);
    Rule& rule = gRules[File::SlotOf(code)];
    rule.modeMask = mask;
    // Bits outside the mask could never match, so they are dropped: mask 4 with value 6 compares
    // against 4.
    rule.modeValue = value & mask;
}

void FaultLayer::ShortTransfer(uint32_t code, uint32_t n, uint32_t bytes, uint32_t error, const char* pathFilter)
{
    Arm(code, kShort, n, error, bytes, pathFilter);
}

void FaultLayer::CorruptRead(uint32_t code, uint32_t n, const char* pathFilter)
{
    Arm(code, kCorrupt, n, 0, 0, pathFilter);
}

uint32_t FaultLayer::Count(uint32_t code)
{
    if (!File::IsOperationCode(code)) return 0;
    return gCounts[File::SlotOf(code)].load(std::memory_order_relaxed);
}

void FaultLayer::Reset()
{
    std::lock_guard<std::mutex> guard(gMutex);
    for (std::size_t k = 0; k < File::kSlotCount; ++k) {
        // Returns the slot to kNone, so that the next Arm adds to gArmed again. The layer itself
        // stays on the stack.
        gRules[k] = Rule{};
        gCounts[k].store(0, std::memory_order_relaxed);
    }
    gArmed.store(0, std::memory_order_release);
}

}  // namespace Corvalde::Test
