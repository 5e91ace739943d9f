// The application object's window methods on the model, and the skin
// archive that Load opens or refuses to run without.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Engine/GlobalSymbolTables.h"
#include "App/Installer.h"
#include "App/UiModel.h"
#include "SkinHandling/SkinResMng.h"

namespace Corvalde::Installer {
namespace {

// Sets the bundle path for one scope and restores the earlier state at its end.
class BundleVariable {
public:
    explicit BundleVariable(const std::string& value) {
        const char* saved = std::getenv("CORVALDE_BUNDLE_PATH");
        // Tells a variable that was not set from one that was empty: the first must be unset
        // again, not set to "".
        had_ = saved != nullptr;
        // Copied before setenv, which may invalidate the pointer from getenv.
        if (had_) saved_ = saved;
        ::setenv("CORVALDE_BUNDLE_PATH", value.c_str(), 1);
    }
    ~BundleVariable() {
        if (had_) ::setenv("CORVALDE_BUNDLE_PATH", saved_.c_str(), 1);
        else ::unsetenv("CORVALDE_BUNDLE_PATH");
    }

private:
    bool had_ = false;
    std::string saved_;
};

TEST(UiInstallerWindowsTest, LoadOpensTheSkinAndTheWindowMethodsReachTheModel) {
    // The skin archive is a single shared instance. One left open by another test would blur what
    // Load does here.
    Skin::SkinResMng::Instance().Close();
    NullFrontEnd frontEnd;
    Ui::UiModel model(frontEnd);
    Installer installer(frontEnd);
    installer.SetUiModel(&model);
    {
        // Load must refuse a bundle without the archive and name the file on stderr. The scope
        // ends before the next guard starts, so the two restore in the right order.
        BundleVariable bundle("/nonexistent/Missing.app");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(installer.Load());
        EXPECT_NE(testing::internal::GetCapturedStderr().find("SkinUpdater.qpk"), std::string::npos);
    }
    BundleVariable bundle(TEST_BUNDLE_DIR);
    ASSERT_TRUE(installer.Load());
    EXPECT_TRUE(Skin::SkinResMng::Instance().IsOpen());
    EXPECT_EQ(model.Menu("menuQuit")->title, "Quit Test");

    Global::InstallerProductData().Set("DisplayProductName", "Demo Product");
    model.ProgressSheetShow("");
    installer.ShowMainWindow(false);
    EXPECT_FALSE(model.Progress().visible);
    testing::internal::CaptureStderr();
    // Brings back the window hidden above. Its stderr output is captured and dropped.
    EXPECT_TRUE(installer.Reopen(false));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(model.Progress().visible);
    installer.ShowToggle();
    EXPECT_FALSE(model.Progress().visible);
    installer.ShowToggle();
    EXPECT_TRUE(model.Progress().visible);

    StatusList statuses{InstallerStatus{3, STL::String("broken")}};
    model.DoErrorSheet(statuses, "Heading", "OK", "Cancel", nullptr);
    // The answer given through the installer must show up in the model.
    installer.ClickedErrorSheetButton1();
    EXPECT_EQ(model.GetErrorResult(), 1);
}

}  // namespace
}  // namespace Corvalde::Installer
