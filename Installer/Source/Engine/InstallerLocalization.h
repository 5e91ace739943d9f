// Every message and label of the installer; the message formatter expands through it.
#pragma once

#include "Engine/LocalizationTable.h"

namespace Corvalde::Installer {

class InstallerLocalization : public LocalizationTable {};

}  // namespace Corvalde::Installer
