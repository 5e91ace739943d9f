// Reading a 256 MiB archived file stored in zlib sectors (4096 and 65536
// bytes) through QFileReadFile in 1 MiB pieces, from an archive in the page
// cache, against inflating the same sector streams with zlib from memory
// into a buffer. A third case reads random 4 KiB ranges, which go through
// the one-sector buffer. The archive is written once per sector size into
// the temporary folder and removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Quarry/Archive.h"
#include "Quarry/QFileRead.h"
#include "Quarry/QpkFormat.h"
#include "Quarry/SComp.h"

namespace {

using namespace Corvalde::Quarry;

// Builds one archive per sector size, writes it to disk, and times three ways of getting its 256
// MiB back. Fixture makes the data and the archive on first use and keeps the compressed sectors
// in memory, so the inflate case and the two reading cases work on the same streams. Each case
// fetches its fixture before its timed loop, which keeps the building out of the figures. The
// sector size arrives as the benchmark argument and selects the fixture.
constexpr uint32_t kFileSize = 256u << 20;
constexpr uint32_t kPiece = 1u << 20;
constexpr const char* kName = "big.bin";

// Text-like bytes that zlib shrinks about threefold.
std::vector<uint8_t> MakeData()
{
    std::vector<uint8_t> data(kFileSize);
    std::mt19937 random(7);
    static const char* words[] = {"archive ", "sector ", "stream ", "install ", "patch ", "player ", "data ", "map "};
    std::size_t at = 0;
    while (at < data.size()) {
        const char* w = words[random() % 8];
        // Both the word and the optional digit stop at the end of the buffer, so the last word may
        // be cut short but the size is exactly kFileSize.
        for (; *w != '\0' && at < data.size(); ++w) data[at++] = uint8_t(*w);
        if (at < data.size() && random() % 4 == 0) data[at++] = uint8_t('0' + random() % 10);
    }
    return data;
}

struct Stored {
    std::string path;
    uint32_t sectorSize;
    std::vector<std::vector<uint8_t>> sectors;  // compressed, with their method byte
};

// Lays out header, sector offset table, sectors, hash table and block table in that order. Returns
// the path, or an empty string if the file cannot be opened; stored.sectors is filled either way.
std::string WriteArchive(uint32_t sectorSize, const std::vector<uint8_t>& data, Stored& stored)
{
    const uint32_t n = (kFileSize + sectorSize - 1) / sectorSize;
    // The offset table comes first and has one entry more than there are sectors, the last marking
    // the end of the data. With 4096-byte sectors n is 65536, the table takes 262148 bytes, and so
    // the first sector's offset is 262148.
    std::vector<uint8_t> file(4 * (n + 1));
    const System_SComp::CompressionPair zlib{System_SComp::kMethodZlib, 0};
    for (uint32_t i = 0; i < n; ++i) {
        WriteLE32(&file[4 * i], uint32_t(file.size()));
        std::vector<uint8_t> out(sectorSize);
        // length goes in as the room in out and comes back as the compressed size, to which out is
        // then cut.
        uint32_t length = sectorSize;
        bool noIntegrity = false;
        const uint32_t in = std::min<uint32_t>(sectorSize, kFileSize - i * sectorSize);
        System_SComp::Compress(out.data(), length, noIntegrity, &data[std::size_t(i) * sectorSize], in, 1, &zlib);
        out.resize(length);
        file.insert(file.end(), out.begin(), out.end());
        stored.sectors.push_back(std::move(out));
    }
    WriteLE32(&file[4 * n], uint32_t(file.size()));

    // Zeros hold the header's place until the table positions and the total size are known;
    // EncodeHeader fills them in last.
    std::vector<uint8_t> archive(kHeaderSizeV1, 0);
    const uint32_t dataPos = uint32_t(archive.size());
    archive.insert(archive.end(), file.begin(), file.end());
    constexpr uint32_t kHashCount = 4;
    std::vector<HashEntry> hash(kHashCount);
    std::memset(hash.data(), 0xFF, sizeof(HashEntry) * kHashCount);
    InsertHashEntry(hash.data(), kHashCount, kName, std::strlen(kName), 0);
    // Fields are written one by one in little-endian order, 16 bytes an entry, so the layout
    // depends neither on the host's byte order nor on struct padding. Enciphering has to wait for
    // the last field.
    std::vector<uint8_t> hashBytes(16 * kHashCount);
    for (uint32_t i = 0; i < kHashCount; ++i) {
        WriteLE32(&hashBytes[16 * i], hash[i].checkA);
        WriteLE32(&hashBytes[16 * i + 4], hash[i].checkB);
        WriteLE16(&hashBytes[16 * i + 8], hash[i].locale);
        hashBytes[16 * i + 10] = hash[i].platform;
        hashBytes[16 * i + 11] = hash[i].reserved;
        WriteLE32(&hashBytes[16 * i + 12], hash[i].blockIndex);
    }
    EncipherBytes(hashBytes.data(), hashBytes.size(), HashTableKey());
    const uint32_t hashPos = uint32_t(archive.size());
    archive.insert(archive.end(), hashBytes.begin(), hashBytes.end());
    std::vector<uint8_t> block(16);
    // The stored size counts the offset table as well as the sectors; the field after it is the
    // unpacked size.
    WriteLE32(&block[0], dataPos);
    WriteLE32(&block[4], uint32_t(file.size()));
    WriteLE32(&block[8], kFileSize);
    WriteLE32(&block[12], 0x80000200);
    EncipherBytes(block.data(), block.size(), BlockTableKey());
    const uint32_t blockPos = uint32_t(archive.size());
    archive.insert(archive.end(), block.begin(), block.end());

    ArchiveHeader h{};
    h.magic = kHeaderMagic;
    h.headerSize = kHeaderSizeV1;
    h.archiveSize = uint32_t(archive.size());
    h.formatVersion = 1;
    // The shift is the power of two by which a sector exceeds 512 bytes: 4096 / 512 = 8 gives 3,
    // 65536 / 512 = 128 gives 7.
    h.sectorShift = uint16_t(__builtin_ctz(sectorSize / 512));
    h.hashTablePos = hashPos;
    h.blockTablePos = blockPos;
    h.hashTableCount = kHashCount;
    h.blockTableCount = 1;
    EncodeHeader(h, archive.data());

    const std::string path = "/tmp/quarry-extract-bench-" + std::to_string(getpid()) + "-" +
                             std::to_string(sectorSize) + ".qpk";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return std::string();
    std::fwrite(archive.data(), 1, archive.size(), out);
    std::fclose(out);
    return path;
}

Stored& Fixture(uint32_t sectorSize)
{
    static std::map<uint32_t, std::unique_ptr<Stored>> fixtures;
    std::unique_ptr<Stored>& slot = fixtures[sectorSize];
    if (!slot) {
        static const std::vector<uint8_t> data = MakeData();
        slot = std::make_unique<Stored>();
        slot->sectorSize = sectorSize;
        slot->path = WriteArchive(sectorSize, data, *slot);
        // Constructed after fixtures and therefore destroyed before it, so the destructor can
        // still walk the map to remove the files.
        static struct Cleanup {
            ~Cleanup()
            {
                for (auto& entry : fixtures)
                    if (entry.second) std::remove(entry.second->path.c_str());
            }
        } cleanup;
    }
    return *slot;
}

void BM_InflateFromMemory(benchmark::State& state)
{
    Stored& s = Fixture(uint32_t(state.range(0)));
    std::vector<uint8_t> out(kFileSize);
    for (auto _ : state) {
        for (std::size_t i = 0; i < s.sectors.size(); ++i) {
            // uncompress takes the room in length and overwrites it with the size produced, so it
            // is set again for each sector. The zlib stream starts after the method byte.
            uLongf length = s.sectorSize;
            const std::vector<uint8_t>& sector = s.sectors[i];
            uncompress(&out[i * s.sectorSize], &length, sector.data() + 1, uLong(sector.size() - 1));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

void BM_ReadFile(benchmark::State& state)
{
    Stored& s = Fixture(uint32_t(state.range(0)));
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(s.path.c_str(), 0, 0, &archive)) {
        state.SkipWithError("cannot open the archive");
        return;
    }
    QFileHandle* file = nullptr;
    QFileOpenFile(archive, kName, 0, &file);
    std::vector<uint8_t> out(kPiece);
    for (auto _ : state) {
        QFileSetFilePointer(file, 0, nullptr, 0);
        uint32_t read = kPiece;
        // A full piece means there may be more. The file is exactly 256 pieces, so a 257th call,
        // with nothing left to read, ends the loop.
        while (read == kPiece) {
            if (!QFileReadFile(file, out.data(), kPiece, &read)) {
                state.SkipWithError("read failed");
                break;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

void BM_ReadRandomRanges(benchmark::State& state)
{
    Stored& s = Fixture(uint32_t(state.range(0)));
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(s.path.c_str(), 0, 0, &archive)) {
        state.SkipWithError("cannot open the archive");
        return;
    }
    QFileHandle* file = nullptr;
    QFileOpenFile(archive, kName, 0, &file);
    std::mt19937 random(3);
    uint8_t out[4096];
    for (auto _ : state) {
        // The modulus keeps the whole range inside the file: the highest start is 268431359.
        // Starts are not aligned, so with 4096-byte sectors nearly every read touches two of them:
        // start 5000 covers bytes 5000 to 9095, in sectors 1 and 2.
        QFileSetFilePointer(file, int64_t(random() % (kFileSize - sizeof out)), nullptr, 0);
        uint32_t read = 0;
        QFileReadFile(file, out, sizeof out, &read);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof out));
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

}  // namespace

BENCHMARK(BM_InflateFromMemory)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRandomRanges)->Arg(4096)->Arg(65536);
