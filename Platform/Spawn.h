// Starting another program and waiting for its end.
//
// Programs start through posix_spawn with an argument vector and the
// inherited environment, never through a shell; the child keeps only
// standard input, output and error, and gets SIGPIPE back at its default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Corvalde::Platform {

// arguments[0] is the child's argv[0]. On failure error holds the errno.
bool Spawn(const std::string& program, const std::vector<std::string>& arguments, int32_t& pid, int& error);

// Blocks until process pid has ended. Our own children are reaped as well,
// so none stays a zombie; status then receives the waitpid status (else -1).
// False when the end could not be observed.
bool WaitForExit(int32_t pid, bool ownChild, int* status = nullptr);

}  // namespace Corvalde::Platform
