// Script elements for tests, the developer tool and the benchmarks: small
// operations that create, replace and delete files through the conflict
// manager, fail or stop in a chosen phase, and queue jobs, so that whole
// installations run without the real operation classes.
//
// 1. Every element is an extra element of the script parser; the product
//    never registers them.
// 2. Attribute values are expanded through Symbols before use, and unknown
//    attributes give the parser's usual error.
// 3. Elements:
//      test_pass                          pass number + 1 in every phase
//      test_file path [text|size] [conflict] [optional] [weight]
//      test_folder path [conflict] [optional]
//      test_delete path type=file|folder
//      test_result phase code [text]      {code, text} in that phase
//      test_stop phase                    a stop request in that phase
//      test_jobs count [fail_at] [code] [delay_ms] [sync]
//      <test_nonfatal> ... </test_nonfatal>
//      test_archive_view channel [read]   in execute, prints "view N:" and
//                                         the channel's archives oldest
//                                         first (<empty> for an empty
//                                         entry); with read, the line
//                                         "read NAME: SIZE" (or "missing")
//                                         from the newest that holds it
//    Phases are named validate, diskspace, conflictcheck, preflight,
//    preload, execute and postflight.
#pragma once

namespace Corvalde::Installer::Testing {

// Registers the elements and their operation classes (again after an
// OperationRegistry::Reset).
void RegisterTestElements();

}  // namespace Corvalde::Installer::Testing
