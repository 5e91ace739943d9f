// A patch archive in memory at priority 10 over a fixed base archive at
// priority 0: every listed name is read by handle in pieces, loaded whole by
// handle, and loaded through the search order, so that patch detection and
// the patched-file layer run.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "Corvalde/Sys/Buffer.h"
#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Memory.h"
#include "FuzzSupport.h"
#include "Quarry/Archive.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFileRead.h"

namespace {

constexpr uint64_t kReadLimit = 1u << 20;

// The base archive, written once to a scratch folder (the memory unit has
// no flush for the commit), then held in memory and left open for the
// process.
Corvalde::Util::Buffer<0, unsigned char> baseBytes;
ArchiveHandle base = nullptr;

bool OpenBase()
{
    char folder[] = "/tmp/fuzz_archive_patched.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return false;
    const std::string path = std::string(folder) + "/base.qpk";
    ArchiveHandle archive = nullptr;
    Corvalde::Quarry::ArchiveCreationOptions options;
    bool ok = QFileCreateArchive(path.c_str(), 0, 0, &archive, &options);
    if (ok) {
        QFileSetChecksumFlags(archive, 0x5);
        const std::vector<uint8_t> old = Corvalde::Fuzz::FixedOldFile();
        QFileHandle* file = nullptr;
        ok = QFileCreateFile(archive, Corvalde::Fuzz::kBaseFileName, old.size(), 0x200, &file);
        ok = ok && QFileWriteFile(file, old.data(), uint32_t(old.size())) && IOUnitFlush(file);
        if (file != nullptr) QFileCloseFile(file);
        ok = QFileCloseArchive(archive) && ok;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    ::rmdir(folder);
    if (!ok || bytes.empty()) return false;
    baseBytes.Allocate(bytes.size());
    std::memcpy(baseBytes.data, bytes.data(), bytes.size());
    QFileHandle* unit = nullptr;
    if (!QFileCreateMemoryIOUnit(&unit, &baseBytes)) return false;
    ok = QFileOpenArchiveFromIOUnit(unit, "base.qpk", 0, 0, &base);
    QFileCloseFile(unit);
    return ok;
}

std::set<std::string> ListedNames(ArchiveHandle handle)
{
    std::set<std::string> names{Corvalde::Fuzz::kBaseFileName};
    Corvalde::Quarry::ArchiveLock hold(handle);
    if (!hold) return names;
    Corvalde::Quarry::LoadArchiveTables(hold.get());
    Corvalde::Quarry::AcquireListfile(hold.get());
    for (const auto& entry : hold->names) names.insert(entry.first);
    Corvalde::Quarry::ReleaseListfile(hold.get());
    return names;
}

void ReadByHandle(ArchiveHandle handle, const char* name)
{
    QFileHandle* file = nullptr;
    if (QFileOpenFileEx(handle, name, nullptr, 0, &file) == 0) return;
    std::vector<uint8_t> piece(65536);
    uint64_t done = 0;
    uint32_t read = 0;
    while (done < kReadLimit && QFileReadFile(file, piece.data(), uint32_t(piece.size()), &read) && read != 0)
        done += read;
    QFileCloseFile(file);
}

void LoadWhole(ArchiveHandle handle, const char* name)
{
    void* data = nullptr;
    uint64_t size = 0;
    if (QFileLoadFile(handle, name, &data, &size, 0, 0)) QFileUnloadFile(data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Patched files are built whole in memory; sizes from damaged input take
    // the allocation-failure path rather than the fuzzer's malloc limit.
    Corvalde::Memory::SetUncheckedLimitForTesting(std::size_t(256) << 20);
    if (!OpenBase()) std::abort();
    std::atexit([] { QFileCloseArchive(base); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Corvalde::Error::SetChain(nullptr);
    Corvalde::Util::Buffer<0, unsigned char> bytes;
    bytes.Allocate(size);
    if (size != 0) std::memcpy(bytes.data, data, size);
    QFileHandle* unit = nullptr;
    if (!QFileCreateMemoryIOUnit(&unit, &bytes)) return 0;
    ArchiveHandle handle = nullptr;
    if (QFileOpenArchiveFromIOUnit(unit, "patch.qpk", 10, 0, &handle)) {
        for (const std::string& name : ListedNames(handle)) {
            ReadByHandle(handle, name.c_str());
            LoadWhole(handle, name.c_str());
            LoadWhole(nullptr, name.c_str());
        }
        QFileCloseArchive(handle);
    }
    QFileCloseFile(unit);
    Corvalde::Error::SetChain(nullptr);
    return 0;
}
