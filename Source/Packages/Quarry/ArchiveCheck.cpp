// Checking an archive against what it says about itself.
//
// 1. A file's digests are the ones its block record holds; a zero CRC-32 or
//    an all-zero MD5 means none. The raw patch data that an archive opened
//    with flag 0x2000 gives is not the file the digests describe.
// 2. The census matches listed names to hash entries by their check-hash
//    pair, as the name loader does, so a name the listfile cannot carry
//    (too long, or holding a line end) shows up as an unnamed block.
// 3. Verify checks "(listfile)" and "(attributes)" like any file: a damaged
//    listfile must not pass by hiding the files it no longer names.
#include "Quarry/ArchiveCheck.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "Quarry/ArchiveNames.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Quarry {

namespace {

bool AllZero(const uint8_t (&bytes)[16])
{
    return std::all_of(std::begin(bytes), std::end(bytes), [](uint8_t b) { return b == 0; });
}

// Takes the layout of "(attributes)" without storing anything.
class NoAttributeSink : public AttributeSink {
public:
    void SetFileCRC(uint32_t, uint32_t) override {}
    void SetFileTime(uint32_t, uint64_t) override {}
    void SetFileMD5(uint32_t, const uint8_t*) override {}
    void SetDeltaFlag(uint32_t, bool) override {}
    void ClearCheckMD5Flags() override {}
};

constexpr uint32_t kVerifyPiece = 1u << 20;

}  // namespace

void FileDigestCheck::Begin(const BlockRecord& record, bool md5)
{
    crc_ = record.crc32 != 0;
    wantCRC_ = record.crc32;
    crcValue_ = 0;
    md5_ = md5 && !AllZero(record.md5);
    std::memcpy(wantMD5_, record.md5, 16);
    md5Context_ = Hash::MD5::Context{};
}

void FileDigestCheck::Update(const void* data, std::size_t size)
{
    if (crc_) crcValue_ = Hash::CRC32(data, size, crcValue_);
    if (md5_) Hash::MD5::Update(md5Context_, data, size);
}

void FileDigestCheck::AppendPiece(uint32_t crc, uint64_t length)
{
    if (crc_) crcValue_ = uint32_t(crc32_combine64(crcValue_, crc, z_off64_t(length)));
}

const char* FileDigestCheck::Mismatch()
{
    if (crc_ && crcValue_ != wantCRC_) return "CRC-32";
    if (md5_) {
        uint8_t digest[16];
        Hash::MD5::Final(md5Context_, digest);
        md5_ = false;
        if (std::memcmp(digest, wantMD5_, 16) != 0) return "MD5";
    }
    return nullptr;
}

bool GetCheckedRecord(QFileHandle* file, BlockRecord& out)
{
    const BlockRecord* record = IOUnitBlockRecord(file);
    if (record == nullptr) return false;
    const Archive* archive = QFileGetFileArchive(file);
    if (HasAny(record->flags, FileFlags::PatchMask) && archive != nullptr &&
        HasAny(archive->openFlags, ArchiveOpenFlags::RawPatchData))
        return false;
    out = *record;
    return true;
}

bool ReadWholeFile(QFileHandle* file, uint64_t size, bool exact, std::vector<uint8_t>& buffer,
                   const std::function<bool(const uint8_t* data, uint32_t count)>& take)
{
    if (buffer.empty()) buffer.resize(kVerifyPiece);
    for (uint64_t done = 0; done < size;) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(buffer.size(), size - done));
        uint32_t read = 0;
        const bool ok = IOUnitReadAt(file, buffer.data(), done, piece, &read);
        if (read != 0 && !take(buffer.data(), read)) return false;
        if (!ok) return false;
        done += read;
        if (read < piece) return !exact;
    }
    return true;
}

NameCensus CountNames(const Archive* archive, const uint8_t* listfile, std::size_t size)
{
    NameCensus census;
    const HashEntry* entries = archive->hashEntries.data();
    const uint32_t count = archive->HashCount();
    std::unordered_map<uint64_t, std::vector<uint32_t>> blocksByPair;
    for (uint32_t slot = 0; slot < count; ++slot)
        if (entries[slot].blockIndex < kHashDeleted)
            blocksByPair[entries[slot].checkA | (uint64_t(entries[slot].checkB) << 32)].push_back(
                entries[slot].blockIndex);
    std::unordered_set<uint64_t> named;
    for (const char* special : kSpecialNames) named.insert(HashNameCheckPair(special, std::strlen(special)));
    if (listfile != nullptr) {
        std::unordered_set<uint64_t> unknown;
        VisitListfile(listfile, size, [&](const char* line, std::size_t length) {
            const uint64_t pair = HashNameCheckPair(line, length);
            if (blocksByPair.count(pair) != 0) named.insert(pair);
            else unknown.insert(pair);
            return true;
        });
        census.unknown = uint32_t(unknown.size());
    }
    // A block counts as named when any name reaches it.
    std::unordered_set<uint32_t> reached, unreached;
    for (const auto& [pair, blocks] : blocksByPair)
        for (uint32_t block : blocks) (named.count(pair) != 0 ? reached : unreached).insert(block);
    for (uint32_t block : unreached) {
        BlockRecord record{};
        if (reached.count(block) == 0 && archive->ReadBlockRecord(block, record) &&
            HasAny(record.flags, FileFlags::Exists))
            ++census.unnamed;
    }
    return census;
}

namespace {

enum class Fault { None, CannotOpen, Unreadable, CRC32, MD5, Layout };

const char* FaultText(Fault fault)
{
    static const char* const texts[] = {"", "cannot open", "unreadable", "CRC-32 differs", "MD5 differs",
                                        "unusable layout"};
    return texts[int(fault)];
}

struct Checked {
    Fault fault = Fault::None;
    Bytes bytes;  // with keep, what was read
    // The bytes are the file's, whether or not they match its digests.
    bool Read() const { return fault == Fault::None || fault == Fault::CRC32 || fault == Fault::MD5; }
};

// Reads one file of the archive whole against its record's digests.
Checked CheckFile(ArchiveHandle archive, const std::string& name, bool keep, std::vector<uint8_t>& buffer)
{
    Checked result;
    QFileHandle* file = nullptr;
    if (QFileOpenFile(archive, name.c_str(), 0, &file) != 1) {
        result.fault = Fault::CannotOpen;
        return result;
    }
    BlockRecord record = *IOUnitBlockRecord(file);
    FileDigestCheck check;
    BlockRecord digests{};
    if (GetCheckedRecord(file, digests)) check.Begin(digests);
    const bool ok = ReadWholeFile(file, record.fileSize, true, buffer, [&](const uint8_t* data, uint32_t count) {
        check.Update(data, count);
        if (!keep) return true;
        const std::size_t at = result.bytes.size();
        if (!TryResize(result.bytes, at + count)) return false;
        std::memcpy(result.bytes.data() + at, data, count);
        return true;
    });
    QFileCloseFile(file);
    const char* differs = ok ? check.Mismatch() : nullptr;
    result.fault = !ok ? Fault::Unreadable
                   : differs == nullptr ? Fault::None
                   : std::strcmp(differs, "MD5") == 0 ? Fault::MD5
                                                      : Fault::CRC32;
    return result;
}

}  // namespace

bool VerifyArchive(ArchiveHandle archive, const std::function<void(const std::string& line)>& say,
                   VerifyCounts& counts)
{
    counts = VerifyCounts{};
    std::vector<std::string> names;
    bool hasListfile = false, hasAttributes = false;
    {
        ArchiveLock hold(archive);
        if (!hold) return false;
        AcquireListfile(hold.get());
        for (const auto& [name, index] : hold->names) {
            // A delete marker names no data.
            BlockRecord record{};
            if (index >= 0 && !(hold->ReadBlockRecord(uint32_t(index), record) &&
                                HasAny(record.flags, FileFlags::DeleteMarker)))
                names.push_back(name);
        }
        ReleaseListfile(hold.get());
        auto present = [&hold](const char* special) {
            const int64_t index = hold->FindBlockIndex(special, std::strlen(special));
            BlockRecord record{};
            return index >= 0 && hold->ReadBlockRecord(uint32_t(index), record) &&
                   !HasAny(record.flags, FileFlags::DeleteMarker);
        };
        hasListfile = present(kListfileName);
        hasAttributes = present(kAttributesName);
    }
    std::vector<uint8_t> buffer(kVerifyPiece);
    auto report = [&](const std::string& name, Fault fault) {
        if (fault == Fault::None) return;
        say(name + ": " + FaultText(fault));
        ++counts.bad;
    };

    Checked listfile;
    if (hasListfile) {
        listfile = CheckFile(archive, kListfileName, true, buffer);
        report(kListfileName, listfile.fault);
    }
    if (hasAttributes) {
        Checked attributes = CheckFile(archive, kAttributesName, true, buffer);
        ArchiveLock hold(archive);
        NoAttributeSink sink;
        if (attributes.fault == Fault::None &&
            !ApplyAttributes(attributes.bytes.data(), attributes.bytes.size(), hold->BlockCount(), sink))
            attributes.fault = Fault::Layout;
        report(kAttributesName, attributes.fault);
    }
    {
        ArchiveLock hold(archive);
        // Names are counted against the bytes the listfile really holds,
        // even when they fail its digests.
        const bool readable = hasListfile && listfile.Read();
        const NameCensus census =
            CountNames(hold.get(), readable ? listfile.bytes.data() : nullptr, readable ? listfile.bytes.size() : 0);
        counts.unnamed = census.unnamed;
        counts.unknown = census.unknown;
    }
    for (const std::string& name : names) {
        ++counts.files;
        report(name, CheckFile(archive, name, false, buffer).fault);
    }
    return counts.bad == 0 && counts.unnamed == 0;
}

}  // namespace Corvalde::Quarry
