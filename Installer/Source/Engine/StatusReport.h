// Lists of statuses reach the user: appended to the message-log file that
// the `errors` option names, or shown in the error sheet through the
// main-thread bridge.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"
#include "Engine/MainThreadBridge.h"

namespace Corvalde::Installer {

// The seven-character name of a severity in the message log; "" outside
// 0 to 4.
const char* GetSeverityName(int32_t code);

// The local time as the C library's ctime writes it, without its line
// feed: "%a %b %e %H:%M:%S %Y" with the C locale's names, whatever the
// process locale. Thread-safe; empty when the time cannot be had.
STL::String CurrentTimeText();

// Callers pass 1 as the default answer; the log branch returns it.
int32_t ShowStatusMessages(const StatusList& statuses, const char* heading, const char* firstButton,
                           const char* secondButton, int32_t defaultAnswer);
int32_t ShowStatusMessage(const InstallerStatus& status, const char* heading, const char* firstButton,
                          const char* secondButton, int32_t defaultAnswer);
// Closes an error sheet that is still open.
void CloseStatusMessages();

// At most one error sheet is open: a newer report closes the older sheet.
// The engine's Reset clears the flag.
bool IsErrorSheetShowing();
void SetErrorSheetShowing(bool showing);

}  // namespace Corvalde::Installer
