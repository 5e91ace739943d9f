// Fatal stop and assertions of the core.
//
// A failed assertion goes to a process-wide hook (DefaultAssertHandler from
// the start): it writes a dated line to standard error and to
// Errors/Assert.log beside the bundle, then stops the process. Assertions
// are active in every build.
#pragma once

#include <cstdint>

namespace Corvalde::Debug {

// Writes message to standard error (no newline added; null writes nothing),
// breaks into an attached debugger and aborts. Never returns.
[[noreturn]] void Halt(const char* message);

using AssertHook = void (*)(const char* expression, const char* message, const char* file, int32_t line);

// Calls the hook with (expression, "", file, line); nothing without a hook.
void AssertFailed(const char* expression, const char* file, int32_t line);
// Calls the hook with the arguments unchanged; nothing without a hook.
void AssertFailedMessage(const char* expression, const char* message, const char* file, int32_t line);
// Writes text to standard error; null does nothing.
void OutputString(const char* text);
// Writes "YYYY/MM/DD hh:mm:ss  FILE(LINE) : Assertion failed: EXPR  "MSG""
// (UTC, the file with slashes) to standard error and appends it to
// Errors/Assert.log in the bundle's folder, then breaks into an attached
// debugger and aborts.
[[noreturn]] void DefaultAssertHandler(const char* expression, const char* message, const char* file,
                                       int32_t line);
// Tests only: installs a hook (null makes assertions do nothing) and
// returns the previous one.
AssertHook SetAssertHook(AssertHook hook);

}  // namespace Corvalde::Debug

#define CORVALDE_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::Corvalde::Debug::AssertFailed(#expr, __FILE__, __LINE__))
#define CORVALDE_ASSERT_MSG(expr, message) \
    ((expr) ? static_cast<void>(0) : ::Corvalde::Debug::AssertFailedMessage(#expr, (message), __FILE__, __LINE__))
