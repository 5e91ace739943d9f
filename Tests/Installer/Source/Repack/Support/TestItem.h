// The test_item element: writes one output item through the current repack
// target, as the repack elements and their jobs will, for tests and the
// developer tool. The product never registers it.
//
//   test_item to=NAME (data=PATH | text=TEXT) [source=NAME] [size=N]
//             [options=TEXT] [chunk=N] [abort=1] [flags=N]
//
// 1. Conflict check, preflight and postflight call the target's
//    ConflictCheckFile, PreflightFile and PostflightFile with "to".
// 2. Execute opens the item (size defaults to the data's length), writes
//    the data in pieces of chunk bytes (default: one write, none for empty
//    data), then closes it, or aborts it when abort is set.
// 3. Without a current target each of those phases fails with code 3.
// 4. Values are expanded through Symbols; numbers may be written in hex.
#pragma once

namespace Corvalde::Installer::Testing {

// Registers the element and its class (again after an OperationRegistry::Reset).
void RegisterTestItem();

}  // namespace Corvalde::Installer::Testing
