// The skin archive: one process-wide manager that opens the archive once and
// loads files from it by locale folder, with fall-backs. Used on the main
// thread only; nothing is cached, every load reads the file again.
#pragma once

#include <cstdint>
#include <string>

#include "Quarry/QFile.h"

namespace Corvalde::Skin {

class SkinResMng {
public:
    static SkinResMng& Instance();

    // Null or empty selects the default "CVskin.qpk". A name that does not
    // fit is refused (false) and the previous name is kept.
    bool SetArchiveName(const char* name);
    const char* ArchiveName() const { return archiveName_; }
    const char* ArchivePath() const { return archivePath_; }
    bool IsOpen() const { return opened_; }

    // Opens folder + archive name when that is an existing file, otherwise
    // the bundle path itself. A null folder is the folder holding the bundle.
    bool Open(const char* folder);
    // Closes the archive; for tests that open several skins in one process.
    void Close();

    // Loads a whole file; null when missing, and when the archive is closed.
    void* LoadFile(const char* path, uint64_t* outSize) const;
    static void FreeFile(void* buffer);

private:
    char archivePath_[1024] = {};
    char archiveName_[1024] = {};
    bool opened_ = false;
    ArchiveHandle archive_ = nullptr;
};

// The skin locale is a four-character code read as a big-endian number;
// 0 until set. Returns the previous code; null sets "enUS".
uint32_t SetSkinLocale(const char* code);
uint32_t GetSkinLocale();
uint32_t LocaleCodeFromText(const char* code);
// The four characters of a code.
std::string LocaleCodeToText(uint32_t code);

// Loads name from the locale's folder (code, else the skin locale, else
// enUS), then the locale's fall-back folder, then the bare name. An empty
// file counts as missing. Free the result with FreeSkinFile.
void* LoadSkinFile(const char* name, uint32_t code, uint64_t* outSize);
void FreeSkinFile(void* buffer);

// The data loader: the file's bytes, empty when it cannot be loaded.
std::string LoadSkinData(const char* name);
// The image loader: the image's bytes; on failure it writes the failure
// line naming the file and the flag to standard error and returns empty.
std::string LoadSkinImage(const char* name, bool fromQpk = true);

}  // namespace Corvalde::Skin
