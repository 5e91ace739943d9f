// The --fail OP:N and --count OP options of the commands that drive the
// conflict manager: which file operation of the fault layer a name means.
#pragma once

#include <cstdint>
#include <string>

namespace Toolframe {

// The names move, delete, rmdir, mkdir and create; false for another.
bool FaultOperationCode(const std::string& name, uint32_t& code);
// "OP:N" with N from 1; false when the text is not of that form.
bool ParseFaultOption(const std::string& text, uint32_t& code, uint32_t& n);
// Only the opens that may create a file count as "create".
void NarrowToCreates(uint32_t code);
// Installs the fault layer and makes the n-th call of code and all its
// retries fail.
void ArmFault(uint32_t code, uint32_t n);
// Installs the fault layer and counts the calls of code without failing
// them. Not for a code with a fault armed: that rule counts its calls.
void WatchCalls(uint32_t code);
// The calls of code the fault layer has seen.
uint32_t CountedCalls(uint32_t code);

}  // namespace Toolframe
