// The skinned image button as a GTK widget: a GtkEventBox holding a
// GtkImage, over the toolkit-neutral button model.
//
// 1. Four images decoded from the skin bytes the window model loaded; one
//    that cannot be decoded stays empty, with the skin's failure line.
// 2. The pointer is tracked with the enter, leave, press and release
//    events; the rollover and pressed images follow the model's rules.
// 3. The button's own enabled state decides: a disabled button shows its
//    disabled image and ignores presses, while the widget stays sensitive.
// 4. fitToContent sets the size request to the normal image's size.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "App/UiModel.h"
#include "SkinHandling/RolloverImageButtonModel.h"

namespace Corvalde::Installer {

// A new pixbuf of the bytes, or null. Bytes that are there but cannot be
// decoded write the skin's failure line; missing ones were logged by the
// loader already.
GdkPixbuf* DecodeSkinImage(const std::string& name, const std::string& bytes);

class RolloverImageButton {
public:
    // eventBox holds one GtkImage; action runs on a click of an enabled
    // button.
    RolloverImageButton(GtkWidget* eventBox, std::function<void()> action);
    ~RolloverImageButton();
    RolloverImageButton(const RolloverImageButton&) = delete;
    RolloverImageButton& operator=(const RolloverImageButton&) = delete;

    // The image set and enabled state of the model's button; the images
    // are decoded again when the set changes.
    void Apply(const Ui::ButtonState& state, const Ui::UiModel& model);
    void SetImagesWithFilename(const std::string& base, const Ui::UiModel& model);
    void SetEnabled(bool enabled);
    bool IsEnabled() const { return model_.IsEnabled(); }
    void FitToContent();

    GtkWidget* widget() const { return box_; }
    // "normal", "over", "down" or "disabled": the image on show.
    const char* ShownName() const;

private:
    static gboolean OnEnter(GtkWidget*, GdkEventCrossing*, gpointer self);
    static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self);
    static gboolean OnPress(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean OnRelease(GtkWidget*, GdkEventButton*, gpointer self);
    void Show(Skin::RolloverImageButtonModel::Image image);
    void ClearImages();

    GtkWidget* box_;
    GtkWidget* image_;
    std::function<void()> action_;
    Skin::RolloverImageButtonModel model_;
    GdkPixbuf* pixbufs_[4] = {};
    Skin::RolloverImageButtonModel::Image onShow_ = Skin::RolloverImageButtonModel::Image::Normal;
    bool pressed_ = false;
    bool inside_ = false;
};

}  // namespace Corvalde::Installer
