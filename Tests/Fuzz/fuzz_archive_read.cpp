// An archive in memory: open it, read every listed file and walk it with
// the enumerator in name and in block order (every kind of entry, the whole
// tree); then open it with compact tables and load its names again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Corvalde/Sys/Buffer.h"
#include "Corvalde/Sys/Error.h"
#include "Quarry/Archive.h"
#include "Quarry/Enumerators.h"
#include "Quarry/QFileRead.h"

namespace {

// Enough to cross several sectors of every file while a claimed size of
// gigabytes cannot turn one input into minutes of reading.
constexpr uint64_t kReadLimit = 1u << 20;

std::vector<std::string> ListedNames(ArchiveHandle handle)
{
    std::vector<std::string> names;
    Corvalde::Quarry::ArchiveLock hold(handle);
    if (!hold) return names;
    Corvalde::Quarry::LoadArchiveTables(hold.get());
    Corvalde::Quarry::AcquireListfile(hold.get());
    for (const auto& entry : hold->names) names.push_back(entry.first);
    Corvalde::Quarry::ReleaseListfile(hold.get());
    return names;
}

void ReadEveryFile(ArchiveHandle handle, const std::vector<std::string>& names)
{
    std::vector<uint8_t> piece(65536);
    for (const std::string& name : names) {
        QFileHandle* file = nullptr;
        if (QFileOpenFileEx(handle, name.c_str(), nullptr, 0, &file) == 0) continue;
        QFileGetFileSize(file);
        uint64_t done = 0;
        uint32_t read = 0;
        while (done < kReadLimit && QFileReadFile(file, piece.data(), uint32_t(piece.size()), &read) && read != 0)
            done += read;
        QFileCloseFile(file);
    }
}

void Enumerate(ArchiveHandle handle)
{
    for (uint32_t flags : {0x1Fu, 0x0Fu}) {
        Corvalde::Quarry::Enumerator* e = nullptr;
        if (!QFileOpenArchiveEnumerator(handle, nullptr, flags, &e)) continue;
        char name[1024];
        for (int n = 0; n < 100000; ++n) {
            const int32_t status = QFileEnumeratorNext(e, name, sizeof name);
            if (status < 2 || status == 6) break;
        }
        QFileCloseEnumerator(e);
    }
}

// The memory unit reads and may write the caller's buffer: each open gets
// its own copy of the input.
ArchiveHandle Open(const uint8_t* data, size_t size, uint32_t flags, Corvalde::Util::Buffer<0, unsigned char>& bytes)
{
    bytes.Allocate(size);
    if (size != 0) std::memcpy(bytes.data, data, size);
    QFileHandle* unit = nullptr;
    if (!QFileCreateMemoryIOUnit(&unit, &bytes)) return nullptr;
    ArchiveHandle handle = nullptr;
    if (!QFileOpenArchiveFromIOUnit(unit, "fuzz.qpk", 0, flags, &handle)) handle = nullptr;
    QFileCloseFile(unit);
    return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Corvalde::Error::SetChain(nullptr);
    {
        Corvalde::Util::Buffer<0, unsigned char> bytes;
        if (ArchiveHandle handle = Open(data, size, 0, bytes)) {
            ReadEveryFile(handle, ListedNames(handle));
            Enumerate(handle);
            QFileCloseArchive(handle);
        }
    }
    {
        // Compact tables, every attribute kept.
        Corvalde::Util::Buffer<0, unsigned char> bytes;
        if (ArchiveHandle handle = Open(data, size, 0x400 | 0x40 | 0x80 | 0x100 | 0x200 | 0x1000, bytes)) {
            ListedNames(handle);
            QFileCloseArchive(handle);
        }
    }
    Corvalde::Error::SetChain(nullptr);
    return 0;
}
