// repacktool ogg2wav [--checked] IN OUT
//
// Decodes the Ogg Vorbis file IN into a WAV image with ConvertOggToWav, or
// with InstallerDecompressOgg when --checked is given, and prints the
// outcome as "CODE: message". OUT is written (whole, through a temporary
// name beside it) only when decoding succeeded. Exit 0 on success, 1 when
// decoding failed, 2 on a usage error or an unreadable IN.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Corvalde/Sys/Buffer.h"
#include "Engine/MessageFormat.h"
#include "OggConverter/OggConverter.h"
#include "Repack/InstallerOgg.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

int Ogg2WavGroup(const Arguments& args)
{
    static const char* const kUsage = "ogg2wav [--checked] IN OUT";
    const Options options(args, 0, {}, {"--checked"});
    if (!options.ok() || options.positional().size() != 2) return Usage("%s", kUsage);
    const std::string& in = options.positional()[0];
    const std::string& out = options.positional()[1];
    std::string data;
    if (!ReadWholeFile(in, data)) return BadInput("cannot read %s", in.c_str());

    Corvalde::Util::Buffer<0, uint8_t> wav;
    Installer::InstallerResult result;
    if (options.Has("--checked")) {
        Installer::InstallerDecompressOgg(result, data.data(), data.size(), wav);
    } else if (!Corvalde::Ogg::ConvertOggToWav(data.data(), data.size(), wav)) {
        // The pipeline's Ogg job reports a failed conversion with this text.
        result = {Installer::kResultError,
                  Installer::FormatLocalizedMessage("Couldn't decompress Ogg data. {ContactTechSupport} "
                                                    "(InstallerDecompressOgg)")};
    }
    if (!Installer::IsFailure(result) && !WriteFileWhole(out, wav.data, wav.size)) {
        return BadInput("cannot write %s", out.c_str());
    }
    std::printf("%d: %s\n", result.code, result.message.c_str());
    return Installer::IsFailure(result) ? kFailed : kOk;
}

}  // namespace

TOOL_GROUP("ogg2wav", "Ogg Vorbis to WAV: ogg2wav [--checked] IN OUT (prints CODE: message)", Ogg2WavGroup);

}  // namespace Toolframe
