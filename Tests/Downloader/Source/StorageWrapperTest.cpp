/*
 * Runs a StorageWrapper over a real TorrentStorage in a temporary folder, with a recording host in
 * place of the session. The fixture builds one fixed payload and its piece hashes; a test may lay
 * down leftover ".part" files, then Start opens the storage and runs the start-up check before it
 * returns. Feed plays a peer by drawing block requests and answering them, while FeedHttp delivers
 * a whole copy at once. The tests then compare the wrapper's places and holes, the host's notes
 * and the statistics, and call Stop before they read the finished files back.
 */
#include "StorageWrapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Thread.h"
#include "DownloaderUtil.h"
#include "FakeClock.h"
#include "LogFolderScope.h"
#include "RecordingWrapperHost.h"
#include "ReportParameter.h"
#include "Support/FaultLayer.h"
#include "TempFolder.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader {
namespace {

namespace fs = std::filesystem;
using Installer::Testing::TempFolder;
using Testing::RecordingWrapperHost;

// 9 pieces of 1024 bytes, the last of 724, over two files (a: pieces 0-3, b: the rest).
constexpr uint32_t kPiece = 1024;
constexpr uint32_t kCount = 9;
// 9 * 1024 - 300 = 8916 bytes, which leaves 8916 - 8192 = 724 for the last piece.
constexpr uint32_t kTotal = kPiece * kCount - 300;
// A full piece makes four blocks of this size; the last piece makes two and a short one of 212.
constexpr uint32_t kRequest = 256;

// A fixed seed gives the same bytes in each run, and the pseudo-random sequence makes the pieces
// differ, so that a piece at a wrong place shows in the hashes and in the final comparison. The
// multiplication wraps in 32 bits by design, and the top byte is taken because the low bits of
// such a generator repeat quickly.
std::string Payload()
{
    std::string bytes(kTotal, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// There is no range check: an index of kCount or more gets the last piece's 724 too.
uint32_t LengthOf(uint32_t i) { return i + 1 < kCount ? kPiece : kTotal - (kCount - 1) * kPiece; }

// The wrapper is declared after the storage, the host, the statistics and the stop flag it points
// to, so it is destroyed before them even when a test ends without Stop.
class StorageWrapperTest : public ::testing::Test {
protected:
    StorageWrapperTest() : payload_(Payload()), logs_(logFolder_.Path())
    {
        // One 20-byte SHA-1 digest per piece, back to back: the digest of piece 4 starts at byte
        // 80.
        hashes_.resize(kCount * 20);
        for (uint32_t i = 0; i < kCount; ++i)
            Hash::SHA1::Compute(hashes_.data() + i * 20, payload_.data() + i * kPiece, LengthOf(i));
        host_.infoHash = {9, 8, 7};
        host_.state = kStateDownloading;
    }

    std::string Piece(uint32_t i) const { return payload_.substr(std::size_t(i) * kPiece, LengthOf(i)); }
    // The file border at 4096 is also a piece border (4 * 1024), so no piece spans both files;
    // b.bin holds the other 4820 bytes.
    std::vector<MetaInfo::FileEntry> Files() const { return {{folder_.File("a.bin"), 4096}, {folder_.File("b.bin"), kTotal - 4096}}; }
    // Leftover ".part" files of an earlier run: bytes at the start of the byte space.
    void Leftover(const std::string& bytes) const
    {
        // The bytes are cut at the file border: five pieces (5120 bytes) give 4096 here and 1024
        // in b.bin.part, while four or fewer leave no second file.
        folder_.Write("a.bin.part", bytes.substr(0, std::min<std::size_t>(4096, bytes.size())));
        if (bytes.size() > 4096) folder_.Write("b.bin.part", bytes.substr(4096));
    }

    // The storage has to be initialized first, since the wrapper reads existing data through it
    // during its own Initialize. The results of the start-up check are therefore ready when this
    // returns.
    void Start(bool checkHashes = true, bool metaData = false)
    {
        storage_ = std::make_unique<TorrentStorage>();
        storage_->SetTrailerOwner(host_.infoHash);
        ASSERT_TRUE(storage_->Initialize(Files(), false, false));
        wrapper_ = std::make_unique<StorageWrapper>();
        wrapper_->Initialize(&host_, storage_.get(), kRequest, hashes_.data(), kCount, kPiece, 0, checkHashes, &stop_,
                             false, metaData, &stats_);
    }
    void Stop()
    {
        // The wrapper holds a plain pointer to the storage, so it goes first.
        wrapper_.reset();
        storage_.reset();
    }

    // Every block of piece i from a peer, from data (the piece's own bytes by default).
    bool Feed(uint32_t i, std::string data = {})
    {
        // Empty data stands for the right bytes, so an empty copy cannot be fed through here.
        if (data.empty()) data = Piece(i);
        wrapper_->SetSource(kSourcePeer);
        bool result = true;
        // All requests are drawn before the first is answered. A piece that fails its hash becomes
        // requestable again, so drawing and answering in one loop would never end with bad data.
        std::vector<BlockRequest> blocks;
        while (wrapper_->HasInactiveRequests(i)) blocks.push_back(wrapper_->NewRequest(i));
        // Only the answer to the last block is kept, because the piece can be hashed only once all
        // its blocks are there.
        for (const BlockRequest& block : blocks)
            result = wrapper_->PieceCameIn(i, block.begin, reinterpret_cast<const uint8_t*>(data.data()) + block.begin,
                                           block.length, false);
        return result;
    }
    // The whole copy arrives as one block from offset 0 without any request drawn before. Its real
    // size is passed on, so a shortened string tests a wrong length.
    bool FeedHttp(uint32_t i, const std::string& data)
    {
        wrapper_->SetSource(kSourceHttp);
        return wrapper_->PieceCameIn(i, 0, reinterpret_cast<const uint8_t*>(data.data()),
                                     static_cast<uint32_t>(data.size()), false);
    }

    TempFolder folder_;
    TempFolder logFolder_;
    std::string payload_;
    Testing::LogFolderScope logs_;
    std::vector<uint8_t> hashes_;
    RecordingWrapperHost host_;
    CReportParameter stats_;
    volatile uint8_t stop_ = 0;
    std::unique_ptr<TorrentStorage> storage_;
    std::unique_ptr<StorageWrapper> wrapper_;
};

// With nothing on disk all nine places are holes, and the data has to end up in order although the
// pieces arrive out of order.
TEST_F(StorageWrapperTest, FreshDownloadHasOnlyHolesAndCompletesFromBlocks)
{
    Start();
    EXPECT_EQ(host_.states.front(), kStateChecking);
    EXPECT_EQ(host_.pieceCount, kCount);
    EXPECT_EQ(wrapper_->GetHave().Missing(), kCount);
    EXPECT_EQ(wrapper_->GetHoles().size(), kCount);
    EXPECT_FALSE(wrapper_->HasAnything());
    // Out of order, so that pieces land in holes of other pieces and move.
    for (uint32_t i : {7u, 2u, 8u, 0u, 1u, 5u, 3u, 6u}) {
        ASSERT_TRUE(Feed(i)) << i;
        EXPECT_TRUE(wrapper_->HavePiece(i));
    }
    // Eight of nine pieces are there, so completion must not have been reported yet.
    EXPECT_EQ(host_.completions, 0u);
    ASSERT_TRUE(Feed(4));
    EXPECT_EQ(wrapper_->GetAmountLeft(), 0u);
    EXPECT_EQ(host_.completions, 1u);
    EXPECT_EQ(host_.finished, 1u);
    // Once complete, each piece lies at its own place; otherwise the files would hold the right
    // pieces in the wrong order.
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(wrapper_->GetPlaces().at(i), i);
    Stop();
    EXPECT_EQ(TempFolder::Read(folder_.File("a.bin")) + TempFolder::Read(folder_.File("b.bin")), payload_);
}

// Follows the blocks of the short last piece through being handed out, lost and handed out again,
// then draws everything to reach the endgame.
TEST_F(StorageWrapperTest, BlockRequestsMarkerShortBlockLostBlockAndEndgame)
{
    Start();
    EXPECT_EQ(wrapper_->CountInactiveRequests(8), 100u);  // the marker: not built yet
    EXPECT_TRUE(wrapper_->HasInactiveRequests(8));
    std::vector<BlockRequest> blocks;
    while (wrapper_->HasInactiveRequests(8)) blocks.push_back(wrapper_->NewRequest(8));
    const std::vector<BlockRequest> expected = {{0, 256}, {256, 256}, {512, 212}};  // 724 bytes
    EXPECT_EQ(blocks, expected);
    EXPECT_TRUE(wrapper_->IsPieceActive(8));
    EXPECT_EQ(wrapper_->CountInactiveRequests(8), 0u);

    // A lost block comes back and is handed out again; one never handed out is refused.
    EXPECT_FALSE(wrapper_->RequestLost(8, 100, 256));
    // Offset 100 above is no block start, and kCount is one past the last piece index.
    EXPECT_FALSE(wrapper_->RequestLost(kCount, 0, 256));
    const uint64_t inactive = wrapper_->GetAmountInactive();
    // Losing a block gives its 256 bytes back to the inactive amount, and drawing it again takes
    // them away.
    ASSERT_TRUE(wrapper_->RequestLost(8, 256, 256));
    EXPECT_EQ(wrapper_->GetAmountInactive(), inactive + 256);
    EXPECT_EQ(wrapper_->NewRequest(8), (BlockRequest{256, 256}));

    // Blocks lost over and over keep their order: first lost, first handed out again.
    for (const BlockRequest& block : blocks) ASSERT_TRUE(wrapper_->RequestLost(8, block.begin, block.length));
    // Each round takes the front block and loses it again, which puts it at the back. The offsets
    // therefore come as 0, 256, 512, 0 and so on, with three blocks waiting after each round.
    for (int round = 0; round < 50; ++round) {
        const BlockRequest block = wrapper_->NewRequest(8);
        EXPECT_EQ(block, blocks[round % 3]) << round;
        ASSERT_TRUE(wrapper_->RequestLost(8, block.begin, block.length));
        EXPECT_EQ(wrapper_->CountInactiveRequests(8), 3u);
    }
    // Draws the three waiting blocks, so that the inactive amount is back at the value saved
    // before the first loss.
    for (uint32_t n = 0; n < 3; ++n) wrapper_->NewRequest(8);
    EXPECT_EQ(wrapper_->GetAmountInactive(), inactive);

    // Blocks that were not handed out, or of no piece, write nothing.
    const std::string data(kPiece, 'x');
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    wrapper_->SetSource(kSourcePeer);
    // Three refusals: an index past the last piece, an offset inside a block that was handed out,
    // and a piece of which nothing was drawn.
    EXPECT_FALSE(wrapper_->PieceCameIn(kCount, 0, bytes, 256, false));
    EXPECT_FALSE(wrapper_->PieceCameIn(8, 128, bytes, 256, false));
    EXPECT_FALSE(wrapper_->PieceCameIn(0, 0, bytes, 256, false));
    // A refused block must not claim a place either, so the number of holes is unchanged.
    EXPECT_EQ(wrapper_->GetHoles().size(), kCount);
    EXPECT_TRUE(host_.HasLog("was not handed out"));

    EXPECT_FALSE(wrapper_->IsEndgame());
    // Piece 8 adds nothing here because its blocks are all out already. The endgame starts once no
    // piece has a block left to hand out, though none has arrived.
    for (uint32_t i = 0; i < kCount; ++i)
        while (wrapper_->HasInactiveRequests(i)) wrapper_->NewRequest(i);
    EXPECT_EQ(wrapper_->GetAmountInactive(), 0u);
    EXPECT_TRUE(wrapper_->IsEndgame());
    // With nothing left to draw, the result is an empty request.
    EXPECT_EQ(wrapper_->NewRequest(0), (BlockRequest{}));
}

// A place on disk may hold another piece, so the check has to recognize content by its hash and
// not by its position.
TEST_F(StorageWrapperTest, StartUpCheckFindsPiecesAtOtherPlacesAndMovesThemHome)
{
    // Places 0-4 on disk: the last piece at place 0, piece 5 at place 2; 1, 3 and 4 at home.
    std::string left = payload_.substr(0, 5 * kPiece);
    const std::string last = Piece(8);
    // The last piece covers only 724 bytes of place 0; the 300 bytes behind it stay those of piece
    // 0.
    left.replace(0, last.size(), last);
    left.replace(2 * kPiece, kPiece, Piece(5));
    Leftover(left);
    Start();
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(wrapper_->HavePiece(i), i == 1 || i == 3 || i == 4 || i == 5 || i == 8) << i;
    EXPECT_EQ(wrapper_->GetPlaces().at(8), 0u);
    EXPECT_EQ(wrapper_->GetPlaces().at(5), 2u);
    // Places 0 and 2 are no holes although pieces 0 and 2 are missing, because other pieces occupy
    // them. Only the places beyond the five on disk are free.
    EXPECT_EQ(wrapper_->GetHoles(), (std::deque<uint32_t>{5, 6, 7, 8}));
    // Pieces 0, 2, 6 and 7 are missing, all of full length: 8916 - 4 * 1024 - 724 = 4096.
    EXPECT_EQ(wrapper_->GetAmountLeft(), 4u * kPiece);

    for (uint32_t i : {0u, 2u, 6u, 7u}) ASSERT_TRUE(Feed(i)) << i;
    EXPECT_EQ(host_.completions, 1u);
    Stop();
    EXPECT_EQ(TempFolder::Read(folder_.File("a.bin")) + TempFolder::Read(folder_.File("b.bin")), payload_);
}

// Same layout as in the test before, but a write fails halfway through the moves that make room
// for piece 0.
TEST_F(StorageWrapperTest, AFailedMoveLeavesPlacesAsTheyWere)
{
    std::string left = payload_.substr(0, 5 * kPiece);
    const std::string last = Piece(8);
    left.replace(0, last.size(), last);
    left.replace(2 * kPiece, kPiece, Piece(5));
    Leftover(left);
    Start();
    // A copy, not a reference, so that it still shows the state before the failure.
    const std::map<uint32_t, uint32_t> places = wrapper_->GetPlaces();
    // The requests are drawn by hand and not through Feed, because the same blocks are answered a
    // second time after the failure.
    std::vector<BlockRequest> blocks;
    while (wrapper_->HasInactiveRequests(0)) blocks.push_back(wrapper_->NewRequest(0));
    const std::string data = Piece(0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    wrapper_->SetSource(kSourcePeer);
    {
        // Piece 0 needs hole 5: piece 5 moves home (write 1), then the last piece moves out of place 0 (write 2).
        Corvalde::Test::FaultScope faults;
        Corvalde::Test::FaultLayer::FailNth(File::kOpWriteAt, 2);
        EXPECT_FALSE(wrapper_->PieceCameIn(0, blocks[0].begin, bytes + blocks[0].begin, blocks[0].length, false));
    }
    EXPECT_TRUE(wrapper_->HasIOError());
    // Piece 5 was already written to place 5 when the second write failed, yet the records still
    // name place 2, where its bytes also remain. Places and holes must change together or not at
    // all.
    EXPECT_EQ(wrapper_->GetPlaces(), places);
    EXPECT_EQ(wrapper_->GetHoles(), (std::deque<uint32_t>{5, 6, 7, 8}));
    // The failure did not use up the request: the first block is delivered again without being
    // drawn anew. The faults ended with their scope, so the moves now succeed.
    for (const BlockRequest& block : blocks)
        ASSERT_TRUE(wrapper_->PieceCameIn(0, block.begin, bytes + block.begin, block.length, false));
    for (uint32_t i : {2u, 6u, 7u}) ASSERT_TRUE(Feed(i)) << i;
    EXPECT_EQ(host_.completions, 1u);
    Stop();
    EXPECT_EQ(TempFolder::Read(folder_.File("a.bin")) + TempFolder::Read(folder_.File("b.bin")), payload_);
}

// Global because the sleep primitive is a plain function pointer and cannot carry a pointer to the
// test.
std::vector<uint64_t> gSleeps;
void RecordSleep(uint64_t microseconds) { gSleeps.push_back(microseconds); }

TEST_F(StorageWrapperTest, OnlyTheBackgroundProfileSleeps)
{
    // The primitive is replaced for the whole process, so the previous one is kept and put back at
    // the end.
    const Thread::SleepPrimitive previous = Thread::SetSleepPrimitiveForTesting(&RecordSleep);
    Leftover(payload_.substr(0, 5 * kPiece));
    gSleeps.clear();
    Start();
    EXPECT_TRUE(gSleeps.empty()) << gSleeps.size();  // no pause per piece outside the background profile
    Stop();

    // The background check pauses 250 ms per hashed piece (places 0-4), and
    // nowhere else.
    gSleeps.clear();
    // Start passes false for the background profile, so the storage and the wrapper are set up by
    // hand here with true. The leftover files are still on disk, and the same five pieces are
    // hashed again.
    storage_ = std::make_unique<TorrentStorage>();
    ASSERT_TRUE(storage_->Initialize(Files(), false, false));
    wrapper_ = std::make_unique<StorageWrapper>();
    wrapper_->Initialize(&host_, storage_.get(), kRequest, hashes_.data(), kCount, kPiece, 0, true, &stop_, true, false,
                         &stats_);
    // Five pauses of 250,000 microseconds; the four places that are not on disk cost none.
    EXPECT_EQ(gSleeps, std::vector<uint64_t>(5, 250000));

    // Piece 6 into the first hole (place 5, not on disk): 20 ms before each
    // 0xFF chunk of its fill (four of the request size), then 100 ms for
    // each of its four blocks.
    gSleeps.clear();
    ASSERT_TRUE(Feed(6));
    // The order matters as well as the sum of 480 ms: the place is filled completely before the
    // first block is written.
    EXPECT_EQ(gSleeps, (std::vector<uint64_t>{20000, 20000, 20000, 20000, 100000, 100000, 100000, 100000}));

    // The same for piece 7 outside the profile: nothing pauses.
    wrapper_->SetBackground(false);
    gSleeps.clear();
    ASSERT_TRUE(Feed(7));
    EXPECT_TRUE(gSleeps.empty()) << gSleeps.size();
    Thread::SetSleepPrimitiveForTesting(previous);
}

// The five pieces on disk each leave a line; places that were never written leave none.
TEST_F(StorageWrapperTest, StartUpCheckLogsOneLinePerHashedPiece)
{
    Leftover(payload_.substr(0, 5 * kPiece));
    Start();
    std::string text;
    // The search goes through the subfolders too, so the test does not depend on where below the
    // log folder the file is put.
    for (const auto& entry : fs::recursive_directory_iterator(logFolder_.Path()))
        if (entry.path().filename() == "storageinit.log") text += TempFolder::Read(entry.path().string());
    // One line per piece: its index, a TAB, then three digests in upper-case hex.
    uint32_t lines = 0;
    // Each line holds exactly one TAB, so counting TABs counts lines; the comparison adds 0 or 1.
    for (char c : text) lines += c == '\t';
    EXPECT_EQ(lines, 5u) << text;
    // Offset 80 is the digest of piece 4 (4 * 20). For an intact piece the first two digests are
    // both the expected one; the third is not compared.
    EXPECT_NE(text.find("4\t" + HexText(hashes_.data() + 80, 20) + " " + HexText(hashes_.data() + 80, 20)),
              std::string::npos) << text;
}

// Plays bad HTTP copies of one piece, then of several, and moves a fake clock through the
// back-offs so that hours pass without waiting.
TEST_F(StorageWrapperTest, HttpBadPiecesBackOffOnTheClock)
{
    Testing::FakeClock clock;
    Start();
    std::string bad = Piece(3);
    // One flipped bit keeps the length right and breaks only the hash.
    bad[10] ^= 1;
    EXPECT_TRUE(wrapper_->IsHttpAllowed(3));
    EXPECT_FALSE(FeedHttp(3, bad));
    EXPECT_EQ(stats_.httpBadPieces, 1u);
    EXPECT_TRUE(wrapper_->IsHttpAllowed(3));  // one bad copy: no back-off yet
    EXPECT_EQ(host_.conditions.count(kConditionBadHttp), 0u);

    // The same bad copy again: condition 5 at once and an hour off, then four more from the third time.
    EXPECT_FALSE(FeedHttp(3, bad));
    EXPECT_EQ(host_.conditions.count(kConditionBadHttp), 1u);
    EXPECT_FALSE(wrapper_->IsHttpAllowed(3));
    // The limit is inclusive: exactly 3,600,000 ms later the piece is allowed again.
    clock.AdvanceMilliseconds(3600000);
    EXPECT_TRUE(wrapper_->IsHttpAllowed(3));
    EXPECT_FALSE(FeedHttp(3, bad));
    EXPECT_FALSE(FeedHttp(3, bad));
    // Four bad copies of piece 3 have arrived by now, which gives a count of 3.
    EXPECT_EQ(wrapper_->GetBadRecord(3).httpCount, 3);
    EXPECT_FALSE(FeedHttp(3, bad));  // httpCount above 2: 1 h + 3 h
    // One hour is not enough any more; the three hours added below make up the full four.
    clock.AdvanceMilliseconds(3600000);
    EXPECT_FALSE(wrapper_->IsHttpAllowed(3));
    clock.AdvanceMilliseconds(3 * 3600000);
    EXPECT_TRUE(wrapper_->IsHttpAllowed(3));
    EXPECT_TRUE(host_.HasLog("three times and more"));

    // A wrong length is a bad copy too; three distinct ones back off every piece.
    EXPECT_FALSE(FeedHttp(4, Piece(4).substr(0, 100)));
    std::string other = Piece(5);
    other[0] ^= 1;
    EXPECT_FALSE(FeedHttp(5, other));
    EXPECT_TRUE(host_.HasLog("Found many of bad pieces through HttpDirect"));
    EXPECT_FALSE(wrapper_->IsHttpAllowed(0));
    // Piece 0 never had a bad copy; its count comes from the back-off of all pieces.
    EXPECT_EQ(wrapper_->GetBadRecord(0).httpCount, 2);

    // Good copies clear the records; the last one removes condition 5.
    clock.AdvanceMilliseconds(5 * 3600000);
    EXPECT_TRUE(host_.HasCondition(kConditionBadHttp));
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(FeedHttp(i, Piece(i))) << i;
    EXPECT_FALSE(host_.HasCondition(kConditionBadHttp));
    EXPECT_EQ(host_.completions, 1u);
}

// A copy with a wrong hash must leave no trace: not in the have set, not in the amounts and not in
// the saved trailer.
TEST_F(StorageWrapperTest, BadPeerCopyIsLostRefundedAndNeverHad)
{
    DownloadProgressMeter meter(kTotal);
    host_.meter = &meter;
    host_.testMode = true;
    Start(true, true);
    host_.state = kStateDownloading;
    std::string bad = Piece(7);
    // Byte 500 lies in the second block, but the damage can be noticed only when the fourth
    // completes the piece.
    bad[500] ^= 0x40;
    EXPECT_FALSE(Feed(7, bad));
    EXPECT_FALSE(wrapper_->HavePiece(7));
    EXPECT_EQ(wrapper_->GetFailCount(7), 1u);
    EXPECT_EQ(stats_.peerBadPieces, 1u);
    // The refund is the whole piece: 8916 + 1024 = 9940. The test takes nothing off the meter for
    // the arriving blocks, so the amount rises above the total.
    EXPECT_EQ(meter.left(), int64_t(kTotal) + kPiece);
    EXPECT_EQ(wrapper_->CountInactiveRequests(7), 100u);  // requestable again
    EXPECT_TRUE(host_.HasLog("downloader-testmode.log:Bad piece 7"));
    // A trailer saved now marks nothing for piece 7.
    ASSERT_TRUE(wrapper_->SaveMetaData());
    const uint8_t* trailer = storage_->GetTrailer();
    const uint32_t length = storage_->GetTrailerLength();
    // Nine pieces need two bytes, so the have block with its zero byte is 3 long and starts 3 + 8
    // bytes before the end. Its first byte covers pieces 0-7 from the highest bit down, which
    // makes 0x01 the bit of piece 7.
    const uint8_t haveByte = trailer[length - 8 - 3];  // the have block: 2 bytes, then a zero byte
    EXPECT_EQ(haveByte & 0x01, 0);
    ASSERT_TRUE(Feed(7));
    EXPECT_TRUE(wrapper_->HavePiece(7));
}

// Runs the same bounds twice, after a hashed start and after an unhashed one, because a piece that
// is still unchecked must obey them too.
TEST_F(StorageWrapperTest, UploadReadsStayInsideTheirPiece)
{
    Leftover(payload_.substr(0, 8 * kPiece));
    for (bool checked : {true, false}) {
        SCOPED_TRACE(checked);
        Start(checked);
        ASSERT_TRUE(wrapper_->HavePiece(2));
        struct Case {
            uint32_t i, begin, length;
            bool ok;
        };
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits and would pass a simple comparison of the end
        // with the piece length. The others are an index past the end, an empty read, a start
        // right behind the piece, a whole piece, and a piece that is not there.
        const Case cases[] = {{kCount, 0, 16, false}, {2, 0xFFFFFFF0u, 0x20, false}, {2, 0, 0, false},
                              {2, kPiece, 1, false},  {2, 0, kPiece, true},          {8, 0, 1, false}};
        for (const Case& c : cases) {
            std::vector<uint8_t> buffer(kPiece + 64, 0xEE);
            EXPECT_EQ(wrapper_->GetPiece(c.i, c.begin, c.length, buffer.data()), c.ok) << c.i << " " << c.begin;
            if (c.ok) {
                EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + kPiece), Piece(2));
            }
            // The byte right behind a full piece keeps its fill value, so no read ran over,
            // whether it was granted or refused.
            EXPECT_EQ(buffer[kPiece], 0xEE);
        }
        Stop();
    }
}

// Pieces accepted without hashing are verified later: piece 3 when a peer asks for it, piece 6
// only when the download seems complete.
TEST_F(StorageWrapperTest, UncheckedBrokenPiecesAreFoundOnUploadAndAtCompletion)
{
    std::string left = payload_.substr(0, 8 * kPiece);
    left[3 * kPiece + 7] ^= 1;
    left[6 * kPiece + 7] ^= 1;
    Leftover(left);
    Start(false);  // no hashing: pieces 0-7 had, unchecked
    EXPECT_EQ(wrapper_->GetHave().Missing(), 1u);
    std::vector<uint8_t> buffer(kPiece);
    EXPECT_FALSE(wrapper_->GetPiece(3, 0, 16, buffer.data()));
    EXPECT_TRUE(host_.HasCondition(kConditionBroken));
    EXPECT_FALSE(wrapper_->HavePiece(3));
    EXPECT_EQ(host_.rerequested, (std::vector<uint32_t>{3}));
    // A lost piece is reported as the complement of its index, which keeps it apart from a gained
    // one even for piece 0.
    EXPECT_EQ(host_.changedPieces.back(), ~3u);
    EXPECT_FALSE(wrapper_->IsMetaDataEnabled());
    EXPECT_EQ(stats_.brokenPieces, 1u);
    EXPECT_TRUE(host_.HasLog("A broken piece is found(3)"));

    ASSERT_TRUE(Feed(3));
    // Drops the steps of the start-up check, so that only those of the re-check are compared.
    host_.checkProgress.clear();
    // The last piece completes the data: the re-check finds piece 6 and the download goes on.
    EXPECT_FALSE(Feed(8));
    EXPECT_EQ(stats_.rechecks, 1u);
    EXPECT_EQ(host_.states.back(), kStateRechecking);
    // After a leading 0 comes i * 100 / 9 for each piece i: 0, 11, 22 and so on up to 800 / 9 =
    // 88.
    const std::vector<uint32_t> steps = {0, 0, 11, 22, 33, 44, 55, 66, 77, 88};  // 9 pieces: step 1
    EXPECT_EQ(host_.checkProgress, steps);
    EXPECT_FALSE(wrapper_->HavePiece(6));
    // Piece 8 itself was good; Feed returned false because the re-check took piece 6 away, and
    // completion has to wait for it.
    EXPECT_EQ(host_.completions, 0u);
    ASSERT_TRUE(Feed(6));
    EXPECT_EQ(host_.completions, 1u);
    EXPECT_FALSE(host_.HasCondition(kConditionBroken));
    EXPECT_EQ(host_.checkProgress.size(), steps.size());  // piece 6 was verified on arrival
    Stop();
    EXPECT_EQ(TempFolder::Read(folder_.File("a.bin")) + TempFolder::Read(folder_.File("b.bin")), payload_);
}

TEST_F(StorageWrapperTest, FilePiecesAndNoPieces)
{
    Start();
    const File::Handle b = storage_->GetFiles().at(folder_.File("b.bin")).handle;
    EXPECT_EQ(wrapper_->FilePieces(b, 0, 1), (std::vector<uint32_t>{4}));
    // Offset 1000 in b.bin is byte 5096 of the whole, and 2000 bytes end at 7095. Divided by 1024
    // that is piece 4 to piece 6.
    EXPECT_EQ(wrapper_->FilePieces(b, 1000, 2000), (std::vector<uint32_t>{4, 5, 6}));
    EXPECT_TRUE(wrapper_->FilePieces(nullptr, 0, 10).empty());
    EXPECT_EQ(wrapper_->GetPieceLength(8), 724u);
    EXPECT_EQ(wrapper_->GetPieceLength(9), 0u);

    RecordingWrapperHost host;
    StorageWrapper none;
    // Without pieces there is nothing to hash or fetch, so null hashes, stop flag and statistics
    // are accepted and completion is reported during Initialize.
    none.Initialize(&host, storage_.get(), kRequest, nullptr, 0, kPiece, 0, true, nullptr, false, false, nullptr);
    EXPECT_EQ(host.completions, 1u);
}

}  // namespace
}  // namespace Corvalde::Downloader
