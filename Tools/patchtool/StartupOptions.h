// Start-up options that the generate group also takes after its name.
#pragma once

namespace Toolframe {

// The installer's own folder is folder (made absolute).
bool InstallerPathOption(const char* folder);

// NAME=VALUE into the option store; false for a missing "=" or an unknown name.
bool OptionOption(const char* assignment);

}  // namespace Toolframe
