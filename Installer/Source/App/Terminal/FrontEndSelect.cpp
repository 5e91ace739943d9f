// The choice of the front end by CORVALDE_UI.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "App/Terminal/TerminalFrontEnd.h"
#ifdef CORVALDE_HAVE_GTK
#include "App/Gtk/GtkFrontEnd.h"
#endif

namespace Corvalde::Installer {

namespace {
// A variable that is set but empty counts as no display.
bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}
}  // namespace

FrontEnd* SelectFrontEnd() {
    const char* choice = std::getenv("CORVALDE_UI");
    const bool unset = !choice || !*choice;
    const bool gtk = !unset && std::strcmp(choice, "gtk") == 0;
    // An explicit "gtk" is tried even when neither display variable is set; without a choice, a
    // display is needed first. With CORVALDE_UI=gtk and no DISPLAY, Create() still runs, and a
    // null result falls through to the terminal.
    if (gtk || (unset && HasDisplay())) {
#ifdef CORVALDE_HAVE_GTK
        if (FrontEnd* desktop = GtkFrontEnd::Create()) return desktop;
        std::fprintf(stderr, "Cannot open a display for the desktop front end; using the terminal.\n");
#else
        // Only an explicit request gets this message; a display found by default falls back
        // silently.
        if (gtk) std::fprintf(stderr, "The desktop front end is not built in; using the terminal.\n");
#endif
    } else if (!unset && std::strcmp(choice, "terminal") != 0) {
        std::fprintf(stderr, "Unknown CORVALDE_UI \"%s\"; using the terminal.\n", choice);
    }
    // Allocated with new and returned raw, so the caller has to delete it.
    return new TerminalFrontEnd(STDIN_FILENO, STDOUT_FILENO,
                                TerminalFrontEnd::DetectMode(STDIN_FILENO, STDOUT_FILENO));
}

}  // namespace Corvalde::Installer
