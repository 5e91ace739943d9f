// A patch's command file and the product's Components.txt: the first byte
// picks the reader (even: the command file, odd: the archive list), the
// rest is the text. The conditions look below a folder that does not exist.
#include <cstddef>
#include <cstdint>

#include "Engine/InstallerState.h"
#include "Patch/PatchPlanState.h"
#include "Patch/PatchSettings.h"
#include "Patch/ProductArchiveList.h"
#include "Version/ProductTables.h"

namespace I = Corvalde::Installer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 0xFFFFFFFFu) return 0;
    static const bool once = Corvalde::Version::SetProductBInstallPath("/nonexistent/fuzz");
    (void)once;
    I::ScopedPatchPlanState state;
    I::GetInstallerState().restartMode = 0;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    if (data[0] % 2 == 0) {
        I::PatchSettings settings;
        I::PatchList::ParsePatchCmdText("\\nonexistent\\fuzz\\", data + 1, length, settings);
    } else {
        I::ArchiveList list;
        I::PatchList::ParseComponentList(reinterpret_cast<const char*>(data + 1), length, list);
    }
    return 0;
}
