// Makes the operation classes of the script elements known to the parser.
#pragma once

namespace Corvalde::Installer {

// Registers every operation class of this library under its class name, as
// the script parser's element tables name them. Called once at start-up,
// before the first parse, and again after OperationRegistry::Reset. It
// registers nothing of the repack pipeline, which registers its own classes.
void RegisterScriptOperations();

}  // namespace Corvalde::Installer
