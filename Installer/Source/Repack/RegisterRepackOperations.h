// Makes the operation classes of the repack pipeline known to the parser.
#pragma once

namespace Corvalde::Installer {

// Registers every operation class of this library under its class name, as
// the script parser's element tables name them. Called once at start-up,
// beside RegisterScriptOperations, and again after OperationRegistry::Reset.
// It registers nothing of the script operations library.
void RegisterRepackOperations();

}  // namespace Corvalde::Installer
