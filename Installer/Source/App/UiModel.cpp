/*
 * Holds what the model's other methods share: the choice of the progress state, change notices,
 * the image store and the launcher test. Methods alter the state first and then call Changed,
 * which raises the count, tells the front end and runs the hook last, so the hook sees the new
 * count. Images are kept under their file names, and loading one again replaces its bytes.
 */
#include "App/UiModel.h"

#include "App/InstallerPaths.h"
#include "Platform/Volumes.h"
#include "Engine/InstallerEngine.h"
#include "Engine/LauncherConnection.h"
#include "SkinHandling/SkinResMng.h"

namespace Corvalde::Installer::Ui {

Icon IconForSeverity(int32_t severity) {
    // The scale is not monotonic: 3 is an error, 4 is a message again and 5 is an error.
    if (severity < 2 || severity == 4) return Icon::Message;
    if (severity == 2) return Icon::Warning;
    return Icon::Error;
}

const char* IconName(Icon icon) {
    switch (icon) {
        case Icon::Message: return "Message";
        case Icon::Warning: return "Warning";
        case Icon::Error: return "Error";
    }
    return "Error";
}

UiModel::UiModel(FrontEnd& frontEnd) : frontEnd_(frontEnd) {
    discSearch_ = [](const std::string& volume, const std::string& relativePath) {
        return std::string(InstallerPaths::FindVolumeByName(volume.c_str(), relativePath.c_str()).c_str());
    };
    eject_ = [] { Platform::EjectAllDiscs(); };
    InitMenus();
}

void UiModel::SetDiscServices(DiscSearch search, std::function<void()> eject) {
    discSearch_ = std::move(search);
    eject_ = std::move(eject);
}

// Before a variant is chosen this gives the plain state, so readers always get a valid reference.
const ProgressWindowState& UiModel::Progress() const { return chosen_ == Window::HtmlProgress ? html_ : plain_; }

ProgressWindowState& UiModel::Chosen() { return chosen_ == Window::HtmlProgress ? html_ : plain_; }

void UiModel::Changed(Window window, What what) {
    ++changes_;
    frontEnd_.Changed(window, what);
    if (changeHook_) changeHook_(*this);
}

void UiModel::LoadImage(const std::string& name) {
    images_[name] = Skin::LoadSkinImage(name.c_str(), true);
}

void UiModel::LoadButtonImages(const std::string& imageSet) {
    for (const char* state : {"_normal.png", "_over.png", "_down.png", "_disabled.png"}) LoadImage(imageSet + state);
}

const std::string& UiModel::SkinImage(const std::string& name) const {
    // Static, so the reference returned for an unknown name outlives the call.
    static const std::string kNone;
    auto found = images_.find(name);
    return found == images_.end() ? kNone : found->second;
}

bool UiModel::LauncherUp() const {
    InstallerEngine& engine = GetInstallerEngine();
    // Both are tested because callers use the connection straight after a true result.
    return engine.launcherConnected.load() && engine.launcherConnection;
}

}  // namespace Corvalde::Installer::Ui
