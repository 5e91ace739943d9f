// The layer descriptors of the IO stack and the states of the layers that
// keep one per unit. Internal to the archive library (and its tests).
#pragma once

#include <cstdint>

#include "Corvalde/Sys/BlockCache.h"
#include "Quarry/QFile.h"

// The bottom record of every stack: every entry fails.
extern const IOLayer kIOTemplateLayer;
// Bit 0x1: a core file.
extern const IOLayer kIODiskLayer;
// Bit 0x2: a file stored in an archive.
extern const IOLayer kIOArchivedLayer;
// Bit 0x4: a block of memory.
extern const IOLayer kIOMemoryLayer;
// Bit 0x10: serialises every operation of a unit.
extern const IOLayer kIOLockLayer;
// Bit 0x40: no operations.
extern const IOLayer kIOEmptyLayer;
// Bit 0x8: CRC-32 and MD5 of the bytes written.
extern const IOLayer kIOChecksumLayer;
// Bit 0x200: finds the patch-info header; bit 0x400: reads the patched result.
extern const IOLayer kIOPatchDetectLayer;
extern const IOLayer kIOPatchedLayer;
// Bit 0x100: verified writing, with the alignment unit (0x80) above it.
extern const IOLayer kIOVerifyLayer;
extern const IOLayer kIOAlignLayer;

// Zero-filled parameter block for one operation on unit.
inline IOParams IOMakeParams(uint32_t code, IOUnit* unit)
{
    IOParams params{};
    params.code = code;
    params.unit = unit;
    return params;
}

// Forwards params to the same entry of the record below layer.
inline bool IOForward(IOLayer* layer, IOParams* params) { return IOLayerDispatch(layer->lower, params); }

// Alignment state of one unit.
struct IOAlignState {
    static constexpr uint32_t kCacheEntries = 4;

    uint64_t origin;
    uint64_t end;
    uint64_t writtenEnd;
    uint32_t blockSize;
    uint8_t directWholeBlocks;
    uint8_t shortTail;
    uint32_t cacheAlignment;
    uint8_t writeThrough;
    Corvalde::File::BlockCache cache[kCacheEntries];
    unsigned char* cacheMemory;  // kCacheEntries blocks, null until first use
};

// Turns small reads and writes into whole aligned blocks below, keeping the
// last four blocks.
class IOAlignUnit {
public:
    static constexpr uint32_t kBlockSize = 16777216;
    static constexpr uint32_t kCacheAlignment = 65536;
    // The thread's last file error after a read outside the stream.
    static constexpr uint32_t kRangeError = 10;

    static bool Open(IOLayer* layer, IOParams* params);
    static bool Close(IOLayer* layer, IOParams* params);
    static bool Read(IOLayer* layer, IOParams* params);
    static bool Write(IOLayer* layer, IOParams* params);
    static bool Flush(IOLayer* layer, IOParams* params);
    static bool GetSize(IOLayer* layer, IOParams* params);
    static bool SetSize(IOLayer* layer, IOParams* params);
    static bool DropCaches(IOLayer* layer, IOParams* params);
};

// Verification state of one unit, and the layer that keeps it.
struct IOVerifyUnit {
    static constexpr uint32_t kBlockSize = 1048576;
    static constexpr uint32_t kBlocksPerGroup = 32;

    // One per 32 blocks: block i is bit 0x80000000 >> (i % 32) of the
    // mask of group i / 32 while its checksum is stored but not yet
    // matched by the read-back.
    struct Group {
        uint32_t pending;
        uint32_t checksums[kBlocksPerGroup];
    };

    Group* groups;
    uint32_t groupCount;
    int64_t start;
    uint32_t blockSize;
    int64_t end;

    // The checksum slot of block (false when its group does not exist).
    bool GetChecksum(uint64_t block, uint32_t& out) const;
    bool IsPending(uint64_t block) const;

    static bool Open(IOLayer* layer, IOParams* params);
    static bool Close(IOLayer* layer, IOParams* params);
    static bool Write(IOLayer* layer, IOParams* params);
    static bool Flush(IOLayer* layer, IOParams* params);
    static bool GetInfo(IOLayer* layer, IOParams* params);
    static bool SetSize(IOLayer* layer, IOParams* params);
};

// How many units of a range touch, with room to spare: the range counter
// of the streaming layer's bookkeeping.
struct IORange {
    int32_t unitSize;
    uint64_t offset;
    uint64_t length;
};
uint32_t CountUnitsInRange(const IORange& range);
