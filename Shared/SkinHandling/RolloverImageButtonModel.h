// The toolkit-neutral half of the skinned image button: its four images,
// its own enabled state and the rollover rules. A front end draws the image
// that Shown() names and forwards the pointer events.
#pragma once

#include <string>

namespace Corvalde::Skin {

class RolloverImageButtonModel {
public:
    enum class Image { Normal, Rollover, Clicked, Disabled };

    // Loaded from the interface: takes its enabled state, rollover on.
    explicit RolloverImageButtonModel(bool enabled = true);

    void SetNormalImage(std::string normal, std::string rollover, std::string clicked, std::string disabled);
    // Names the four images "BASE_normal.png", "BASE_over.png",
    // "BASE_down.png" and "BASE_disabled.png".
    void SetImagesWithFilename(const std::string& base);

    // The button's own state: a disabled button still gets the pointer and
    // ignores it.
    void SetEnabled(bool enabled);
    bool IsEnabled() const { return m_enabled; }
    void SetActive(bool active) { m_active = active; }

    void MouseEntered();
    void MouseExited();
    // True when the press runs the action.
    bool MouseDown();

    Image Shown() const { return shown_; }
    Image Pressed() const { return m_enabled ? Image::Clicked : Image::Disabled; }
    const std::string& ImageName(Image image) const;
    const std::string& ImageSet() const { return base_; }

private:
    std::string images_[4];
    std::string base_;
    bool m_enabled;
    bool m_active = true;
    Image shown_ = Image::Normal;
};

}  // namespace Corvalde::Skin
