// The conditions of a patch command file: a bundle's version, a component's
// build and the patch's locale, each checked against what is installed.
//
// 1. Every check answers with a result whose message names what was
//    expected and what was found; a failure is code 3, a pass {0, ""}.
// 2. Versions compare part by part, major first, as signed 32-bit numbers.
// 3. CompareVersion leaves the masked installed version in the planner's
//    sourceVersion; a reader that fails leaves it alone.
#pragma once

#include <cstdint>

#include "Engine/InstallerResult.h"
#include "Version/VersionNumber.h"

namespace Corvalde::Installer {

namespace Version = ::Corvalde::Version;

using VersionReader = bool (*)(const char* path, Version::VersionNumber& out);
using VersionCheck = InstallerResult (*)(const char* name, const Version::VersionNumber& installed,
                                         const Version::VersionNumber& expected);

// text without a leading "$(InstallPath)\", the product folder's mark in
// command files.
const char* WithoutInstallPathPrefix(const char* text);

// A decimal number as atoi reads it, but a value beyond 32 bits is held at
// the nearest limit instead of wrapping into a small, valid-looking one.
int32_t ReadDecimalNumber(const char* text);

// The two readers of a bundle's version.
bool ReadFileVersionOf(const char* path, Version::VersionNumber& out);
bool ReadProductVersionOf(const char* path, Version::VersionNumber& out);

InstallerResult CheckVersionLessThan(const char* name, const Version::VersionNumber& installed,
                                     const Version::VersionNumber& expected);
InstallerResult CheckVersionEqualTo(const char* name, const Version::VersionNumber& installed,
                                    const Version::VersionNumber& expected);
InstallerResult CheckVersionNotEqualTo(const char* name, const Version::VersionNumber& installed,
                                       const Version::VersionNumber& expected);

// line: FILE EXPECTED MASK, FILE optionally in double quotes and relative to
// the install folder (installer form).
InstallerResult CompareVersion(const char* installFolder, const char* line, VersionReader reader,
                               VersionCheck check);

// The four characters read from value (at most four), in code; code 3 when
// fewer than four were read.
InstallerResult SetLanguage(const char* value, char (&code)[5]);

namespace PatchList {

// line: PRODUCT.NAME BUILD; the build is the last "."-separated piece.
InstallerResult CompareComponentVersion(const char* installFolder, const char* line, VersionCheck check);

}  // namespace PatchList

}  // namespace Corvalde::Installer
