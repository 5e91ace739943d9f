// The Ogg job between a source and a capture: its WAV image is the one
// decoder's, and bytes that are no Ogg fail with the job's text.
#include "Repack/OggVorbisToWavJob.h"

#include <vorbis/vorbisenc.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "OggConverter/OggConverter.h"
#include "RepackJobFixture.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

void AppendPage(std::string& out, const ogg_page& page)
{
    out.append(reinterpret_cast<const char*>(page.header), static_cast<std::size_t>(page.header_len));
    out.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
}

// A mono tone of frames samples, encoded with vorbisenc.
std::string EncodeTone(long rate, int frames)
{
    vorbis_info info;
    vorbis_info_init(&info);
    std::string out;
    if (vorbis_encode_init_vbr(&info, 1, rate, 0.1f) != 0) return out;
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, 1);
    ogg_packet header, commentHeader, codeHeader;
    vorbis_analysis_headerout(&dsp, &comment, &header, &commentHeader, &codeHeader);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &commentHeader);
    ogg_stream_packetin(&stream, &codeHeader);
    ogg_page page;
    while (ogg_stream_flush(&stream, &page) != 0) AppendPage(out, page);
    float** samples = vorbis_analysis_buffer(&dsp, frames);
    for (int i = 0; i < frames; ++i) samples[0][i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
    vorbis_analysis_wrote(&dsp, frames);
    vorbis_analysis_wrote(&dsp, 0);
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
        vorbis_analysis(&block, nullptr);
        vorbis_bitrate_addblock(&block);
        ogg_packet packet;
        while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
            ogg_stream_packetin(&stream, &packet);
            while (ogg_stream_pageout(&stream, &page) != 0) AppendPage(out, page);
        }
    }
    while (ogg_stream_flush(&stream, &page) != 0) AppendPage(out, page);
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

class OggWavJob : public RepackJobFixture {
protected:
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
    ASSERT_GT(expected.size, Ogg::kWavHeaderSize);
    EXPECT_TRUE(capture->bytes == std::string(reinterpret_cast<const char*>(expected.data), expected.size));
    EXPECT_EQ(capture->bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(capture->bytes.substr(8, 4), "WAVE");
}

TEST_F(OggWavJob, BytesThatAreNoOggFailWithTheJobsText)
{
    for (const std::string& bytes : {std::string(), TestText(5000), EncodeTone(22050, 4000).substr(0, 200)}) {
        std::atomic<int> runs{0};
        RefPtr<CaptureJob> capture(new CaptureJob(&runs));
        const std::vector<InstallerStatus> statuses = Run(bytes, *capture);
        ASSERT_EQ(statuses.size(), 1u) << bytes.size();
        EXPECT_EQ(statuses[0].code, kResultError);
        EXPECT_EQ(Text(statuses[0].message), "Couldn't decompress Ogg data. Call support. (InstallerDecompressOgg)");
        EXPECT_EQ(runs.load(), 0);
    }
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
