// The skin of the test bundle, opened once for the window tests.
#pragma once

#include <string>

#include "SkinHandling/SkinResMng.h"

namespace Corvalde::Installer::Ui::Testing {

inline void OpenTestSkin() {
    Skin::SkinResMng& manager = Skin::SkinResMng::Instance();
    if (manager.IsOpen()) return;
    manager.SetArchiveName("SkinUpdater.qpk");
    manager.Open((std::string(TEST_BUNDLE_DIR) + "/Contents/Resources").c_str());
}

}  // namespace Corvalde::Installer::Ui::Testing
