/*
 * Checks how an Ogg decode outcome becomes the code and message that an installer step reports.
 * Hand-built results go straight to InstallerOggResult, a fake reader and sink drive GatherPcm
 * into the size limit, and InstallerDecompressOgg gets bytes that are no Ogg stream. Text builds
 * the expected error messages, so the failures differ only in the middle part, which names the
 * failing step and its numbers.
 */
#include "Repack/InstallerOgg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Engine/MessageFormat.h"
#include "OggConverter/OggDecoder.h"

namespace Installer = Corvalde::Installer;
namespace Ogg = Corvalde::Ogg;
using Ogg::OggFailure;

namespace {

// The contact sentence is resolved through the message formatter at run time, so the expectation
// follows whatever text the key yields. The middle brings its own colon and full stop.
std::string Text(const std::string& middle)
{
    const std::string contact = Installer::FormatLocalizedMessage("{ContactTechSupport}").c_str();
    return "Couldn't decompress Ogg data" + middle + " " + contact + " (InstallerDecompressOgg)";
}

TEST(OggWavInstaller, EachFailureHasItsText)
{
    struct Case {
        Ogg::OggDecodeResult decoded;
        std::string text;
    };
    // The two numbers are printed only where the message has a place for them: 22050 and 44100
    // give "22050:44100", while the zeros of the too-much-data row do not appear.
    const Case cases[] = {
        {{false, OggFailure::kOpen, -132, 0}, Text(": ov_open_callbacks=-132.")},
        {{false, OggFailure::kNoInfo, 0, 0}, Text(": ov_info=NULL.")},
        {{false, OggFailure::kChannels, 6, 0}, Text(": channels=6.")},
        {{false, OggFailure::kRead, -3, 0}, Text(": ov_read=-3.")},
        {{false, OggFailure::kTooMuchData, 0, 0}, Text(": too much data.")},
        {{false, OggFailure::kRateNotConstant, 22050, 44100}, Text(": sample rate not constant, 22050:44100.")},
        {{false, OggFailure::kChannelsNotConstant, 1, 2}, Text(": channel count not constant, 1:2.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Installer::InstallerResult result = Installer::InstallerOggResult(c.decoded);
        EXPECT_EQ(result.code, Installer::kResultError);
        EXPECT_EQ(result.message.c_str(), c.text);
    }
    const Installer::InstallerResult ok = Installer::InstallerOggResult(Ogg::OggDecodeResult{});
    EXPECT_EQ(ok.code, Installer::kResultSuccess);
    EXPECT_TRUE(ok.message.empty());
}

// More PCM than a WAV can hold, from a stand-in for vorbisfile's read that
// delivers full reads and keeps nothing: the decoder stops with the
// too-much-data text instead of wrapping the 32-bit sizes.
TEST(OggWavInstaller, PcmPastTheWavLimitIsTooMuchData)
{
    class EndlessReader : public Ogg::OggPcmReader {
    public:
        bool Info(int64_t& rate, int32_t& channels) override
        {
            rate = 8000;
            channels = 1;
            return true;
        }
        long Read(uint8_t*, int length) override
        {
            ++reads;
            // Claims a full read without touching the buffer, so the stream never ends and only
            // the size limit can stop the loop.
            return length;
        }
        uint64_t reads = 0;
    };
    class DiscardingSink : public Ogg::OggPcmSink {
    public:
        // The same block is handed out for every request, which works only while no request
        // exceeds kReadLength.
        uint8_t* Room(std::size_t) override { return room; }
        void Keep(int64_t, int32_t, std::size_t count) override { kept += count; }
        uint8_t room[Ogg::kReadLength];
        uint64_t kept = 0;
    };
    EndlessReader reader;
    DiscardingSink sink;
    Ogg::OggPcmFormat format;
    const Installer::InstallerResult result = Installer::InstallerOggResult(Ogg::GatherPcm(reader, sink, format));
    EXPECT_EQ(result.code, Installer::kResultError);
    EXPECT_EQ(result.message.c_str(), Text(": too much data."));
    // Stopped at the first read that would pass the limit.
    EXPECT_EQ(reader.reads, Ogg::kMaxPcmBytes / Ogg::kReadLength + 1);
    // The division drops a partial read: with a limit of 10 and reads of 4, two reads are kept (8
    // bytes) and the third is counted but not kept.
    EXPECT_EQ(sink.kept, (Ogg::kMaxPcmBytes / Ogg::kReadLength) * Ogg::kReadLength);
}

// Input that is no Ogg fails at the open and leaves the output untouched.
TEST(OggWavInstaller, NoOggFailsAtTheOpen)
{
    const char text[] = "plain text, no Ogg pages here";
    // An empty input has to fail with the same text as a wrong one.
    for (std::size_t count : {std::size_t{0}, sizeof text}) {
        Corvalde::Util::Buffer<0, uint8_t> output;
        output.Allocate(2);
        std::memcpy(output.data, "ok", 2);
        Installer::InstallerResult result;
        Installer::InstallerDecompressOgg(result, text, count, output);
        EXPECT_EQ(result.code, Installer::kResultError);
        EXPECT_EQ(result.message.c_str(), Text(": ov_open_callbacks=-132."));
        ASSERT_EQ(output.size, 2u);
        EXPECT_EQ(std::memcmp(output.data, "ok", 2), 0);
    }
}

}  // namespace
