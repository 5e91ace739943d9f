// What a tree holds, as text, for before-and-after comparisons of tests
// that change the disk; and a tree builder from a short description.
#pragma once

#include <string>

namespace Corvalde::Installer::Testing {

// One line per object below root (root itself excluded), sorted bytewise,
// read with lstat so that no link is followed:
//   PATH/ d MODE                      a folder
//   PATH f MODE SIZE SHA1 MTIME       a file (MTIME: seconds.nanoseconds0)
//   PATH l MODE -> TARGET             a symbolic link
//   PATH ? MODE                       anything else
// MODE is the octal permission bits. Tests/Installer/Tools/manifest.sh
// prints the same text from the shell.
std::string DiskManifest(const std::string& root);

// Builds a tree below root from space-separated items: "A/" a folder,
// "A/b.txt=hi" a file with its text ("A/b.txt" an empty one), "L->../x" a
// symbolic link. Missing parent folders are made. False when an item
// cannot be made.
bool BuildTree(const std::string& root, const std::string& items);

}  // namespace Corvalde::Installer::Testing
