/*
 * Drives the upload side of a peer connection by calling its message handlers directly, then
 * compares the bytes recorded by a fake socket. Requests wait in a queue while the socket reports
 * pending data or the host is throttled, and Flushed serves them from storage. Each test calls
 * Start first, since there is no connection before it.
 */
#include "Upload.h"

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogFolderScope.h"
#include "TempFolder.h"
#include "WireTestHost.h"

namespace Corvalde::Downloader {
namespace {

using Installer::Testing::TempFolder;
using Testing::FakeWireHost;
using Testing::RecordingPeerSocket;
using Testing::WireTorrent;

// The upload side of one connection whose handshake is done, over a
// 16-piece torrent of 32 KiB pieces; the layer's send queue is full
// (pending) so requests stay queued until the test flushes.
class UploadTest : public ::testing::Test {
protected:
    void Start(bool complete)
    {
        torrent_ = std::make_unique<WireTorrent>(folder_.Path(), 16, 32768, complete);
        ASSERT_TRUE(torrent_->ok());
        host_ = std::make_unique<FakeWireHost>(torrent_->wrapper());
        host_->infoHash = torrent_->infoHash;
        connection_ = host_->Connect(socket_);
        const std::string handshake = host_->Handshake();
        connection_->DataReceived(reinterpret_cast<const uint8_t*>(handshake.data()), uint32_t(handshake.size()));
        connection_->Pump();
        // Drops the handshake bytes, so later comparisons see only what the upload side sends.
        socket_->sent.clear();
        socket_->pending = 1;
    }
    Upload& upload() { return connection_->GetUploadSide(); }

    Testing::FakeClock clock_;
    TempFolder folder_, logs_;
    Testing::LogFolderScope logScope_{logs_.Path()};
    // Shared with the connection's socket: the test sets pending and reads sent through the same
    // state the socket uses.
    std::shared_ptr<RecordingPeerSocket::State> socket_ = std::make_shared<RecordingPeerSocket::State>();
    std::unique_ptr<WireTorrent> torrent_;
    std::unique_ptr<FakeWireHost> host_;
    std::unique_ptr<PeerConnection> connection_;
};

TEST_F(UploadTest, InterestAndChokeTellTheChokerAndEmptyTheQueue)
{
    Start(true);
    upload().GotInterested();
    upload().GotInterested();
    // The second interest is no change, so the choker hears of it once.
    EXPECT_EQ(host_->choker.changes, std::vector<bool>{true});
    upload().Unchoke();
    upload().Unchoke();
    EXPECT_EQ(socket_->sent, std::string("\0\0\0\1\1", 5));
    upload().GotRequest(1, 0, 16384);
    upload().GotRequest(1, 16384, 16384);
    upload().GotRequest(2, 0, 16384);
    upload().GotCancel(1, 16384, 16384);
    upload().GotCancel(1, 16384, 16384);
    // Three requests less one cancel; the repeated cancel finds nothing to remove.
    EXPECT_EQ(upload().QueueLength(), 2u);
    upload().Choke();
    EXPECT_FALSE(upload().HasQueries());
    EXPECT_EQ(socket_->sent, std::string("\0\0\0\1\1\0\0\0\1\0", 10));
    upload().Unchoke();
    upload().GotRequest(3, 0, 16384);
    upload().GotNotInterested();
    EXPECT_FALSE(upload().HasQueries());
    EXPECT_EQ(host_->choker.changes, (std::vector<bool>{true, false}));
    EXPECT_FALSE(connection_->IsClosed());
}

// Served blocks hold the payload's bytes and feed the rate; a block the
// storage refuses (a piece we lack) is dropped without a reply.
TEST_F(UploadTest, FlushedServesThroughTheStorage)
{
    for (bool complete : {true, false}) {
        SCOPED_TRACE(complete);
        // Torn down from the user to the used: Start replaces the torrent first, which would
        // otherwise destroy it while the old host still refers to its wrapper.
        connection_.reset();
        host_.reset();
        torrent_.reset();
        socket_ = std::make_shared<RecordingPeerSocket::State>();
        Start(complete);
        upload().GotInterested();
        upload().Unchoke();
        socket_->sent.clear();
        upload().GotRequest(5, 100, 1000);
        EXPECT_EQ(socket_->sent, "");
        socket_->pending = 0;
        upload().Flushed();
        EXPECT_FALSE(upload().HasQueries());
        if (complete) {
            // The length 0x3f1 is 1009: one byte for the id 7, four for piece 5, four for offset
            // 100 and 1000 bytes of data.
            const std::string head("\0\0\x03\xf1\x07\0\0\0\x05\0\0\0\x64", 13);
            EXPECT_EQ(socket_->sent, head + torrent_->payload().substr(5 * 32768 + 100, 1000));
            EXPECT_EQ(upload().GetMeasure().GetTotal(), 1000u);
            EXPECT_GT(upload().GetRate(), 0.0);
        } else {
            EXPECT_EQ(socket_->sent, "");
            EXPECT_EQ(upload().GetMeasure().GetTotal(), 0u);
        }
        EXPECT_FALSE(connection_->IsClosed());
    }
}

// Throttled by the manager, nothing is served however empty the layer.
TEST_F(UploadTest, ThrottledHoldsTheQueue)
{
    Start(true);
    upload().GotInterested();
    upload().Unchoke();
    host_->throttled = true;
    // With no pending data, the throttle is the only thing left that can hold the request.
    socket_->pending = 0;
    upload().GotRequest(0, 0, 16384);
    EXPECT_EQ(upload().QueueLength(), 1u);
    host_->throttled = false;
    upload().Flushed();
    EXPECT_EQ(upload().QueueLength(), 0u);
    // Counts block data alone, without the 13 bytes of header sent before it.
    EXPECT_EQ(host_->uploaded, 16384u);
}

}  // namespace
}  // namespace Corvalde::Downloader
