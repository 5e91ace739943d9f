/*
 * Hands acquiring and releasing a download's lock straight to the platform's owner lock, by name.
 */
#include "DownloadOwnership.h"

namespace Corvalde::Downloader {

DownloadOwnership* AcquireDownloadOwnership(const char* name) { return Platform::AcquireOwnerLock(name); }

void ReleaseDownloadOwnership(DownloadOwnership* ownership) { Platform::ReleaseOwnerLock(ownership); }

}  // namespace Corvalde::Downloader
