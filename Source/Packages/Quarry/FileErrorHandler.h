// What an archived file's read and write handlers ask when something inside
// the file goes wrong: may the operation go on? The default handler always
// says no, so the failure reaches the caller; the repair handler lets reads
// go on past bad sectors and lists them.
#pragma once

#include <cstdint>
#include <vector>

struct IOUnit;

namespace Corvalde::Quarry {

class QpkErrorHandler {
public:
    virtual ~QpkErrorHandler();
    // The sector offset table is unreadable.
    virtual bool OnOffsetTableError(IOUnit* unit);
    // The sector checksum table is too long, unreadable or not decompressible.
    virtual bool OnChecksumTableError(IOUnit* unit);
    // A sector could not be read, deciphered, checked or decompressed.
    virtual bool OnSectorError(uint32_t sector);
    virtual bool OnRawReadError(IOUnit* unit, void* buffer, uint64_t position, uint32_t count);
    // A read or write of a file stored without sectors failed.
    virtual bool OnFileReadError(IOUnit* unit, void* buffer, uint64_t position, uint32_t count);
    virtual bool OnFileWriteError(IOUnit* unit, const void* buffer, uint64_t position, uint32_t count);
    // Copies the list of bad sectors out.
    virtual bool GetBadSectors(std::vector<uint32_t>& out);
};

// Lets reading go on past bad sectors, keeping their indices in the order
// they were met (a sector met twice is listed twice).
class QpkRepairErrorHandler : public QpkErrorHandler {
public:
    bool OnSectorError(uint32_t sector) override;
    bool GetBadSectors(std::vector<uint32_t>& out) override;

private:
    std::vector<uint32_t> badSectors_;
};

// The handler a unit opened with these flags gets: the repair handler with
// open flag 0x800, else the default one.
QpkErrorHandler* NewErrorHandler(uint32_t openFlags);

}  // namespace Corvalde::Quarry
