// A mono tone encoded with Debian's vorbisenc, for the tests of the Ogg
// stages.
#pragma once

#include <vorbis/vorbisenc.h>

#include <cmath>
#include <string>

namespace Corvalde::Installer::Testing {

// The page's two pointers lead into buffers that the ogg stream owns and reuses, so both parts are
// copied out at once, header before body, before the next flush or pageout call.
inline void AppendPage(std::string& out, const ogg_page& page)
{
    out.append(reinterpret_cast<const char*>(page.header), static_cast<std::size_t>(page.header_len));
    out.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
}

// A tone of frames samples, mono unless channels says otherwise.
inline std::string EncodeTone(long rate, int frames, int channels = 1)
{
    vorbis_info info;
    vorbis_info_init(&info);
    std::string out;
    // An encoder setup that libvorbis refuses gives an empty string, so callers can test for it.
    if (vorbis_encode_init_vbr(&info, channels, rate, 0.1f) != 0) return out;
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
    // The three header packets must go in first and in this order. Flushing them, instead of
    // waiting for full pages, ends the page so that the first audio packet starts on a fresh one,
    // as Vorbis in Ogg demands.
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &commentHeader);
    ogg_stream_packetin(&stream, &codeHeader);
    ogg_page page;
    while (ogg_stream_flush(&stream, &page) != 0) AppendPage(out, page);
    float** samples = vorbis_analysis_buffer(&dsp, frames);
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < frames; ++i) samples[c][i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
    }
    vorbis_analysis_wrote(&dsp, frames);
    // Writing zero samples marks the end of the stream. Without it blockout would hold back the
    // last samples and no packet would carry the end flag.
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
    // The dsp state points to info, so info is cleared after it.
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

}  // namespace Corvalde::Installer::Testing
