/*
 * Saves a half-finished download with its trailer, opens it again and checks when the trailer is
 * believed and when the data is hashed instead. The trailer is a 256-byte header, two deflated
 * tables (places and holes) and the have bits, followed by an 8-byte footer, and it sits behind
 * the data of the first file. Split and Join take it apart and rebuild it with a matching CRC, so
 * a test can damage one value at a time. The fixture runs the cycle: Start opens storage and then
 * the wrapper, Feed delivers pieces, and Stop closes them in reverse.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "LogFolderScope.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "TempFolder.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader {
namespace {

namespace fs = std::filesystem;
using Installer::Testing::TempFolder;
using Testing::RecordingWrapperHost;

constexpr uint32_t kPiece = 512;
constexpr uint32_t kCount = 64;
// 64 * 512 - 100 = 32668 bytes, so the last piece is short: 412 bytes.
constexpr uint32_t kTotal = kPiece * kCount - 100;

// Copies the bytes because the offset need not be aligned. The range is not checked, so the caller
// has to keep at + 4 within the string.
uint32_t Get32(const std::string& s, std::size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
void Put32(std::string& s, std::size_t at, uint32_t v)
{
    // Writes the low byte first: 0x20000000 is stored as 00 00 00 20. An offset beyond the end
    // throws from at() and does not write outside the string.
    for (int b = 0; b < 4; ++b) s.at(at + b) = static_cast<char>(v >> (8 * b));
}

// Returns a copy with the masked bits of one byte inverted; the length stays the same, so no
// offset or size field moves.
std::string Flip(const std::string& t, std::size_t at, uint8_t mask)
{
    std::string out = t.substr(0, at);
    out.push_back(static_cast<char>(static_cast<uint8_t>(t.at(at)) ^ mask));
    return out + t.substr(at + 1);
}

// A trailer taken apart (content without footer) and put together again.
struct Parts {
    // The two tables are held inflated so that single entries can be edited, while the header and
    // have bits are kept just as stored.
    std::string header, places, holes, have;
};

// The size has to be known beforehand, since zlib reports an error when the output doesn't fit.
// The result keeps the given size even if less was written.
std::string Inflate(const std::string& in, std::size_t size)
{
    std::string out(size, '\0');
    uLongf length = size;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(in.data()),
                         in.size()),
              Z_OK);
    return out;
}

std::string Deflate(const std::string& in)
{
    // compressBound gives the worst case, which may exceed the input; the string is cut to the
    // real length afterwards.
    std::string out(compressBound(in.size()), '\0');
    uLongf length = out.size();
    compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(in.data()), in.size());
    out.resize(length);
    return out;
}

Parts Split(const std::string& trailer)
{
    Parts parts;
    parts.header = trailer.substr(0, 256);
    // Fields 172 and 176 hold the deflated sizes, which locate the blocks, while 156 and 160 hold
    // entry counts, which give the inflated sizes: 8 bytes for a place (index, then place) and 4
    // for a hole. 32 places thus inflate to 256 bytes. The multiplication is done in size_t.
    const uint32_t placesBytes = Get32(trailer, 172), holesBytes = Get32(trailer, 176);
    parts.places = Inflate(trailer.substr(256, placesBytes), std::size_t(Get32(trailer, 156)) * 8);
    parts.holes = Inflate(trailer.substr(256 + placesBytes, holesBytes), std::size_t(Get32(trailer, 160)) * 4);
    parts.have = trailer.substr(256 + placesBytes + holesBytes, Get32(trailer, 164));
    return parts;
}

// With a CRC that matches what it holds, so that only the check under test refuses it.
std::string Join(Parts parts, bool fixCrc = true)
{
    const std::string places = Deflate(parts.places), holes = Deflate(parts.holes);
    // An edited table may deflate to another length, so both size fields are renewed; otherwise
    // the next block would be looked for at the wrong offset.
    Put32(parts.header, 172, static_cast<uint32_t>(places.size()));
    Put32(parts.header, 176, static_cast<uint32_t>(holes.size()));
    if (fixCrc) {
        // One running CRC covers the inflated tables, the have bits and then four header fields,
        // in this order; any other order gives another sum. The stamp at 152 is left out, so it
        // can be renewed without touching the CRC.
        uint32_t crc = Hash::CRC32(parts.places.data(), parts.places.size(), 0);
        crc = Hash::CRC32(parts.holes.data(), parts.holes.size(), crc);
        crc = Hash::CRC32(parts.have.data(), parts.have.size(), crc);
        for (std::size_t field : {164, 168, 156, 160}) crc = Hash::CRC32(parts.header.data() + field, 4, crc);
        Put32(parts.header, 148, crc);
    }
    return parts.header + places + holes + parts.have;
}

class MetaDataTest : public ::testing::Test {
protected:
    // logs_ takes its path from logFolder_, so logFolder_ has to stay declared before it.
    MetaDataTest() : logs_(logFolder_.Path())
    {
        payload_.resize(kTotal);
        // i * 131 alone repeats every 256 bytes and would make all full pieces equal. Adding the
        // piece number i / 512 makes them differ: piece 0 starts with 0, piece 1 with 1. A piece
        // put in the wrong place therefore fails its hash.
        for (uint32_t i = 0; i < kTotal; ++i) payload_[i] = static_cast<char>((i * 131 + i / 512) & 0xFF);
        hashes_.resize(kCount * 20);
        for (uint32_t i = 0; i < kCount; ++i)
            Hash::SHA1::Compute(hashes_.data() + i * 20, payload_.data() + i * kPiece,
                                i + 1 < kCount ? kPiece : kTotal - (kCount - 1) * kPiece);
        host_.infoHash = {4, 4, 4, 4};
    }
    std::vector<MetaInfo::FileEntry> Files() const
    {
        // The border at 10000 falls inside piece 19, which covers bytes 9728 to 10239, so one
        // piece is spread over both files.
        return {{folder_.File("one.bin"), 10000}, {folder_.File("two.bin"), kTotal - 10000}};
    }
    void Start()
    {
        storage_ = std::make_unique<TorrentStorage>();
        // The owner is set before Initialize, so it is already known when the files and a trailer
        // behind them are opened.
        storage_->SetTrailerOwner(host_.infoHash);
        ASSERT_TRUE(storage_->Initialize(Files(), false, false));
        wrapper_ = std::make_unique<StorageWrapper>();
        wrapper_->Initialize(&host_, storage_.get(), 128, hashes_.data(), kCount, kPiece, 0, true, nullptr, false,
                             true, nullptr);
        host_.state = kStateDownloading;
    }
    void Stop()
    {
        // The wrapper was given a raw pointer to the storage, so it has to go first.
        wrapper_.reset();
        storage_.reset();
    }
    void Feed(uint32_t i)
    {
        wrapper_->SetSource(kSourceHttp);
        // Asks for the length because the last piece has 412 bytes; a fixed kPiece would read
        // beyond the payload.
        const uint32_t length = wrapper_->GetPieceLength(i);
        ASSERT_TRUE(wrapper_->PieceCameIn(i, 0, reinterpret_cast<const uint8_t*>(payload_.data()) + i * kPiece,
                                          length, false));
    }
    // Half the pieces, out of order, then a shutdown that saves the trailer.
    std::string FeedHalfAndSave()
    {
        Start();
        // Feeds 63, 61, down to 1, so the even pieces are the ones still missing.
        for (uint32_t i = 0; i < kCount; i += 2) Feed(kCount - 1 - i);
        EXPECT_TRUE(wrapper_->SaveMetaData());
        // The trailer belongs to the storage, so it is copied, and the have bits noted, before
        // Stop destroys both objects.
        const std::string trailer(reinterpret_cast<const char*>(storage_->GetTrailer()), storage_->GetTrailerLength());
        have_ = wrapper_->GetHaveBitfield();
        Stop();
        return trailer;
    }
    // Counts the tabs in storageinit.log, one for each piece hashed at start-up. The search is
    // recursive, so the log may lie in a subfolder.
    uint32_t HashedLines() const
    {
        uint32_t lines = 0;
        for (const auto& entry : fs::recursive_directory_iterator(logFolder_.Path()))
            if (entry.path().filename() == "storageinit.log")
                for (char c : TempFolder::Read(entry.path().string())) lines += c == '\t';
        return lines;
    }

    TempFolder folder_;
    TempFolder logFolder_;
    Testing::LogFolderScope logs_;
    std::string payload_;
    std::vector<uint8_t> hashes_;
    RecordingWrapperHost host_;
    std::string have_;
    std::unique_ptr<TorrentStorage> storage_;
    std::unique_ptr<StorageWrapper> wrapper_;
};

TEST_F(MetaDataTest, ResumesFromItsTrailerWithoutHashing)
{
    const std::string trailer = FeedHalfAndSave();
    // The trailer, footer included, lies directly behind the 10000 data bytes of the first file.
    EXPECT_EQ(fs::file_size(folder_.File("one.bin.part")), 10000u + trailer.size());
    Start();
    EXPECT_TRUE(wrapper_->MetaDataLoaded());
    EXPECT_EQ(wrapper_->GetHaveBitfield(), have_);
    EXPECT_FALSE(wrapper_->WasChecked(kCount - 1));  // taken from the trailer: unchecked
    EXPECT_EQ(HashedLines(), 0u);
    EXPECT_EQ(host_.statusTexts.back(), "Loading meta data file...\n");
    // Loading takes the trailer off the file again, which is back to its plain data length.
    EXPECT_EQ(fs::file_size(folder_.File("one.bin.part")), 10000u);
    // Supplies the even pieces, which together with the odd ones from the trailer complete the
    // download.
    for (uint32_t i = 0; i < kCount; i += 2) Feed(i);
    EXPECT_EQ(host_.completions, 1u);
    host_.state = kStateComplete;
    EXPECT_FALSE(wrapper_->SaveMetaData());  // a complete download carries no trailer
    Stop();
    // The finished files have lost the ".part" suffix, and every piece is at its own offset
    // although they arrived out of order.
    EXPECT_EQ(TempFolder::Read(folder_.File("one.bin")) + TempFolder::Read(folder_.File("two.bin")), payload_);
}

TEST_F(MetaDataTest, HostileTrailersFallBackToAFullCheck)
{
    const std::string good = FeedHalfAndSave();
    // Cuts off the footer, which is built again for each case because it depends on the content's
    // length.
    const std::string content = good.substr(0, good.size() - 8);
    using Mutate = std::function<std::string(std::string)>;
    // Cases that go through Join carry a valid CRC and have to be caught by a check of the value
    // itself. 0x20000000 places of 8 bytes make 2^32, which is 0 in 32 bits. Place 64 is one past
    // the last piece, 63. The truncated block loses its first four bytes and its size field
    // shrinks to match, so the later blocks still line up while the deflated stream is broken.
    const std::vector<std::pair<const char*, Mutate>> cases = {
        {"flipped CRC byte", [](std::string t) { return Flip(t, 149, 1); }},
        {"flipped have byte", [](std::string t) { return Flip(t, t.size() - 3, 0x10); }},
        {"one piece more", [](std::string t) { Parts p = Split(t); Put32(p.header, 168, kCount + 1); return Join(p); }},
        {"places count wraps in 32 bits",
         [](std::string t) { Parts p = Split(t); Put32(p.header, 156, 0x20000000); return Join(p); }},
        {"place beyond the pieces",
         [](std::string t) { Parts p = Split(t); Put32(p.places, 4, kCount); return Join(p); }},
        {"index twice", [](std::string t) { Parts p = Split(t); Put32(p.places, 8, Get32(p.places, 0)); return Join(p); }},
        {"hole that is a place",
         [](std::string t) { Parts p = Split(t); Put32(p.holes, 0, Get32(p.places, 4)); return Join(p); }},
        {"truncated places block",
         [](std::string t) { Put32(t, 172, Get32(t, 172) - 4); return t.substr(0, 256) + t.substr(256 + 4); }},
        {"have of the wrong length", [](std::string t) { Parts p = Split(t); p.have += '\0'; Put32(p.header, 164, 10); return Join(p); }},
    };
    // What the full check finds without any trailer (pieces that were put in
    // holes of pieces whose own place is on disk are not found again).
    std::string reference;
    {
        storage_ = std::make_unique<TorrentStorage>();
        ASSERT_TRUE(storage_->Initialize(Files(), false, false));
        wrapper_ = std::make_unique<StorageWrapper>();
        // Differs from Start in the last flag, false here, so that the trailer is not used and the
        // pieces are found by hashing.
        wrapper_->Initialize(&host_, storage_.get(), 128, hashes_.data(), kCount, kPiece, 0, true, nullptr, false,
                             false, nullptr);
        reference = wrapper_->GetHaveBitfield();
        // If the full check found nothing, a refused trailer that left an empty bitfield would
        // pass the comparison below.
        EXPECT_NE(reference, std::string(8, '\0'));
        storage_->SetTrailer(nullptr, 0);
        Stop();
    }
    const std::string dataBefore = TempFolder::Read(folder_.File("one.bin.part")) + TempFolder::Read(folder_.File("two.bin.part"));
    // The CRC-fixing rebuild alone loads: the refusals below come from their own checks.
    {
        storage_ = std::make_unique<TorrentStorage>();
        ASSERT_TRUE(storage_->Initialize(Files(), false, false));
        // The files were opened since the save: the stamp is today's.
        std::string stamped = content;
        Put32(stamped, 152, storage_->ComputeStamp());
        const std::string rebuilt = Join(Split(stamped));
        auto block = std::make_unique<uint8_t[]>(rebuilt.size() + 8);
        std::memcpy(block.get(), rebuilt.data(), rebuilt.size());
        // The footer is the magic and the negated content length: 300 bytes of content are written
        // as -300, that is 4294966996.
        const uint32_t footer[2] = {kTrailerMagic, static_cast<uint32_t>(-static_cast<int32_t>(rebuilt.size()))};
        std::memcpy(block.get() + rebuilt.size(), footer, 8);
        storage_->SetTrailer(std::move(block), static_cast<uint32_t>(rebuilt.size() + 8));
        wrapper_ = std::make_unique<StorageWrapper>();
        wrapper_->Initialize(&host_, storage_.get(), 128, hashes_.data(), kCount, kPiece, 0, true, nullptr, false,
                             true, nullptr);
        EXPECT_TRUE(wrapper_->MetaDataLoaded());
        wrapper_.reset();
        storage_->SetTrailer(nullptr, 0);
        storage_.reset();
    }
    for (const auto& [name, mutate] : cases) {
        SCOPED_TRACE(name);
        storage_ = std::make_unique<TorrentStorage>();
        ASSERT_TRUE(storage_->Initialize(Files(), false, false));
        std::string stamped = content;
        // Renewed for every opening, before the mutation, so that no case is refused merely for an
        // old stamp.
        Put32(stamped, 152, storage_->ComputeStamp());
        const std::string bad = mutate(stamped);
        auto block = std::make_unique<uint8_t[]>(bad.size() + 8);
        std::memcpy(block.get(), bad.data(), bad.size());
        const uint32_t footer[2] = {kTrailerMagic, static_cast<uint32_t>(-static_cast<int32_t>(bad.size()))};
        std::memcpy(block.get() + bad.size(), footer, 8);
        storage_->SetTrailer(std::move(block), static_cast<uint32_t>(bad.size() + 8));
        wrapper_ = std::make_unique<StorageWrapper>();
        wrapper_->Initialize(&host_, storage_.get(), 128, hashes_.data(), kCount, kPiece, 0, true, nullptr, false,
                             true, nullptr);
        EXPECT_FALSE(wrapper_->MetaDataLoaded());
        // Equal to the hashing result, so nothing from the refused trailer was partly taken over.
        EXPECT_EQ(wrapper_->GetHaveBitfield(), reference);
        wrapper_.reset();
        storage_->SetTrailer(nullptr, 0);
        storage_.reset();
        // The full check may read the data but must leave both files byte for byte as they were.
        EXPECT_EQ(TempFolder::Read(folder_.File("one.bin.part")) + TempFolder::Read(folder_.File("two.bin.part")),
                  dataBefore);
    }
}

TEST_F(MetaDataTest, ATouchedDataFileRefusesTheTrailer)
{
    FeedHalfAndSave();
    // Changes the second file although the trailer lies in the first: the stamp has to cover more
    // than the file that carries it.
    fs::last_write_time(folder_.File("two.bin.part"), fs::last_write_time(folder_.File("two.bin.part")) - std::chrono::hours(1));
    Start();
    EXPECT_FALSE(wrapper_->MetaDataLoaded());
    EXPECT_EQ(HashedLines(), kCount / 2);  // every place on disk hashed: the 32 holes filled
}

}  // namespace
}  // namespace Corvalde::Downloader
