// Texts of the application's pages.
#pragma once

#include "Engine/LocalizationTable.h"

namespace Corvalde::Installer {

class PageLocalization : public LocalizationTable {};

}  // namespace Corvalde::Installer
