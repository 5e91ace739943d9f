/*
 * Creates a zero-length item by passing a null buffer of size 0 and an empty source name to the
 * shared writer.
 */
#include "Repack/EmptyFileConverter.h"

namespace Corvalde::Installer {

InstallerResult EmptyFileConverter::Repack(const RepackInputs&, const RepackOutput& output, const RepackProgress&)
{
    TraceChain(output.name.c_str(), "direct");
    return WriteBufferToTarget(output.target, nullptr, 0, output.name.c_str(), "", output.options.c_str());
}

}  // namespace Corvalde::Installer
