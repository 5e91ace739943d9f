/*
 * Turns the Ogg decoder's record into an installer result. InstallerDecompressOgg runs the decoder
 * on the caller's bytes and passes the returned record straight to InstallerOggResult, which picks
 * a text by the kind of failure and fills in the numbers the record carries. The WAV bytes go
 * directly into the caller's buffer, so the result has to be checked before that buffer is used.
 */
#include "Repack/InstallerOgg.h"

#include "Engine/MessageFormat.h"

namespace Corvalde::Installer {

// Needs only the record, so a text can be produced without decoding anything.
InstallerResult InstallerOggResult(const Ogg::OggDecodeResult& decoded)
{
    using Ogg::OggFailure;
    // The decoder's numbers are ints of vorbisfile; a rate comes from a
    // 32-bit header field.
    const int value = static_cast<int>(decoded.value);
    // Read only by the two not-constant cases, which print a pair.
    const int other = static_cast<int>(decoded.other);
    // A set ok wins: the failure field is then ignored and the result is success.
    switch (decoded.ok ? OggFailure::kNone : decoded.failure) {
    case OggFailure::kNone:
        return MakeSuccessResult();
    case OggFailure::kOpen:
        return {kResultError, FormatLocalizedMessage("Couldn't decompress Ogg data: ov_open_callbacks=%d. "
                                                     "{ContactTechSupport} (InstallerDecompressOgg)",
                                                     value)};
    // A null ov_info comes with no number to show, so value is not used.
    case OggFailure::kNoInfo:
        return {kResultError, FormatLocalizedMessage("Couldn't decompress Ogg data: ov_info=NULL. "
                                                     "{ContactTechSupport} (InstallerDecompressOgg)")};
    case OggFailure::kChannels:
        return {kResultError, FormatLocalizedMessage("Couldn't decompress Ogg data: channels=%d. "
                                                     "{ContactTechSupport} (InstallerDecompressOgg)",
                                                     value)};
    case OggFailure::kRead:
        return {kResultError, FormatLocalizedMessage("Couldn't decompress Ogg data: ov_read=%d. "
                                                     "{ContactTechSupport} (InstallerDecompressOgg)",
                                                     value)};
    case OggFailure::kTooMuchData:
        return {kResultError, FormatLocalizedMessage("Couldn't decompress Ogg data: too much data. "
                                                     "{ContactTechSupport} (InstallerDecompressOgg)")};
    // A value of 44100 and an other of 48000 print as "44100:48000".
    case OggFailure::kRateNotConstant:
        return {kResultError, FormatLocalizedMessage("Couldn't decompress Ogg data: sample rate not constant, "
                                                     "%d:%d. {ContactTechSupport} (InstallerDecompressOgg)",
                                                     value, other)};
    case OggFailure::kChannelsNotConstant:
        return {kResultError, FormatLocalizedMessage("Couldn't decompress Ogg data: channel count not constant, "
                                                     "%d:%d. {ContactTechSupport} (InstallerDecompressOgg)",
                                                     value, other)};
    }
    // With no default label, a compiler can warn about an enumerator the switch lacks; at run time
    // such a value gets this general text.
    return {kResultError, FormatLocalizedMessage("Couldn't decompress Ogg data. {ContactTechSupport} "
                                                 "(InstallerDecompressOgg)")};
}

void InstallerDecompressOgg(InstallerResult& result, const void* bytes, std::size_t count,
                            Util::Buffer<0, uint8_t>& output)
{
    result = InstallerOggResult(Ogg::DecodeOggToWav(bytes, count, output));
}

}  // namespace Corvalde::Installer
