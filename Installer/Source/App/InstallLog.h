// The application's half of the HTML install log: where the log lies and
// the template pieces that the installer data may supply.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

// The installer data files of the five pieces, in piece order.
extern const char* const kInstallLogTemplateNames[HtmlInstallLog::kPieceCount];

// "<install folder>/{LogFileName}.html" in POSIX form; "" without a
// LogFileName symbol or when the path would not fit 1024 bytes.
STL::String GetInstallLogPathFor(HtmlInstallLog& log);
// Loads the pieces once per process (the built-in ones when any template
// is missing or unreadable), then the log at path as the document.
InstallerResult LoadInstallLogTemplatesFor(HtmlInstallLog& log, const char* path);

}  // namespace Corvalde::Installer
