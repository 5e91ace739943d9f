// The choice of the front end by CORVALDE_UI.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "App/Terminal/TerminalFrontEnd.h"

namespace Corvalde::Installer {

TerminalFrontEnd* SelectFrontEnd() {
    const char* choice = std::getenv("CORVALDE_UI");
    if (choice && *choice && std::strcmp(choice, "terminal") != 0) {
        if (std::strcmp(choice, "gtk") == 0)
            std::fprintf(stderr, "The desktop front end is not built in; using the terminal.\n");
        else
            std::fprintf(stderr, "Unknown CORVALDE_UI \"%s\"; using the terminal.\n", choice);
    }
    return new TerminalFrontEnd(STDIN_FILENO, STDOUT_FILENO,
                                TerminalFrontEnd::DetectMode(STDIN_FILENO, STDOUT_FILENO));
}

}  // namespace Corvalde::Installer
