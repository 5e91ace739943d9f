// LZMA glue over the SDK's C encoder and one-call decoder.
//
// 1. The allocation hooks (the thread's codec workspace) are installed once
//    per process; the first hooks installed stay.
// 2. The encoder reads from and writes to memory streams. The output stream
//    takes a write only when it fits whole; otherwise it copies nothing,
//    marks the overflow and fails, and the block counts as no gain.
// 3. The decoder decodes straight into the caller's buffer, which serves
//    as its dictionary: only the probability array is allocated, so the
//    dictionary size in a block's header never drives an allocation.
#include <LzmaDec.h>
#include <LzmaEnc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "CodecWorkspace.h"
#include "Quarry/SComp.h"

namespace System_SComp {
namespace {

void* HookAllocate(void*, size_t size)
{
    return Workspace::Allocate(size, 1);
}

void HookFree(void*, void* address)
{
    Workspace::Free(address);
}

ISzAlloc workspaceHooks = {HookAllocate, HookFree};
std::atomic<ISzAlloc*> installedHooks{nullptr};

ISzAlloc* Hooks()
{
    ISzAlloc* hooks = installedHooks.load(std::memory_order_acquire);
    if (hooks != nullptr) return hooks;
    ISzAlloc* none = nullptr;
    installedHooks.compare_exchange_strong(none, &workspaceHooks, std::memory_order_acq_rel);
    return installedHooks.load(std::memory_order_acquire);
}

struct MemoryInStream {
    ISeqInStream stream;  // first, so the SDK's pointer is the record's
    const uint8_t* data;
    uint64_t size;
    uint64_t position;
};

SRes ReadMemory(void* p, void* buffer, size_t* size)
{
    auto* in = static_cast<MemoryInStream*>(p);
    const uint64_t left = in->size - in->position;
    const size_t count = *size < left ? *size : size_t(left);
    if (count != 0) std::memcpy(buffer, in->data + in->position, count);
    in->position += count;
    *size = count;
    return SZ_OK;
}

struct MemoryOutStream {
    ISeqOutStream stream;
    uint8_t* buffer;
    uint64_t capacity;
    uint64_t position;
    bool overflow;
};

size_t WriteMemory(void* p, const void* data, size_t size)
{
    auto* out = static_cast<MemoryOutStream*>(p);
    if (size > out->capacity - out->position) {
        out->overflow = true;
        return 0;
    }
    std::memcpy(out->buffer + out->position, data, size);
    out->position += size;
    return size;
}

// 1 << (significant bits of the length): 8192 for 4096 bytes, 2 for one
// byte, 1 for none; at most the encoder's limit.
uint32_t DictionarySize(uint32_t inLength)
{
    const int bits = std::bit_width(inLength);
    return bits >= 30 ? uint32_t(1) << 30 : uint32_t(1) << bits;
}

}  // namespace

bool LzmaCompress(void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    ISzAlloc* hooks = Hooks();
    Workspace::BeginCodecCall();
    const uint32_t capacity = length;
    length = inLength;
    if (capacity < kLzmaHeaderSize) return false;

    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.algo = 1;
    props.fb = 64;
    props.dictSize = DictionarySize(inLength);

    CLzmaEncHandle encoder = LzmaEnc_Create(hooks);
    if (encoder == nullptr) return false;
    auto* header = static_cast<uint8_t*>(out);
    SizeT propsSize = LZMA_PROPS_SIZE;
    bool ok = LzmaEnc_SetProps(encoder, &props) == SZ_OK &&
              LzmaEnc_WriteProperties(encoder, header + 1, &propsSize) == SZ_OK && propsSize == LZMA_PROPS_SIZE;
    if (ok) {
        header[0] = 0;  // no filter
        for (int i = 0; i < 8; ++i) header[6 + i] = uint8_t(uint64_t(inLength) >> (8 * i));
        MemoryInStream source{{ReadMemory}, static_cast<const uint8_t*>(in), inLength, 0};
        MemoryOutStream sink{{WriteMemory}, header + kLzmaHeaderSize, capacity - kLzmaHeaderSize, 0, false};
        ok = LzmaEnc_Encode(encoder, &sink.stream, &source.stream, nullptr, hooks, hooks) == SZ_OK && !sink.overflow;
        if (ok) length = uint32_t(kLzmaHeaderSize + sink.position);
    }
    LzmaEnc_Destroy(encoder, hooks, hooks);
    return ok;
}

bool LzmaDecompress(void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    ISzAlloc* hooks = Hooks();
    Workspace::BeginCodecCall();
    const auto* header = static_cast<const uint8_t*>(in);
    if (inLength < kLzmaHeaderSize || header[0] != 0 || header[1] > kLzmaMaxProperties) return false;
    SizeT produced = length;
    SizeT consumed = inLength - kLzmaHeaderSize;
    ELzmaStatus status;
    const SRes rc = LzmaDecode(static_cast<Byte*>(out), &produced, header + kLzmaHeaderSize, &consumed, header + 1,
                               LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, hooks);
    if (rc != SZ_OK) return false;
    length = uint32_t(produced);
    return true;
}

// The decoder needs its output as its dictionary, so the output grows from
// 1 MiB by doubling, decoded again each time, until it fills the expected
// size or the stream stops short: memory follows the data there.
bool LzmaFills(const void* in, uint32_t inLength, uint32_t expected)
{
    for (uint32_t capacity = std::min<uint32_t>(expected, 1u << 20);;) {
        auto* out = static_cast<uint8_t*>(std::malloc(capacity != 0 ? capacity : 1));
        if (out == nullptr) return false;
        uint32_t produced = capacity;
        const bool ok = LzmaDecompress(out, produced, in, inLength);
        std::free(out);
        if (!ok || produced < capacity) return false;
        if (capacity == expected) return true;
        capacity = expected - capacity < capacity ? expected : 2 * capacity;
    }
}

}  // namespace System_SComp
