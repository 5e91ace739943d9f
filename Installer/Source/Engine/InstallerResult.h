// The result of every phase, callback, file call and job of the engine.
//
// Codes: 0 success, 1 message, 2 warning, 3 error, 4 cancel; a code above 2
// is a failure. Jobs push the same record into the status queue under its
// second name, InstallerStatus.
#pragma once

#include <cstdint>
#include <utility>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer {

struct InstallerResult {
    int32_t code = 0;
    STL::String message;
};

using InstallerStatus = InstallerResult;

enum ResultCode : int32_t {
    kResultSuccess = 0,
    kResultMessage = 1,
    kResultWarning = 2,
    kResultError = 3,
    kResultCancel = 4,
};

inline bool IsFailure(const InstallerResult& result)
{
    return result.code > kResultWarning;
}

// The worst wins, and among equals the later, so the message of the last of
// several equally bad results survives.
inline void FoldResult(InstallerResult& kept, const InstallerResult& next)
{
    if (next.code >= kept.code) kept = next;
}
inline void FoldResult(InstallerResult& kept, InstallerResult&& next)
{
    if (next.code >= kept.code) kept = std::move(next);
}

// {0, ""}.
InstallerResult MakeSuccessResult();

}  // namespace Corvalde::Installer
