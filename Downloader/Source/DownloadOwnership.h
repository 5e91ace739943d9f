// The single owner of a download among processes: a download is run by one
// process at a time. A process may own the same download more than once
// (each acquire needs its release); another process gets null while any
// hold lasts. The caller retries, as a lock taken elsewhere is a failure path.
#pragma once

#include "Platform/OwnerLock.h"

namespace Corvalde::Downloader {

using DownloadOwnership = Platform::OwnerLock;

// Null when another process owns the download or its lock cannot be made.
DownloadOwnership* AcquireDownloadOwnership(const char* name);
// Null is ignored.
void ReleaseDownloadOwnership(DownloadOwnership* ownership);

}  // namespace Corvalde::Downloader
