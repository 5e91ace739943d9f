// Product names that the progress sheet, the error sheet, the completion
// notice and the product finder show or look for.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer {

// "{OverrideTitle}" when the product data holds it, else
// "{DisplayProductName}", expanded through the product data.
STL::String GetInstallerTitle();
// The installed product's application bundle name.
const char* GetProductApplicationName();

}  // namespace Corvalde::Installer
