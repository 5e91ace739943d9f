// The fault options of the developer tools, parsed alike by every tool:
//   --fail OP:N        the N-th call of OP fails
//   --fail-from OP:N   the N-th and every later call of OP fail
//   --fail-path TEXT   only calls whose path (or handle's name) holds TEXT count
//   --count OP         (enginetool) how many calls of OP a run made
// OP is move, delete, rmdir, mkdir, create (the opens that may create a
// file), open (every open), read (ReadAt) or write (WriteAt). Counting
// starts when a rule is armed.
#pragma once

#include <cstdint>
#include <string>

#include "ToolFrame.h"

namespace Toolframe {

struct FaultOperation {
    uint32_t code = 0;
    // Only the opens that may create a file match.
    bool createsOnly = false;
};

struct FaultRequest {
    FaultOperation operation;
    uint32_t n = 0;
    // --fail-from: the n-th call and all later ones.
    bool from = false;
    std::string path;

    bool IsArmed() const { return operation.code != 0; }
};

// Names accepted for OP, for usage texts.
extern const char* const kFaultOperationNames;

// false for a name that is not one of the OP names.
bool FaultOperationNamed(const std::string& name, FaultOperation& operation);
// "OP:N" with N from 1; false when the text is not of that form.
bool ParseFaultOption(const std::string& text, FaultOperation& operation, uint32_t& n);
// Reads --fail, --fail-from and --fail-path from the command's options
// (which must list them as value options). False, with the reason in
// error, for a malformed value, for both --fail and --fail-from, or for
// --fail-path without either.
bool ReadFaultRequest(const Options& options, FaultRequest& request, std::string& error);

// How --fail arms: FailNth fails exactly one call; FailCall also fails the
// retries of that call (same path), as a persistent fault would.
enum class FailStyle { kNth, kCallAndRetries };
// Installs the fault layer and arms the request (nothing when not armed).
// --fail-from always arms FailFrom.
void ArmFault(const FaultRequest& request, FailStyle style);
// Installs the fault layer and counts the calls of operation without
// failing them. Not for an operation with a fault armed: that rule counts
// its calls.
void WatchCalls(const FaultOperation& operation);
// The calls of code the fault layer has seen.
uint32_t CountedCalls(const FaultOperation& operation);

// The numeric form of coretool and dltool, "CODE:N[:ERR]": fails the N-th
// file operation of CODE (an operation code, FileStack.h) with ERR
// (default 8). False for a malformed value.
bool ArmNumericFault(const char* value);

}  // namespace Toolframe
