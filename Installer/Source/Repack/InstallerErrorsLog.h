// The per-user log in which the job chains note that their jobs could not
// be connected or queued: nothing else can say so once the install thread
// has moved on, and the texts the user sees name no cause.
//
// 1. The path is the user's shared data folder joined with "Corvalde",
//    "InstallerErrors" and "InstallerErrors.log", worked out once per
//    process; the two folders are made with mode 0700 when missing.
// 2. Lines are appended through the core log, which puts the time of day
//    first and opens the file without following a link at its name.
// 3. Without a shared folder nothing is written; the caller's result is
//    returned as usual.
#pragma once

namespace Corvalde::Installer {

// The log's path; empty when the user has no shared data folder.
const char* GetInstallerErrorsLogPath();

// Appends one line; nothing when the path is empty or its folders cannot
// be made.
void AppendInstallerErrorsLog(const char* text);

}  // namespace Corvalde::Installer
