// The notice at the end of an installation that finished while the user
// was working in another application.
#pragma once

#include "App/FrontEnd.h"
#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer {

struct CompletionNoticeOutcome {
    bool attention = false;  // the front end was asked for attention
    bool posted = false;     // the desktop took the notice
};

// 1. Nothing at all while the installer is in front.
// 2. The front end asks for the user's attention.
// 3. When the desktop's notification service runs, it gets a notice titled
//    appName with message as its text and the bundle's icon, in the
//    category of a finished transfer.
// Safe from any thread; every failure ends the call quietly.
CompletionNoticeOutcome PostCompletionNotice(FrontEnd& frontEnd, const char* appName, const char* message);

// "file://" and the escaped path of Contents/Resources/Icon.png of the
// bundle; "" when the bundle has none.
STL::String GetCompletionNoticeIcon();

}  // namespace Corvalde::Installer
