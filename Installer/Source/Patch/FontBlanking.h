// Blanking of the product's font files, which the command file's FixFonts
// asks for: the fonts' stored data is overwritten with zeros in place, so
// the archive no longer serves them.
//
// 1. The write changes a product archive outside the conflict manager, so
//    the plan runs it only once the patch archives are authenticated, and
//    never in nondestructive mode (it could not be undone).
// 2. Before any byte is written the stored range must lie inside the
//    archive file; a range beyond it answers false and writes nothing.
#pragma once

#include <cstdint>

namespace Corvalde::Installer::PatchList {

// The five font files, in the order they are blanked.
inline constexpr const char* kFontFiles[] = {"Fonts\\KVBWJW.TTF", "Fonts\\KVJZJW.TTF", "Fonts\\KVLBJW.TTF",
                                             "Fonts\\KVXHJW.TTF", "Fonts\\KVXHLJW.ttf"};

// Zeroes the stored data of name in the archive at archivePath (writes of
// at most 32768 bytes); false when the file is missing, stored without data,
// out of the file's range, or a write fails.
bool BlankArchivedFile(const char* archivePath, const char* name);
// Also known as BlankFonts: every font in order, once all five are found
// with data inside the file; otherwise false and nothing written. blanked,
// when given, counts the fonts blanked.
bool BlankFontFiles(const char* archivePath, int32_t* blanked = nullptr);
// Whether the plan may blank now; false (with a log line) before the patch
// archives are authenticated and in nondestructive mode.
bool FontBlankingAllowed();

}  // namespace Corvalde::Installer::PatchList
