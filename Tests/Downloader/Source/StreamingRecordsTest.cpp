#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "PiecePicker.h"
#include "StorageWrapper.h"
#include "StreamingSessionRig.h"

namespace Corvalde::Downloader::Testing {
namespace {

// Lets set-up start streaming without a worker: the tests hand the records
// over themselves.
class AcceptingBridge final : public StreamingBridge {
public:
    bool IsStarted() const override { return started; }
    bool Start(BitTorrentSession&) override { return started = true; }
    void Stop(BitTorrentSession&) override { started = false; }
    bool started = false;
};

class DownloaderStreamingRecords : public ::testing::Test {
protected:
    void SetUp() override { previous_ = SetStreamingBridge(&bridge_); }
    void TearDown() override { SetStreamingBridge(previous_); }

    AcceptingBridge bridge_;

private:
    StreamingBridge* previous_ = nullptr;
};

std::vector<uint32_t> Pending(BitTorrentSession& session)
{
    std::vector<uint32_t> pieces;
    for (const auto& [order, piece] : session.GetPicker()->GetPendingPriority())
        pieces.push_back(piece);
    return pieces;
}

TEST_F(DownloaderStreamingRecords, APieceIsHandedOverOnceALaterRecordOfItsKindMovesPast)
{
    // Records over pieces 3 and 4, then 4 and 5: piece 3 goes with the first
    // record, 4 with the second, and 5 waits. Each kind keeps its own last
    // piece, so the two kinds interleaved do not disturb each other.
    StreamingSessionRig rig(StreamingSessionRig::kBlock, 8);
    ASSERT_EQ(rig.Start(), 0u) << rig.Session().GetErrorKind();
    ASSERT_TRUE(bridge_.started);
    ASSERT_TRUE(rig.Session().GetStorage()->IsStreaming());
    const File::Handle handle = rig.Handle();
    int64_t lastRequested = -1;
    int64_t lastStored = -1;
    const uint32_t length = StreamingSessionRig::kBlock;
    auto both = [&](uint64_t offset) {
        rig.Session().ServeStreamingRecord({kStreamingRangeRequested, handle, offset, length}, lastRequested);
        rig.Session().ServeStreamingRecord({kStreamingRangeStored, handle, offset, length}, lastStored);
    };

    both(rig.At(3, 100));
    EXPECT_EQ(Pending(rig.Session()), std::vector<uint32_t>{3});
    EXPECT_TRUE(rig.Has(3));
    EXPECT_FALSE(rig.Has(4));
    both(rig.At(4, 200));
    EXPECT_EQ(Pending(rig.Session()), (std::vector<uint32_t>{3, 4}));
    EXPECT_TRUE(rig.Has(4));
    EXPECT_FALSE(rig.Has(5));
    EXPECT_EQ(lastRequested, 5);
    EXPECT_EQ(lastStored, 5);
    EXPECT_EQ(rig.statistics.streamingBadPieces, 0u);

    // A range of a handle the storage does not hold names no piece.
    int64_t other = -1;
    StreamingBridgeRecord stray{kStreamingRangeStored, nullptr, rig.At(6), length};
    rig.Session().ServeStreamingRecord(stray, other);
    EXPECT_EQ(other, -1);

    rig.Session().MergeStreamingPriorities();
    EXPECT_TRUE(Pending(rig.Session()).empty());
    EXPECT_EQ(rig.Session().GetPicker()->GetPriority().size(), 2u);
    EXPECT_NE(rig.PeerLog().find("streaming: merged 2 requested pieces"), std::string::npos);
}

TEST_F(DownloaderStreamingRecords, AStoredPieceIsTakenOverOnlyWhenItsHashMatches)
{
    // Pieces of two blocks. Piece 2's stored bytes are changed: garbage is a
    // bad piece, a block of zeros a piece whose blocks have not all arrived.
    struct Case {
        const char* what;
        char fill;
        uint32_t bad;
    };
    const Case cases[] = {{"bad bytes", '\x5A', 1}, {"block not stored yet", '\0', 0}};
    for (const Case& c : cases) {
        StreamingSessionRig rig(2 * StreamingSessionRig::kBlock, 6);
        rig.Overwrite(rig.At(2, StreamingSessionRig::kBlock), std::string(StreamingSessionRig::kBlock, c.fill));
        ASSERT_EQ(rig.Start(), 0u) << c.what;
        const File::Handle handle = rig.Handle();
        int64_t last = -1;
        for (uint32_t piece = 1; piece <= 4; ++piece)
            rig.Session().ServeStreamingRecord({kStreamingRangeStored, handle, rig.At(piece), 100}, last);
        EXPECT_TRUE(rig.Has(1)) << c.what;
        EXPECT_FALSE(rig.Has(2)) << c.what;
        EXPECT_TRUE(rig.Has(3)) << c.what;
        EXPECT_EQ(rig.statistics.streamingBadPieces, c.bad) << c.what;
        EXPECT_EQ(rig.PeerLog().find("streaming: piece 2 ") != std::string::npos, c.bad != 0) << c.what;
        // The piece stays missing for peers and the HTTP source.
        EXPECT_EQ(rig.Session().GetStorageWrapper()->GetAmountLeft(), 4u * 2 * StreamingSessionRig::kBlock) << c.what;
        EXPECT_FALSE(rig.Session().GetPicker()->IsComplete(2)) << c.what;
        EXPECT_TRUE(rig.Session().GetPicker()->IsComplete(3)) << c.what;
    }
}

TEST_F(DownloaderStreamingRecords, TheLastPieceTakenOverCompletesTheDownload)
{
    StreamingSessionRig rig(StreamingSessionRig::kBlock, 3);
    ASSERT_EQ(rig.Start(), 0u);
    const File::Handle handle = rig.Handle();
    int64_t last = -1;
    // One range over everything, then one past the end to move on.
    rig.Session().ServeStreamingRecord({kStreamingRangeStored, handle, 0, 3 * StreamingSessionRig::kBlock}, last);
    EXPECT_FALSE(rig.Has(2));
    rig.Session().ServeStreamingRecord({kStreamingRangeStored, handle, rig.At(0), 1}, last);
    EXPECT_TRUE(rig.Has(2));
    EXPECT_EQ(rig.Session().GetStorageWrapper()->GetAmountLeft(), 0u);
    EXPECT_TRUE(rig.Session().IsComplete());
}

}  // namespace
}  // namespace Corvalde::Downloader::Testing
