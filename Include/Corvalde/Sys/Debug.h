// Fatal stop of the core.
#pragma once

namespace Corvalde::Debug {

// Writes message to standard error (no newline added; null writes nothing),
// breaks into an attached debugger and aborts. Never returns.
[[noreturn]] void Halt(const char* message);

}  // namespace Corvalde::Debug
