/*
 * Turns pointer events on an event box into image changes and a click action. The static handlers
 * get the object through their user data, tell the button model what happened and pass the image
 * to put up to Show. Apply brings in a new image set or enabled state from the window model; the
 * decoded pixbufs belong to this object until ClearImages releases them. The handlers and
 * SetEnabled share inside_ and pressed_, which say where the pointer is and whether a press is
 * still open.
 */
#include "App/Gtk/RolloverImageButton.h"

#include <cstdio>

namespace Corvalde::Installer {

using Image = Skin::RolloverImageButtonModel::Image;

GdkPixbuf* DecodeSkinImage(const std::string& name, const std::string& bytes) {
    if (bytes.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // A failed write has already filled error, so the close below then gets no error pointer: GLib
    // does not allow an error to be set twice.
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    // Closed in any case: a loader left open complains when it is freed.
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf it hands out. The extra reference keeps it alive past the unref
    // of the loader and belongs to the caller.
    if (pixbuf) g_object_ref(pixbuf);
    else std::fprintf(stderr, "FAILED TO LOAD:NSImage imageNamed:%s fromQPK:1\n", name.c_str());
    if (error) g_error_free(error);
    g_object_unref(loader);
    return pixbuf;
}

RolloverImageButton::RolloverImageButton(GtkWidget* eventBox, std::function<void()> action)
    : box_(eventBox), image_(gtk_bin_get_child(GTK_BIN(eventBox))), action_(std::move(action)), model_(true) {
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box_), FALSE);
    gtk_widget_add_events(box_, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK |
                                    GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(box_, "enter-notify-event", G_CALLBACK(&OnEnter), this);
    g_signal_connect(box_, "leave-notify-event", G_CALLBACK(&OnLeave), this);
    g_signal_connect(box_, "button-press-event", G_CALLBACK(&OnPress), this);
    g_signal_connect(box_, "button-release-event", G_CALLBACK(&OnRelease), this);
}

// The signal handlers hold a bare pointer to this object, so they are disconnected first; box_
// must still be a live widget here.
RolloverImageButton::~RolloverImageButton() {
    g_signal_handlers_disconnect_by_data(box_, this);
    ClearImages();
}

void RolloverImageButton::ClearImages() {
    // Each slot is set back to null, so a second call releases nothing twice. The GtkImage holds
    // its own reference to the pixbuf on show.
    for (GdkPixbuf*& pixbuf : pixbufs_) {
        if (pixbuf) g_object_unref(pixbuf);
        pixbuf = nullptr;
    }
}

void RolloverImageButton::SetImagesWithFilename(const std::string& base, const Ui::UiModel& model) {
    // The model gets the base name first because ImageName depends on it. Show comes last and
    // replaces the old set's pixbuf in the widget.
    model_.SetImagesWithFilename(base);
    ClearImages();
    for (Image image : {Image::Normal, Image::Rollover, Image::Clicked, Image::Disabled}) {
        const std::string& name = model_.ImageName(image);
        // The enum values serve as indexes into the four slots of pixbufs_, so a further image
        // needs a larger array.
        pixbufs_[static_cast<int>(image)] = DecodeSkinImage(name, model.SkinImage(name));
    }
    FitToContent();
    Show(model_.Shown());
}

// Only a difference is acted on: applying the same state again during a press keeps pressed_,
// which SetEnabled would clear.
void RolloverImageButton::Apply(const Ui::ButtonState& state, const Ui::UiModel& model) {
    if (state.imageSet != model_.ImageSet()) SetImagesWithFilename(state.imageSet, model);
    if (state.m_enabled != model_.IsEnabled()) SetEnabled(state.m_enabled);
}

void RolloverImageButton::SetEnabled(bool enabled) {
    model_.SetEnabled(enabled);
    // An open press is dropped, so the release that follows it runs no action.
    pressed_ = false;
    // Still under the pointer: an enabled button shows its rollover image.
    if (enabled && inside_) model_.MouseEntered();
    Show(model_.Shown());
}

void RolloverImageButton::FitToContent() {
    GdkPixbuf* normal = pixbufs_[static_cast<int>(Image::Normal)];
    if (normal) gtk_widget_set_size_request(box_, gdk_pixbuf_get_width(normal), gdk_pixbuf_get_height(normal));
    else gtk_widget_set_size_request(box_, -1, -1);
}

// A slot without a pixbuf clears the widget, yet onShow_ still records the image that was asked
// for.
void RolloverImageButton::Show(Image image) {
    onShow_ = image;
    gtk_image_set_from_pixbuf(GTK_IMAGE(image_), pixbufs_[static_cast<int>(image)]);
}

const char* RolloverImageButton::ShownName() const {
    switch (onShow_) {
        case Image::Normal: return "normal";
        case Image::Rollover: return "over";
        case Image::Clicked: return "down";
        case Image::Disabled: return "disabled";
    }
    return "normal";
}

gboolean RolloverImageButton::OnEnter(GtkWidget*, GdkEventCrossing*, gpointer data) {
    auto* self = static_cast<RolloverImageButton*>(data);
    self->inside_ = true;
    self->model_.MouseEntered();
    // A press dragged out and back in shows the clicked image again, because leaving does not
    // clear pressed_.
    self->Show(self->pressed_ ? Image::Clicked : self->model_.Shown());
    return FALSE;
}

gboolean RolloverImageButton::OnLeave(GtkWidget*, GdkEventCrossing*, gpointer data) {
    auto* self = static_cast<RolloverImageButton*>(data);
    self->inside_ = false;
    self->model_.MouseExited();
    self->Show(self->model_.Shown());
    return FALSE;
}

gboolean RolloverImageButton::OnPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<RolloverImageButton*>(data);
    // GTK sends a double click's second press both as a plain press and as a double-press event;
    // the type test lets it count once.
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return TRUE;
    // A disabled button swallows the press.
    if (!self->model_.IsEnabled()) return TRUE;
    self->pressed_ = true;
    self->Show(self->model_.Pressed());
    return TRUE;
}

gboolean RolloverImageButton::OnRelease(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<RolloverImageButton*>(data);
    if (event->button != 1 || !self->pressed_) return TRUE;
    self->pressed_ = false;
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    // The release also arrives when the pointer has left the button, so its position decides. With
    // a width of 80, x = 79 is inside and x = 80 is outside.
    const bool inside = event->x >= 0 && event->y >= 0 && event->x < allocation.width && event->y < allocation.height;
    // The press runs the action when it ends over the button, as a button
    // does; the model shows the normal image after it.
    if (inside && self->model_.MouseDown()) {
        // The image is set before the action runs, so an action that changes the button has the
        // last word, and the object is not touched afterwards.
        self->Show(self->model_.Shown());
        if (self->action_) self->action_();
    } else {
        self->Show(self->model_.Shown());
    }
    return TRUE;
}

}  // namespace Corvalde::Installer
