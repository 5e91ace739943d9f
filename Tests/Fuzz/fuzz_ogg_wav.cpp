// Ogg Vorbis bytes into a WAV image: the decoder reads only inside the
// input, an image it returns agrees with its own header, and a failure
// leaves the output empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "OggConverter/OggConverter.h"

namespace {

uint32_t Little32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

}  // namespace

// Debian's libvorbis 1.3.7 and its vorbisfile lose memory on some damaged
// or cut streams (a bare C program over the libraries does the same). Their
// own leaks are left out; ours have no frame in them.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libvorbisfile.so\nleak:libvorbis.so\nleak:libogg.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Corvalde::Util::Buffer<0, uint8_t> wav;
    const Corvalde::Ogg::OggDecodeResult result = Corvalde::Ogg::DecodeOggToWav(data, size, wav);
    if (!result.ok) {
        if (wav.size != 0) std::abort();
        return 0;
    }
    if (wav.size < 44 || Little32(wav.data + 40) != wav.size - 44 || Little32(wav.data + 4) != wav.size - 8) {
        std::abort();
    }
    const uint8_t channels = wav.data[22];
    if ((channels != 1 && channels != 2) || wav.data[23] != 0) std::abort();
    return 0;
}
