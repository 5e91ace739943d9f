// Layout metrics of the application's pages.
#pragma once

#include "Engine/LocalizationTable.h"

namespace Corvalde::Installer {

class PageVisuals : public LocalizationTable {};

}  // namespace Corvalde::Installer
