// Names from "(listfile)" and attributes from "(attributes)".
//
// 1. The hash table keeps only hashes; a listed name is matched to entries by
//    its check-hash pair alone, whatever their locale and platform.
// 2. The four special names are named from their hashes, never from the
//    listfile, and are held with index -1 so that the listfile writer leaves
//    them out.
// 3. The delta flags of "(attributes)" are a bit array of ceil((n - 1) / 8)
//    bytes for n blocks; older writers stored 4 n bytes. Bits past the end of
//    the array read as 0.
#include "Quarry/ArchiveNames.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "Quarry/Archive.h"
#include "Quarry/CompactTables.h"

namespace Corvalde::Quarry {

// A line counts only once its \r or \n is met, so text after the last break is not visited. Empty
// lines are skipped, which also makes \r\n act as one break. The visitor gets a pointer into data
// with no terminating zero, and ends the walk by returning false.
void VisitListfile(const uint8_t* data, std::size_t size, const ListfileLineVisitor& visit)
{
    std::size_t begin = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != '\r' && data[i] != '\n') continue;
        std::size_t length = i - begin;
        // An overlong line ends the whole walk instead of being skipped, so the lines after it are
        // not visited either.
        if (length >= kMaxListfileLine) break;
        if (length > 0 && !visit(reinterpret_cast<const char*>(data + begin), length)) return;
        begin = i + 1;
    }
}

// Unlike VisitListfile, this passes empty lines on and sets no length limit. For "a\r\n\r\nb\n" it
// visits "a", "" and "b", where the other visits "a" and "b".
void VisitListfileCompact(const uint8_t* data, std::size_t size, const ListfileLineVisitor& visit)
{
    std::size_t begin = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != '\r' && data[i] != '\n') continue;
        if (!visit(reinterpret_cast<const char*>(data + begin), i - begin)) return;
        // Without this step each \r\n pair would yield an extra empty line.
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
        begin = i + 1;
    }
}

namespace {

std::vector<std::string> Collect(void (*walk)(const uint8_t*, std::size_t, const ListfileLineVisitor&),
                                 const uint8_t* data, std::size_t size)
{
    std::vector<std::string> lines;
    walk(data, size, [&lines](const char* line, std::size_t length) {
        lines.emplace_back(line, length);
        return true;
    });
    return lines;
}

}  // namespace

std::vector<std::string> SplitListfile(const uint8_t* data, std::size_t size)
{
    return Collect(VisitListfile, data, size);
}

std::vector<std::string> SplitListfileCompact(const uint8_t* data, std::size_t size)
{
    return Collect(VisitListfileCompact, data, size);
}

// Returns true when every live entry ended up with a name. A listed name that matches no entry is
// reported but does not change the result, and a null listfile is enough when the special names
// cover all live entries.
bool LoadNamesFromHashTable(const HashEntry* entries, uint32_t count, const Bytes* listfile,
                            const char* archiveName, NameSet& names)
{
    // Check pair -> slots holding it, in slot order.
    std::unordered_multimap<uint64_t, uint32_t> byPair;
    std::vector<uint8_t> named(count, 0);
    uint32_t unnamed = 0;
    for (uint32_t slot = 0; slot < count; ++slot) {
        if (entries[slot].blockIndex >= kHashDeleted) continue;
        byPair.emplace(entries[slot].checkA | (uint64_t(entries[slot].checkB) << 32), slot);
        ++unnamed;
    }
    // Pairs already named, with their result: a damaged table may give one
    // pair to every entry, and a listfile may repeat its name on every line.
    std::unordered_map<uint64_t, int64_t> done;
    // Marks every entry of the pair named; the first slot's block index, or
    // -2 when no entry has the pair.
    auto nameEntries = [&](const char* name, std::size_t length) -> int64_t {
        const uint64_t pair = HashNameCheckPair(name, length);
        if (auto known = done.find(pair); known != done.end()) return known->second;
        auto range = byPair.equal_range(pair);
        int64_t firstSlot = -1;
        for (auto it = range.first; it != range.second; ++it) {
            if (!named[it->second]) {
                named[it->second] = 1;
                --unnamed;
            }
            // The lowest slot is picked by comparison, so the order in which the map yields equal
            // keys does not matter: slots 9, 4 and 7 give 4.
            if (firstSlot < 0 || it->second < firstSlot) firstSlot = it->second;
        }
        const int64_t result = firstSlot < 0 ? -2 : int64_t(entries[firstSlot].blockIndex);
        done.emplace(pair, result);
        return result;
    };

    // Naming the special files here also lowers unnamed for their entries, so a listfile that
    // leaves them out still counts as complete.
    for (const char* special : kSpecialNames)
        if (nameEntries(special, std::strlen(special)) != -2) names.emplace(special, -1);

    if (listfile) {
        VisitListfile(listfile->data(), listfile->size(), [&](const char* line, std::size_t length) {
            int64_t block = nameEntries(line, length);
            if (block == -2)
                std::fprintf(stderr, "Listfile references unknown file \"%.*s\"!\n", int(length), line);
            else
                names.emplace(std::string(line, length), int32_t(block));
            return true;
        });
    }
    if (unnamed > 0) {
        std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archiveName);
        return false;
    }
    return true;
}

// Keeps each visited line as a name, found or not. A name that is too long for a key gets index
// -1. Unlike the hash table path, it reports nothing and returns true even without a listfile.
bool LoadNamesFromCompactTable(const CompactNameTable& table, const CompactBlockTable& blocks,
                               const Bytes* listfile, NameSet& names)
{
    if (listfile) {
        VisitListfileCompact(listfile->data(), listfile->size(), [&](const char* line, std::size_t length) {
            const int64_t block =
                length <= kMaxCompactNameLength ? table.Find(CompactNameKey(line, length), blocks) : -1;
            names.emplace(std::string(line, length), int32_t(block));
            return true;
        });
    }
    return true;
}

// Checks the whole layout before feeding the sink, so a refused file leaves nothing half applied.
// The flags word is the second half of the 8 leading bytes. The arrays whose flags are set follow
// in the order CRC, file time, MD5, delta.
bool ApplyAttributes(const uint8_t* data, std::size_t size, uint32_t n, AttributeSink& sink)
{
    if (size < 8 || size > MaxAttributesSize(n)) return false;
    const uint32_t flags = ReadLE32(data + 4);
    // Rounds up: n = 9 gives (8 + 7) / 8 = 1 byte and n = 10 gives 16 / 8 = 2.
    const uint64_t deltaBits = n > 0 ? (uint64_t(n) - 1 + 7) / 8 : 0;
    uint64_t sum = 8;
    if (flags & kAttributeCRC32) sum += 4 * uint64_t(n);
    if (flags & kAttributeFileTime) sum += 8 * uint64_t(n);
    if (flags & kAttributeMD5) sum += 16 * uint64_t(n);
    uint64_t deltaLength = 0;
    if (flags & kAttributeDelta) {
        const uint64_t remaining = size >= sum ? size - sum : 0;
        // The bytes left over decide which form was stored. With n = 9 and only CRC and delta set,
        // sum is 8 + 36 = 44. A size of 45 leaves 1 byte, the bit array; 80 leaves 36, the 4 n
        // form; 46 fits neither, so sum becomes 80 and the size check below fails.
        deltaLength = remaining == deltaBits ? deltaBits : 4 * uint64_t(n);
        sum += deltaLength;
    }
    const bool unknownFlags = (flags & ~uint32_t(0xF)) != 0;
    // The loops below have no bounds checks against size and rely on this test. Bytes past the
    // known arrays are accepted only when a flag above the lowest four bits is set.
    if (sum > size || (sum != size && !unknownFlags)) return false;

    const uint8_t* p = data + 8;
    if (flags & kAttributeCRC32) {
        for (uint32_t i = 0; i < n; ++i) sink.SetFileCRC(i, ReadLE32(p + 4 * std::size_t(i)));
        p += 4 * std::size_t(n);
    }
    if (flags & kAttributeFileTime) {
        for (uint32_t i = 0; i < n; ++i) sink.SetFileTime(i, ReadLE64(p + 8 * std::size_t(i)));
        p += 8 * std::size_t(n);
    }
    if (flags & kAttributeMD5) {
        for (uint32_t i = 0; i < n; ++i) sink.SetFileMD5(i, p + 16 * std::size_t(i));
        p += 16 * std::size_t(n);
    }
    if (flags & kAttributeDelta) {
        for (uint32_t i = 0; i < n; ++i) {
            // Block 10 is bit 2 of byte 1. The longer form is read the same way, so only its first
            // ceil(n / 8) bytes count.
            const bool set = i / 8 < deltaLength && ((p[i / 8] >> (i % 8)) & 1);
            sink.SetDeltaFlag(i, set);
        }
    }
    sink.ClearCheckMD5Flags();
    return true;
}

// ---------------------------------------------------------------------------
// The archive's names and attributes.

namespace {

// With full tables every value lands in the block record; with compact
// tables only what the open flags keep.
class ArchiveAttributeSink : public AttributeSink {
public:
    explicit ArchiveAttributeSink(Archive* archive) : archive_(archive) {}
    // The Quarry:: prefix is needed, as the plain name would find this member, which hides the
    // free function. The bool result is dropped, so an index the setter refuses does not fail the
    // load.
    void SetFileCRC(uint32_t index, uint32_t crc) override { Quarry::SetFileCRC(archive_, index, crc); }
    void SetFileTime(uint32_t index, uint64_t time) override { Quarry::SetFileTime(archive_, index, time); }
    void SetFileMD5(uint32_t index, const uint8_t* md5) override { Quarry::SetFileMD5(archive_, index, md5); }
    void SetDeltaFlag(uint32_t index, bool set) override { Quarry::SetDeltaFlag(archive_, index, set); }
    void ClearCheckMD5Flags() override
    {
        for (BlockRecord& r : archive_->blocks) r.checkMD5 = 0;
    }

private:
    Archive* archive_;
};

}  // namespace

// An archive without the attributes file counts as success. False means that the file is there but
// could not be read, or that its size does not fit the block count.
bool LoadAttributes(Archive* archive)
{
    const int64_t index = archive->FindBlockIndex(kAttributesName, std::strlen(kAttributesName));
    if (index < 0) return true;
    BlockRecord record{};
    if (!archive->ReadBlockRecord(uint32_t(index), record)) return false;
    const uint32_t n = archive->BlockCount();
    // Refuse an oversized file before reading it.
    if (record.fileSize < 8 || record.fileSize > MaxAttributesSize(n)) return false;
    Bytes data;
    if (ReadSpecialFile(archive, kAttributesName, data) != SpecialFileResult::Ok) return false;
    ArchiveAttributeSink sink(archive);
    return ApplyAttributes(data.data(), data.size(), n, sink);
}

// Only the first of several overlapping acquires loads; later ones return the stored result. The
// count goes up even when the result is 0, so each call needs its ReleaseListfile.
uint8_t AcquireListfile(Archive* archive)
{
    if (archive->listfileAcquireCount++ > 0) return archive->listfileComplete;
    LoadArchiveTables(archive);
    archive->names.clear();
    Bytes listfile;
    SpecialFileResult listed = ReadSpecialFile(archive, kListfileName, listfile);
    const Bytes* text = listed == SpecialFileResult::Ok ? &listfile : nullptr;
    bool complete;
    // compactBlocks is dereferenced without a test, so it must be set whenever this branch is
    // taken. With a null text, the hash table branch still finds the special names.
    if (archive->compactNames && archive->hashEntries.empty())
        complete = LoadNamesFromCompactTable(*archive->compactNames, *archive->compactBlocks, text, archive->names);
    else
        complete = LoadNamesFromHashTable(archive->hashEntries.data(), uint32_t(archive->hashEntries.size()), text,
                                          archive->name, archive->names);
    archive->nameCount = uint32_t(archive->names.size());
    archive->listfileComplete = complete ? 1 : 0;
    archive->listfileFailed = listed == SpecialFileResult::Failed ? 1 : 0;
    return archive->listfileComplete;
}

// The last release drops the names, so they may be used only between an acquire and its release.
void ReleaseListfile(Archive* archive)
{
    if (--archive->listfileAcquireCount > 0) return;
    archive->names.clear();
    archive->nameCount = 0;
    archive->listfileComplete = 0;
    archive->listfileFailed = 0;
}

// Like SetFileTime, SetFileMD5 and SetDeltaFlag, sends the value to the compact table when there
// is one and otherwise to the full record, where an index past the end gives false.
bool SetFileCRC(Archive* a, uint32_t index, uint32_t crc)
{
    if (a->compactBlocks) return a->compactBlocks->SetFileCRC(index, crc);
    if (index >= a->blocks.size()) return false;
    a->blocks[index].crc32 = crc;
    return true;
}

bool SetFileTime(Archive* a, uint32_t index, uint64_t time)
{
    if (a->compactBlocks) return a->compactBlocks->SetFileTime(index, time);
    if (index >= a->blocks.size()) return false;
    a->blocks[index].fileTime = time;
    return true;
}

bool SetFileMD5(Archive* a, uint32_t index, const uint8_t* md5)
{
    if (a->compactBlocks) return a->compactBlocks->SetFileMD5(index, md5);
    if (index >= a->blocks.size()) return false;
    std::memcpy(a->blocks[index].md5, md5, 16);
    return true;
}

bool SetCheckMD5Flag(Archive* a, uint32_t index, bool set)
{
    // Compact entries keep the flag only with 0x200, and are never written
    // after the conversion.
    if (a->compactBlocks) return false;
    if (index >= a->blocks.size()) return false;
    a->blocks[index].checkMD5 = set ? 1 : 0;
    return true;
}

bool SetDeltaFlag(Archive* a, uint32_t index, bool set)
{
    if (a->compactBlocks) return a->compactBlocks->SetDeltaFlag(index, set);
    if (index >= a->blocks.size()) return false;
    a->blocks[index].deltaFlag = set ? 1 : 0;
    return true;
}

// Replaces the whole record, so a CRC, time, MD5 or flag set earlier is lost unless record carries
// it. Refused with compact tables.
bool SetBlockRecord(Archive* a, uint32_t index, const BlockRecord& record)
{
    if (a->compactBlocks || index >= a->blocks.size()) return false;
    a->blocks[index] = record;
    return true;
}

}  // namespace Corvalde::Quarry
