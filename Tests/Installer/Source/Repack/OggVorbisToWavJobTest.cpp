// The Ogg job between a source and a capture: its WAV image is the one
// decoder's, and bytes that are no Ogg fail with the job's text.
#include "Repack/OggVorbisToWavJob.h"

#include <string>

#include <gtest/gtest.h>

#include "OggConverter/OggConverter.h"
#include "OggTone.h"
#include "RepackJobFixture.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

class OggWavJob : public RepackJobFixture {
protected:
    // The chain takes its own reference to the capture, so the caller must already hold one, or
    // the object would be gone before its bytes are read. The statuses are taken only after the
    // queued jobs have run.
    std::vector<InstallerStatus> Run(const std::string& bytes, CaptureJob& capture)
    {
        EXPECT_TRUE(SubmitChain({{RefPtr<Jobs::Job>(new SourceJob(bytes)), 0},
                                 {RefPtr<Jobs::Job>(new OggVorbisToWavJob(0)), 0},
                                 {RefPtr<Jobs::Job>(&capture), 0}}));
        RunDry();
        return TakeStatuses();
    }
};

TEST_F(OggWavJob, OggBecomesTheDecodersWavImage)
{
    const std::string ogg = EncodeTone(22050, 11025);
    ASSERT_FALSE(ogg.empty());
    RefPtr<CaptureJob> capture(new CaptureJob);
    EXPECT_TRUE(Run(ogg, *capture).empty());
    Util::Buffer<0, uint8_t> expected;
    ASSERT_TRUE(Ogg::ConvertOggToWav(ogg.data(), ogg.size(), expected));
    // More than a bare header proves that samples were decoded; two empty images would also
    // compare equal.
    ASSERT_GT(expected.size, Ogg::kWavHeaderSize);
    EXPECT_TRUE(capture->bytes == std::string(reinterpret_cast<const char*>(expected.data), expected.size));
    EXPECT_EQ(capture->bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(capture->bytes.substr(8, 4), "WAVE");
}

TEST_F(OggWavJob, BytesThatAreNoOggFailWithTheJobsText)
{
    // No input at all, 5000 bytes of plain text, and a real Ogg cut off after 200 bytes, which
    // begins correctly but cannot be completed.
    for (const std::string& bytes : {std::string(), TestText(5000), EncodeTone(22050, 4000).substr(0, 200)}) {
        std::atomic<int> runs{0};
        RefPtr<CaptureJob> capture(new CaptureJob(&runs));
        const std::vector<InstallerStatus> statuses = Run(bytes, *capture);
        ASSERT_EQ(statuses.size(), 1u) << bytes.size();
        EXPECT_EQ(statuses[0].code, kResultError);
        EXPECT_EQ(Text(statuses[0].message), "Couldn't decompress Ogg data. Call support. (InstallerDecompressOgg)");
        // A failed conversion must stop the chain, so the capture behind it never runs.
        EXPECT_EQ(runs.load(), 0);
    }
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
