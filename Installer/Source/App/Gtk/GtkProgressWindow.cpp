// The progress windows: building them from the description, filling them
// from the model, the close box, the keys, focus and iconify, and the
// skin background that sets each window's size.
#include "App/Gtk/GtkFrontEnd.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {
// The size of the fixed area while no background image has been decoded; otherwise the image sets
// it.
constexpr int kMissingBackgroundWidth = 500;
constexpr int kMissingBackgroundHeight = 300;

// GTK takes UTF-8 only; texts from data may be anything.
std::string Valid(const std::string& text) {
    // Invalid bytes are replaced instead of the text being rejected, so a damaged message still
    // shows. GLib allocates the result, so it is copied and freed.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}
}  // namespace

void GtkFrontEnd::BuildProgressWindow(ProgressWindow& window, const char* prefix) {
    // Builds the widget's id from the prefix: "plain" and "bar" give "plain_bar". Both windows can
    // thus share this code as long as the description names their parts alike.
    auto part = [this, prefix](const char* name) { return Object((std::string(prefix) + "_" + name).c_str()); };
    window.window = part("window");
    window.box = part("box");
    window.fixed = part("fixed");
    window.background = part("background");
    window.text = part("text");
    // Only the HTML window has this part; it stays null for the plain one.
    window.container = window.which == Ui::Window::HtmlProgress ? part("web_container") : nullptr;
    window.bar = std::make_unique<CVProgress>(part("bar"));
    // The callback holds this object, not the model, and tests model_ at each press, so it does
    // nothing once Restore has cleared it.
    window.stop = std::make_unique<RolloverImageButton>(part("stop"), [this] {
        if (model_) model_->PressProgressButton();
    });
    // Needs window.box from above, since the bar is packed into it.
    BuildMenus(window);
    GtkWidget* top = window.window;
    gtk_widget_add_events(top, GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK);
    // These handlers carry this object as their data, which is what lets Restore disconnect them
    // together before it destroys the window.
    g_signal_connect(top, "delete-event", G_CALLBACK(&OnDelete), this);
    g_signal_connect(top, "destroy", G_CALLBACK(&OnDestroy), this);
    g_signal_connect(top, "key-press-event", G_CALLBACK(&OnProgressKey), this);
    g_signal_connect(top, "focus-in-event", G_CALLBACK(&OnFocusIn), this);
    g_signal_connect(top, "focus-out-event", G_CALLBACK(&OnFocusOut), this);
    g_signal_connect(top, "window-state-event", G_CALLBACK(&OnWindowState), this);
    g_signal_connect(top, "map-event", G_CALLBACK(&OnLayoutEvent), this);
    g_signal_connect(top, "configure-event", G_CALLBACK(&OnLayoutEvent), this);
    // The snapshot follows the pointer over the button.
    for (const char* signal : {"enter-notify-event", "leave-notify-event"})
        g_signal_connect_after(window.stop->widget(), signal, G_CALLBACK(&OnLayoutEvent), this);
    gtk_widget_set_size_request(window.fixed, kMissingBackgroundWidth, kMissingBackgroundHeight);
    // Realised, not mapped: in hidden mode the window exists but shows only
    // when the model asks for it.
    gtk_widget_realize(top);
}

void GtkFrontEnd::SetBackground(GtkWidget* image, GtkWidget* fixed, std::string& shownName, const std::string& name) {
    // Recorded even when the image turns out not to decode.
    shownName = name;
    GdkPixbuf* pixbuf = DecodeSkinImage(name, model_->SkinImage(name));
    // A null pixbuf clears the image, so the previous skin does not linger at the fallback size.
    gtk_image_set_from_pixbuf(GTK_IMAGE(image), pixbuf);
    if (pixbuf) {
        // The window takes its size from the picture: a 640 by 400 background asks for an area of
        // 640 by 400.
        gtk_widget_set_size_request(fixed, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
        // The image widget holds its own reference, so ours is dropped here.
        g_object_unref(pixbuf);
    } else {
        gtk_widget_set_size_request(fixed, kMissingBackgroundWidth, kMissingBackgroundHeight);
    }
}

void GtkFrontEnd::FillProgress(ProgressWindow& window, Ui::What what) {
    // The state is read from the model at each call and not cached, so a late call still draws the
    // current values.
    const Ui::ProgressWindowState& state =
        window.which == Ui::Window::HtmlProgress ? model_->Html() : model_->Plain();
    switch (what) {
        case Ui::What::Title: gtk_window_set_title(GTK_WINDOW(window.window), Valid(state.title).c_str()); break;
        case Ui::What::Bar: window.bar->Apply(state.bar, *model_); break;
        case Ui::What::Message: gtk_label_set_text(GTK_LABEL(window.text), Valid(state.message).c_str()); break;
        case Ui::What::StopButton: window.stop->Apply(state.stop, *model_); break;
        case Ui::What::Background:
            // Comes first, so that the bar and button are applied again after the new size has
            // been requested.
            SetBackground(window.background, window.fixed, window.backgroundName, state.background);
            window.bar->Apply(state.bar, *model_);
            window.stop->Apply(state.stop, *model_);
            break;
        case Ui::What::Page: LoadPage(window); break;
        // Other kinds change nothing in the window, though Changed still schedules a snapshot
        // after them.
        default: break;
    }
}

gboolean GtkFrontEnd::OnDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    // The close box asks for a stop; the window stays.
    if (self->model_)
        self->model_->WindowShouldClose(widget == self->html_.window ? Ui::Window::HtmlProgress
                                                                     : Ui::Window::PlainProgress);
    // TRUE stops GTK's default handling, which would destroy the window.
    return TRUE;
}

void GtkFrontEnd::OnDestroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    // Restore destroys these windows too; tearingDown_ keeps that from reaching the model as a
    // close.
    if (!self->model_ || self->tearingDown_) return;
    self->model_->WindowWillClose(widget == self->html_.window ? Ui::Window::HtmlProgress
                                                               : Ui::Window::PlainProgress);
}

gboolean GtkFrontEnd::OnProgressKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    // FALSE passes the key on, so the menus and focused widgets still get whatever is not taken
    // here.
    if (!self->model_ || !self->model_->ProgressChosen()) return FALSE;
    const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter;
    // Return is the OK button's key; the stop button has none.
    if (enter && self->model_->Progress().stop.mode == Ui::ButtonMode::OK) {
        self->model_->PressProgressButton();
        return TRUE;
    }
    return FALSE;
}

gboolean GtkFrontEnd::OnFocusIn(GtkWidget* widget, GdkEvent*, gpointer) {
    // Ends the request made by RequestAttention, now that the user has come to the window.
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    OnApplicationActivate(0);
    // FALSE lets GTK's own focus handling run as well; without it the window would not track its
    // focus widget properly.
    return FALSE;
}

gboolean GtkFrontEnd::OnFocusOut(GtkWidget*, GdkEvent*, gpointer) {
    OnApplicationDeactivate();
    return FALSE;
}

gboolean GtkFrontEnd::OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    // The event also comes for maximising and other state changes. Without the mask test,
    // maximising a window would count as an activation, since its iconified bit is clear.
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
        if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) OnApplicationDeactivate();
        else OnApplicationActivate(0);
    }
    // The event is not passed on because OnLayoutEvent ignores it; only the data pointer matters.
    return OnLayoutEvent(widget, nullptr, data);
}

gboolean GtkFrontEnd::OnLayoutEvent(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkFrontEnd*>(data)->ScheduleSnapshot();
    // Must be FALSE: GtkWindow handles configure events itself to follow a resize, and TRUE would
    // stop that.
    return FALSE;
}

}  // namespace Corvalde::Installer
