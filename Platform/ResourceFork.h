// Resource forks as a file-stack layer.
//
// The layer serves every operation whose path ends in the components
// "..namedfork" and "rsrc" (either separator): the fork of the file named
// by the path before them, kept as entry 2 of the file's sidecar
// (Platform/Sidecar). Every other block passes down unchanged.
//
// - Open: the file must be a regular file (a link is not followed), else
//   code 2. A fork exists whenever its file does; it is empty while there
//   is no sidecar or no entry 2. Opening for writing makes the sidecar
//   (O_CREAT|O_EXCL|O_NOFOLLOW, 0666 under the umask) and keeps entry 2 as
//   the last entry, so that it can grow; the other entries are kept as they
//   are. A sidecar refused by the sidecar rules fails the open with code 8,
//   and nothing is written into it.
// - ReadAt and WriteAt work at fork offsets; SetEndOfFile sets the fork's
//   length and cuts the sidecar; GetFileInfo (by handle or path) reports
//   the fork's length; GetPathType answers for the file; Flush is fsync;
//   Close writes the length into the header. A fork that would reach 4 GiB
//   fails with code 8. The textual path queries pass down; any other
//   operation on a fork fails with code 9.
#pragma once

namespace Corvalde::Platform::ResourceFork {

// Pushes the layer onto the process-wide file stack, once.
void Install();

// True when path names a resource fork.
bool IsForkPath(const char* path);

}  // namespace Corvalde::Platform::ResourceFork
