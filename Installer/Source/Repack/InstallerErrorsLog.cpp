#include "Repack/InstallerErrorsLog.h"

namespace Corvalde::Installer {

const char* GetInstallerErrorsLogPath() { return ""; }

void AppendInstallerErrorsLog(const char*) {}

}  // namespace Corvalde::Installer
