// Holds the install thread back while the repack chains it queued wait in
// the pools: once more than the high mark (200) wait in one pool, the
// engine's drain runs until at most the low mark (50) are left.
#pragma once

#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

// Called by a converter after it queued a chain, with the chain builder's
// result. A result of code 2 or less with the backlog above the high mark
// waits (InstallerEngine::WaitForJobs in its low-mark mode); the drain's
// result is folded in (the higher code wins, the later on equal codes).
// Any other result comes back as it is, without waiting.
InstallerResult WaitIfAboveHighWaterMark(const InstallerResult& queued);

}  // namespace Corvalde::Installer
