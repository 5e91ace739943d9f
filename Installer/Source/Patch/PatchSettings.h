// The patch record and the reader of a patch's command file.
//
// A command file ("patch.cmd" in a patch archive, or the disk file that the
// externalpatchcmd option names) is 8-bit text, one "Key value" per line
// (CR, LF or CR LF). Keys match exactly; an unknown key, an empty line or a
// comment is passed over without a word.
//
// 1. One record serves every archive of a pass: the parse never resets it,
//    so a later archive's values win. Of the planner's state only the tools
//    flag is cleared at the start of each parse.
// 2. Each line's result is folded into one kept result (the worse wins,
//    among equals the later); a kept code above 2 ends the parse.
// 3. Version, component and locale conditions are checked against what is
//    installed as their lines come; lines after a failing one are not read.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

struct PatchSettings {
    // PatchIndex less one (1 to 8); 0 for a universal patch.
    int32_t patchIndex = 0;
    bool universal = false;
    // The application to start when the installer quits, relative to the
    // product folder; "" for none.
    STL::String launcher;
    STL::String patchVersion;
    // The product's start-menu shortcut name; the key Test empties it.
    STL::String shortcutName;
    STL::String component;
    STL::String destBaseBuildNumber;
    STL::String sourceBaseBuildNumber;
    // The patch's locale, four characters when valid.
    STL::String language;
    // 0 ordinary, 1 retail to public test, 2 public test to public test.
    int32_t patchType = 0;
};

// The record a pass starts from: every value as above, the shortcut name
// "{StartMenuShortcutName}" expanded through the product data.
PatchSettings MakeInitialPatchSettings();

namespace PatchList {

// installFolder: the product's folder in installer form. The command file is
// commandFileName inside archive, or the externalpatchcmd file when that
// option is given.
InstallerResult ParsePatchCmd(const char* installFolder, Quarry::Archive* archive, PatchSettings& settings,
                              const char* commandFileName);
// The lines of a command file already read; kept is the read's result.
InstallerResult ParsePatchCmdText(const char* installFolder, const uint8_t* data, uint32_t size,
                                  PatchSettings& settings, InstallerResult kept = {});

}  // namespace PatchList

}  // namespace Corvalde::Installer
