// The handlers that know how an archived file is stored. The archived-file
// layer hands every byte of a file to its unit's handler:
//
//   IOHandler                      the source unit and the base position
//   QuarryReadHandler              raw files (stored bytes are the file)
//     QuarryReadWriteHandler         writing raw files
//       QuarryInPlaceReadWriteHandler  rewriting a raw file in its place
//   SectorReadHandler              sectored files: offset table, checksums,
//                                  cipher, decompression, one-sector buffer
//     SectorReadWriteHandler         writing sectored files
//       SectorInPlaceReadWriteHandler  rewriting a sectored file in place
//
// The write operations live in SectorWriters.cpp.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "Corvalde/Sys/Buffer.h"
#include "Quarry/QFile.h"
#include "Quarry/QpkFormat.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace System_Quarry {

class IOHandler {
public:
    // source gets a reference of the handler's own (null is allowed: every
    // read then fails).
    IOHandler(IOUnit* unit, IOUnit* source, uint64_t base);
    virtual ~IOHandler();
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    virtual bool Read(void* buffer, uint64_t position, uint32_t count);
    virtual bool FirstRead(void* buffer, uint64_t position, uint32_t count);
    virtual bool Write(const void* buffer, uint64_t position, uint32_t count);
    virtual bool Flush();
    // min(count, size - position), 0 when that is not positive.
    virtual uint32_t ClipCount(uint32_t count, uint64_t position);
    virtual void ReloadBase();
    virtual bool Grow();
    virtual bool ReadRaw(void* buffer, uint64_t position, uint32_t count);
    virtual bool WriteRaw(const void* buffer, uint64_t position, uint32_t count);

    // Reads and writes the stored bytes through source from base on.
    void SetSource(IOUnit* source, uint64_t base);
    IOUnit* Source() const { return source_; }
    uint64_t Base() const { return base_; }

protected:
    static uint32_t Clip(uint32_t count, uint64_t position, uint64_t size);
    // Exactly count bytes of the source at base + position.
    bool ReadSource(void* buffer, uint64_t position, uint32_t count);

    IOUnit* unit_;
    IOUnit* source_ = nullptr;
    uint64_t base_;
};

class QuarryReadHandler : public IOHandler {
public:
    using IOHandler::IOHandler;
    bool Read(void* buffer, uint64_t position, uint32_t count) override;
    bool FirstRead(void* buffer, uint64_t position, uint32_t count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    uint32_t ClipCount(uint32_t count, uint64_t position) override;
    bool ReadRaw(void* buffer, uint64_t position, uint32_t count) override;
};

class QuarryReadWriteHandler : public QuarryReadHandler {
public:
    using QuarryReadHandler::QuarryReadHandler;
    ~QuarryReadWriteHandler() override;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    bool Flush() override;

protected:
    // What the writes aim at: the stored size of a sectored record copied
    // in raw, else the file size.
    uint64_t Target() const;
    bool StoreRecord();

    uint64_t bytesWritten_ = 0;
    uint64_t allocated_ = 0;  // bytes allocated at the first write
    bool placed_ = false;      // this handler gave the file its place
    bool flushed_ = false;
};

class QuarryInPlaceReadWriteHandler : public QuarryReadWriteHandler {
public:
    using QuarryReadWriteHandler::QuarryReadWriteHandler;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
};

// What a sector handler did, for tests that check which path a read took.
struct SectorReadCounters {
    uint32_t bufferedDecodes = 0;  // sectors decoded into the one-sector buffer
    uint32_t directSectors = 0;    // sectors decoded straight into the caller's buffer
    uint32_t tableLoads = 0;
};

class SectorReadHandler : public IOHandler {
public:
    SectorReadHandler(IOUnit* unit, IOUnit* source, uint64_t base, uint32_t sectorSize, uint64_t archiveStart);

    bool Read(void* buffer, uint64_t position, uint32_t count) override;
    bool FirstRead(void* buffer, uint64_t position, uint32_t count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    uint32_t ClipCount(uint32_t count, uint64_t position) override;
    bool ReadRaw(void* buffer, uint64_t position, uint32_t count) override;

    // Whether reads start with FirstRead (a multi-sector file whose offset
    // table is not loaded yet).
    bool NeedsFirstRead() const { return !tableLoaded_; }
    const SectorReadCounters& Counters() const { return counters_; }

protected:
    enum class Decompressor { SComp, Implode };

    bool LoadOffsetTable();
    bool LoadChecksumTable();
    uint32_t SectorLength(uint32_t sector) const;
    // Decodes one sector from its stored bytes (which it may change) into out.
    bool DecodeSector(uint8_t* out, uint8_t* stored, uint32_t storedLength, uint32_t expected, uint32_t sector);
    bool DirectRead(uint8_t* out, uint32_t first, uint32_t last);
    bool LoadIntoBuffer(uint32_t sector);
    bool EnsureSectorBuffer(uint32_t length);
    // A sector's length (a single unit's claimed size) against what its
    // stored bytes can decode to; LongSectorsFit checks the sectors over
    // 1 MiB of a range of a sectored file.
    bool SectorSizeFits(uint32_t sector, uint32_t expected);
    bool LongSectorsFit(uint32_t first, uint32_t last);

    uint32_t sectorSize_;
    uint32_t fileKey_ = 0;
    bool enciphered_ = false;
    bool checking_ = false;
    bool tableLoaded_ = false;
    bool damaged_ = false;  // the sizes cannot be read safely at all
    bool sizeChecked_ = false;  // a single unit's size passed SectorSizeFits
    Decompressor decompressor_ = Decompressor::SComp;
    uint32_t sectorCount_ = 0;
    // n + 2 words; {0, stored size} for a single-unit file.
    Corvalde::Quarry::TableVector<uint32_t> offsets_;
    Corvalde::Quarry::TableVector<uint32_t> checksums_;
    uint32_t firstDirect_ = 0;
    uint32_t lastDirect_ = 0;
    // The one-sector buffer: inline up to 4096 bytes, else a block taken
    // without stopping the process (a single-unit file's sector is the file).
    Corvalde::Util::Buffer<4096> sectorBuffer_;
    struct FreeBlock {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], FreeBlock> largeSector_;
    uint8_t* sectorData_ = nullptr;
    uint32_t sectorCapacity_ = 0;
    int64_t heldSector_ = -1;
    SectorReadCounters counters_;
};

class SectorReadWriteHandler : public SectorReadHandler {
public:
    SectorReadWriteHandler(IOUnit* unit, IOUnit* source, uint64_t base, uint32_t sectorSize, uint64_t archiveStart,
                           std::vector<std::pair<uint8_t, uint8_t>> compression);
    ~SectorReadWriteHandler() override;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    bool Flush() override;
    bool Grow() override;
    bool WriteRaw(const void* buffer, uint64_t position, uint32_t count) override;
    // Room for the encoded form: the file, its offset table and a stored
    // checksum block.
    uint64_t EncodedBound() const;

protected:
    bool SetUp();
    // Compresses sectors first..first+count-1 from data (length bytes in
    // all) and writes them raw after the ones before.
    bool WriteSectors(const uint8_t* data, uint32_t first, uint32_t count, uint32_t length);
    bool EnsurePlace();
    bool Finish();
    void Abandon();

    uint32_t bytesWritten_ = 0;
    uint32_t archiveSectorSize_ = 0;
    uint32_t unitSize_ = 0;  // the size of one written sector (the file for a single unit)
    uint32_t writeCount_ = 0;  // n
    bool setUp_ = false;
    bool finished_ = false;
    bool failed_ = false;
    uint32_t writeKey_ = 0;
    uint64_t declaredSize_ = 0;  // the file size given at creation, reserved for it
    bool abandoned_ = false;
    Corvalde::Quarry::Bytes pending_;
    uint32_t pendingLength_ = 0;
    Corvalde::Quarry::Bytes work_;
    Corvalde::Quarry::TableVector<uint32_t> sums_;
    std::vector<std::pair<uint8_t, uint8_t>> compression_;
    bool ownsOffsetTable_ = false;
    bool tookAppendPosition_ = false;
};

// Rewrites a whole sectored file into its old place. The new stored form is
// built in memory first and written only when it fits, so a rewrite that
// does not fit leaves the file as it was.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    bool WriteRaw(const void* buffer, uint64_t position, uint32_t count) override;

private:
    bool staging_ = false;
    uint64_t limit_ = 0;  // the old stored size
    Corvalde::Quarry::Bytes staged_;
    uint64_t stagedLength_ = 0;
};

// Builds the handler for an archived unit whose record, name and archive
// are set, from the open flags and the archive that holds its tables (0x400 raw stored bytes, 0x200 in place,
// 0x4 writing). Null when memory for it cannot be had.
std::unique_ptr<IOHandler> MakeHandler(IOUnit* unit, Corvalde::Quarry::Archive* archive, uint32_t openFlags);

}  // namespace System_Quarry

// The layer state of an archived unit.
struct IOSectorHandler {
    std::unique_ptr<System_Quarry::IOHandler> handler;
};
