/*
 * Decodes the Ogg buffer in input 0 into a new WAV buffer and makes that the job's output; a
 * failure reports one status and returns false.
 */
#include "Repack/OggVorbisToWavJob.h"

#include "Engine/MessageFormat.h"
#include "Repack/InstallerOgg.h"
#include "Repack/ManagedBuffer.h"

namespace Corvalde::Installer {

bool OggVorbisToWavJob::Execute()
{
    ManagedBuffer<0>* ogg = InputAs<ManagedBuffer<0>>(0);
    if (ogg == nullptr) {
        ReportStatus(MissingInput("OggVorbisToWavJob::Execute"));
        return false;
    }
    // WAV data is rarely smaller than its Ogg form: start from that size.
    Jobs::RefPtr<ManagedBuffer<0>> wav(new ManagedBuffer<0>(ogg->size));
    InstallerResult decoded;
    InstallerDecompressOgg(decoded, ogg->data, ogg->size, *wav);
    if (IsFailure(decoded)) {
        // Replaces the decoder's own text, so decoded serves only to tell failure from success.
        ReportStatus(InstallerResult{
            kResultError,
            FormatLocalizedMessage("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)")});
        return false;
    }
    // Only a successful decode gets here, so no partial WAV is passed on.
    SetOutput(wav.Get());
    return true;
}

}  // namespace Corvalde::Installer
