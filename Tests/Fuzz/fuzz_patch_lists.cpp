// The list files of a patch archive, from memory: the text is read as
// patch.lst, then the reader that the first byte picks (0 patch.lst alone,
// 1 an expansion-only list, 2 hdfiles.lst, 3 optional.lst, 4 revert.lst,
// 5 delete.lst) reads it again over the plan it made. No key of the plan may
// leave the product folder or hold a symbol; a delete list's "F:" folder
// is judged by the name after the mark.
#include <cstddef>
#include <cstdint>

#include "Patch/ListFiles.h"
#include "Patch/PatchPlanState.h"

namespace I = Corvalde::Installer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 0xFFFFFFFFu) return 0;
    I::ScopedPatchPlanState state;
    const uint8_t* text = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    I::PatchFileMap files;
    I::HardDiskFileMap hardDisk;
    I::UninstallerFileSet uninstaller;
    I::DeleteSet names;
    I::PatchList::ParsePatchLstText(text, length, "", files, 0);
    switch (data[0] % 6) {
    case 1:
        I::PatchList::ParseExpansionOnlyText(text, length, "expansion1only.lst", files);
        break;
    case 2:
        I::PatchList::ParseHdFilesText(text, length, files, hardDisk, uninstaller);
        break;
    case 3:
        I::PatchList::ParseOptionalText(text, length, files);
        break;
    case 4:
        I::PatchList::ParseRevertText(text, length, files);
        break;
    case 5:
        I::PatchList::ParseDeleteText(text, length, names);
        break;
    default:
        break;
    }
    for (const auto& [key, record] : files)
        if (!I::IsContainedListName(key, false) || !I::IsContainedListName(record.target, true)) __builtin_trap();
    for (const auto& entry : hardDisk)
        if (!I::IsContainedListName(entry.first, false)) __builtin_trap();
    // "F:" names a whole folder to delete; the name after it must stay inside.
    for (const auto& name : names) {
        const bool folder = name.size() >= 2 && name[0] == 'F' && name[1] == ':';
        if (!I::IsContainedListName(folder ? name.substr(2) : name, false)) __builtin_trap();
    }
    return 0;
}
