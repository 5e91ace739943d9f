// The installer's command line: one parse over the option table, filling
// the engine's option store (GetOption) and the patch list.
//
// Parsing happens once, on the main thread, before the engine thread
// starts; every later reader only reads. An unknown option or a missing
// argument ends the parse with the options read so far; one line on
// standard error names the argument, and the user interface shows nothing.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerOptions.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

// Does nothing once a parse has run. argv[0] is the program, which is
// skipped.
void ParseCommandLine(int argc, const char* const* argv);
// Every "patchlist" argument, in command-line order.
StringList GetPatchList();
// Makes path the value of the "path" option.
void SetPathOption(const char* path);

// The argument at which the last parse stopped; empty when it reached the
// end of the arguments.
STL::String GetCommandLineStop();
// The first argument that is not an option when the parse ended normally:
// the document the process was asked to open. Empty when there is none.
STL::String GetOpenedDocument();
// A nonzero "hiddenProcessing" number puts the process in the background.
bool IsForegroundRequested();

// Forgets the parse, the patch list and every option, so that tests can
// parse again.
void ResetCommandLineForTesting();

}  // namespace Corvalde::Installer
