// Versions of application bundles, read from <bundle>/Contents/Info.plist
// (XML or binary property list).
#pragma once

#include <string>

#include "Version/VersionNumber.h"

namespace Corvalde::Version {

// out becomes 0.0.0.0, then the "CorvaldeFileVersion" string if it holds
// four numbers; otherwise the numbers (one to four) of "CFBundleVersion",
// the parts it does not reach staying 0. False when neither gives a number
// (out may then hold what the scan reached), when the bundle has no
// property list or its path does not fit 1024 bytes. A value that is not a
// string counts as missing.
bool ReadInfoPlistVersion(const std::string& bundlePath, VersionNumber& out);
// The same rule on the two values as found (null for a missing one).
bool DecodeInfoPlistVersion(const std::string* fileVersion, const std::string* bundleVersion, VersionNumber& out);

// ReadInfoPlistVersion into a copy that becomes version only on success:
// a failure leaves the caller's value untouched. False for a null or empty
// path. The engine and start-up read bundle versions this way.
bool ReadBundleVersion(const char* path, VersionNumber& version);
bool ReadBundleVersionAt(const std::string& path, VersionNumber& version);
// ReadBundleVersion into an invalid value, copied to out (when given) on
// success; the file-version checks of a patch use it.
bool ReadFileVersion(const char* path, VersionNumber* out);
// ReadInfoPlistVersion straight into out (overwritten even on failure);
// false for a null or empty path.
bool ReadProductVersion(const char* path, VersionNumber& out);

}  // namespace Corvalde::Version
