#include "UploadLimit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "Support/Loopback.h"
#include "Glue/NetConn.h"

namespace Corvalde::Downloader {
namespace {

namespace Conn = Net::Conn;

class UploadLimit : public ::testing::Test {
protected:
    void SetUp() override { ResetUploadLimitForTesting(); }
    void TearDown() override
    {
        Conn::Shutdown();
        if (listener_ >= 0) ::close(listener_);
        ResetUploadLimitForTesting();
    }

    // A connection whose peer never reads, with bytes left in its queue.
    void MakeDataWait()
    {
        ASSERT_EQ(NetConnInit(), 1);
        uint16_t port = 0;
        listener_ = Corvalde::Test::ListenOnLoopback(port, 4);
        ASSERT_GE(listener_, 0);
        const NetConnHandle h = NetConnConnect(htonl(INADDR_LOOPBACK), port, nullptr, nullptr,
                                               nullptr, 0, Conn::ConnectOptions{0, true});
        auto open = [&] {
            uint32_t state = 0;
            bool hasSocket = false;
            return Conn::GetRecordInfo(h, state, hasSocket, nullptr) && state == Conn::kStateOpen;
        };
        for (int i = 0; i < 5000 && !open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::vector<uint8_t> block(8 << 20, 'u');
        NetConnSend(h, block.data(), uint32_t(block.size()));
        ASSERT_GT(Conn::GetPendingBytes(0), 0);
    }

    int listener_ = -1;
};

TEST_F(UploadLimit, RateBuckets)
{
    EXPECT_EQ(UploadRateBucket(0), 0u);
    EXPECT_EQ(UploadRateBucket(1023), 0u);
    EXPECT_EQ(UploadRateBucket(1024), 1u);
    EXPECT_EQ(UploadRateBucket(3000), 1u);
    EXPECT_EQ(UploadRateBucket(300000), 127u);
    EXPECT_EQ(GetSecondLimit(), 0u);
}

// Nothing waits to be sent: no cap, unless the download is complete (then
// the peak upload rate, scaled); uploading twice the download takes a fifth.
TEST_F(UploadLimit, NothingQueuedAndTheShareRatio)
{
    struct Case {
        bool complete;
        uint64_t downloaded, uploaded;
        uint32_t limit;
    };
    for (const Case& c : {Case{false, 1000, 1000, 0}, Case{true, 1000, 1000, 47500}, Case{true, 1000, 2000, 9500},
                          Case{true, 0, 10, 9500}, Case{false, 1000, 2000, 19000}}) {
        ResetUploadLimitForTesting();
        SetUploadLimitInputs(c.complete, true, c.downloaded, c.uploaded, 5000);
        UpdateUploadLimit(0, 100000);
        // f is a double: a fifth of 47500 may truncate to 9499.
        EXPECT_NEAR(double(GetUploadLimit()), double(c.limit), 1.0) << c.complete << " " << c.downloaded << " " << c.uploaded;
    }
    ResetUploadLimitForTesting();
    SetUploadLimitInputs(false, false, 1000, 1000, 5000);
    UpdateUploadLimit(20000, 100000);
    EXPECT_EQ(GetUploadLimit(), uint32_t(100000 * 0.95 * 0.9));
    EXPECT_EQ(GetPeakDownloadRate(), 20000u);
}

// Wait 60 s of uploading, hold 50 s at the base, probe 30 s, hold again;
// a limit that is not 0 never goes below 10240 x f.
TEST_F(UploadLimit, PhasesAndTheFloor)
{
    MakeDataWait();
    Testing::FakeClock clock;
    SetUploadLimitInputs(false, true, 1000, 500, 5000);
    // Bucket 10 saw a poor download, bucket 2 a good one: the base is
    // bucket 2's rate.
    auto pass = [&] {
        UpdateUploadLimit(1000, 20000);
        UpdateUploadLimit(100000, 4096);
        clock.AdvanceSeconds(1);
    };
    const uint32_t floor = uint32_t(10240 * 0.95);
    for (int i = 0; i < 61; ++i) pass();
    EXPECT_EQ(GetUploadLimitPhaseForTesting(), 0u);
    pass();
    EXPECT_EQ(GetUploadLimitPhaseForTesting(), 1u);
    pass();
    EXPECT_EQ(GetUploadLimit(), floor);
    for (int i = 0; i < 49; ++i) pass();
    EXPECT_EQ(GetUploadLimitPhaseForTesting(), 1u);
    pass();
    EXPECT_EQ(GetUploadLimitPhaseForTesting(), 2u);
    for (int i = 0; i < 30; ++i) pass();
    EXPECT_EQ(GetUploadLimitPhaseForTesting(), 2u);
    EXPECT_EQ(GetUploadLimit(), floor);
    pass();
    EXPECT_EQ(GetUploadLimitPhaseForTesting(), 1u);
    EXPECT_EQ(GetUploadLimit(), floor);
}

}  // namespace
}  // namespace Corvalde::Downloader
