// Path functions on C strings in caller buffers, and the special folders.
//
// "/" and "\" are both separators everywhere. Sizes count the terminating
// NUL, and nothing is written past them. A result that does not fit its
// buffer is never cut: the function fails and leaves that buffer empty.
// (AddTrailingSeparator alone keeps its own full-buffer rule below.) A
// failure sets the calling thread's last file error to 8.
//
// GetRootLength, IsRootedPath and MakeAbsolutePath go through the file
// stack and are declared with the other front ends in File.h.
#pragma once

#include <cstddef>

#include "Corvalde/Sys/File.h"

namespace Corvalde::File {

// Just after the last separator; the whole path when there is none; an
// empty text for null.
char* FindFileName(char* path);
const char* FindFileNameConst(const char* path);

// Just after the last "." of the file name; the file name's NUL when it has
// no "."; an empty text for null. ".profile" has the extension "profile".
char* FindExtension(char* path);
const char* FindExtensionConst(const char* path);

// Ends path with separator (0: the first separator that occurs in path,
// else "/"). A path that ends in the other separator has it replaced; an
// empty path becomes the separator alone; a full buffer loses its last
// character to the separator. Nothing for a null path or a size below 2.
void AddTrailingSeparator(char* path, std::size_t size, char separator);

// Writes directory, a separator when directory is not empty, and name
// without its leading separators; every separator after the first is then
// written as the first one. Returns output, or null when output is null or
// the joined path does not fit (output is then empty). A null directory is
// empty; output may be the directory's own buffer.
char* JoinPath(char* output, std::size_t size, const char* directory, const char* name);

// Splits path just after its last separator: the directory part keeps its
// separator, the name part is the rest. Either buffer may be null or of
// size 0 (not wanted). False when a wanted part does not fit; that buffer
// is then empty. A null path gives two empty parts. directory may be the
// path's own buffer.
bool SplitPath(const char* path, char* directory, std::size_t directorySize, char* name, std::size_t nameSize);

// The user's shared data folder and the private per-user temporary-items
// folder, created when missing. False when buffer is null, size is below
// 1024, or the folder cannot be found, made or trusted; the buffer is then
// empty (when not null).
bool GetSharedFolder(char* buffer, std::size_t size);
bool GetTemporaryItemsFolder(char* buffer, std::size_t size);
// The user's preferences folder and the machine-wide shared folder, with the
// same rules.
bool GetPreferencesFolder(char* buffer, std::size_t size);
bool GetMachineSharedFolder(char* buffer, std::size_t size);

}  // namespace Corvalde::File
