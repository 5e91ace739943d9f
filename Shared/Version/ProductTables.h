// The two product tables: which components each product has and where each
// is looked for below its install folder, with product B's process-wide
// state (its settings record, sub-key and install path, and the blueprint
// registry).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Version/BlueprintRegistry.h"
#include "Version/ComponentCode.h"
#include "Version/RegistryPath.h"

namespace Corvalde::Version {

// The lists the tables walk, in table order.
const std::vector<ComponentCode>& ProductACodes();  // Ash, AshT, AshB
const std::vector<ComponentCode>& ProductBCodes();  // VN, VNB
const std::vector<ComponentCode>& ProductALocales();
const std::vector<ComponentCode>& ProductBLocales();

// Product B's record and the texts that adjust it, and the registry.
struct ProductBState {
    static constexpr const char* kRetailKey = "Vantor II Retail";
    static constexpr std::size_t kSubKeySize = 80;      // with its terminator
    static constexpr std::size_t kInstallPathSize = 1024;

    RegistryPath record{RegistryPath::kLocalMachine, kRetailKey, "InstallPath"};
    std::string subKey;
    std::string installPath;
    std::unique_ptr<BlueprintRegistry> registry;
};
ProductBState& DefaultProductBState();
// Tests only: forgets the registry and every product-B setting.
void ResetVersionStateForTesting();

// The record's key becomes "Vantor II Retail\" followed by name. A key that
// does not fit 79 characters is refused (false, a log line, the old value
// kept). Also known as SetProductRegistrySubKey.
bool SetProductBSubKey(const std::string& name);
// Product B's install folder ("\" becomes "/"), taken in place of the
// store's value. A path that does not fit 1023 bytes is refused the same
// way. Also known as SetProductInstallPath.
bool SetProductBInstallPath(const std::string& path);
// The record with the sub-key and install path applied; every product-B
// locator is built with it.
RegistryPath GetProductBRegistryPath();

// Product B's base data archive "Mods/Core.VT2Mod/Base.VT2Data" below its
// install folder. Also known as FindProductDataArchive. When no install
// folder is known it is looked for below fallbackBase, so that callers never
// change the directory, or below the working directory when that is empty.
bool LocateBaseModData(std::string& out, const std::string& fallbackBase = {});

}  // namespace Corvalde::Version
