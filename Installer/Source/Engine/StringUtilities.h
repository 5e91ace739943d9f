// Text and path functions that all installer code uses.
//
// Installer paths use backslashes; ToPosixPath and ToInstallerPath are the
// only conversion, and neither resolves "..", "~/" or repeated separators.
// Functions taking the text by reference change it in place and also return
// a copy. None reports an error; only RandomNumber keeps state.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer {

using StringList = std::vector<STL::String, Memory::AllocSTL<STL::String>>;

STL::String ToPosixPath(const STL::String& text);
STL::String ToInstallerPath(const STL::String& text);
STL::String StripTrailingSeparators(STL::String& text);
STL::String StripTrailingChar(STL::String& text, char character);
STL::String AppendCharIfMissing(const STL::String& text, char character);
STL::String RemoveCharacter(STL::String& text, char character);
// C-locale toupper, whatever the process locale.
STL::String ToUpper(STL::String& text);
// " & < > become entities; the apostrophe stays.
STL::String EscapeXML(STL::String& text);
// Field index of text split at separator; empty beyond the last field.
STL::String GetToken(const char* text, char separator, uint32_t index);
// Appends the non-empty fields; returns the list's total size.
uint32_t SplitString(const STL::String& text, char separator, StringList& list);
// An empty search text leaves the text unchanged.
STL::String ReplaceAll(const STL::String& text, const STL::String& search, const STL::String& replacement);
// The root part of the path on this system ("/" or a volume folder), or
// "<unknown>" for a relative path.
STL::String GetDiskNameForPath(const STL::String& path);
// Bytes outside 0x21..0x7F and % < > { } " become "%xx".
STL::String EscapeURL(STL::String& text);
STL::String HexEncode(const STL::String& bytes);
// The localised display name of a code such as a locale: "{Pretty_<name>}".
STL::String GetPrettyName(const char* name);
// "--" for 0 with dashForZero, otherwise the localised MB or GB text.
STL::String FormatSizeText(uint64_t bytes, bool dashForZero);
// Everything up to and including the last separator, in installer form.
STL::String GetDirectoryPart(const char* path);

// The C library's classic generator stepped twice per call; seeded before
// main from the millisecond clock. Only for unique names, never secrets.
uint32_t RandomNumber();
// Tests and the developer tool only.
void SetRandomSeed(uint32_t seed);
uint32_t GetRandomSeed();

// Checks of a folder name relative to a base, with '/' or '\' as the
// separator: a component that is exactly "..", and a name whose components
// are all "." or empty ("", "/", "./." all name the base itself).
bool HasParentComponent(const char* text);
bool NamesNoSubFolder(const char* text);

// Called when the application is activated or deactivated; nothing to do.
void OnApplicationActivate(int32_t unused = 0);
void OnApplicationDeactivate();

}  // namespace Corvalde::Installer
