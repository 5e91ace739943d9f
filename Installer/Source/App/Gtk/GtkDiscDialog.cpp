// The disc-request dialog: the request text, a plain cancel button and the
// title. The bridge's 500 ms timer, a GLib timeout here, runs the model's
// polling step, which closes the dialog once the disc is there.
#include "App/Gtk/GtkFrontEnd.h"

namespace Corvalde::Installer {

namespace {
std::string Valid(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}
}  // namespace

void GtkFrontEnd::BuildDiscDialog() {
    disc_.window = Object("disc_window");
    disc_.text = Object("disc_text");
    disc_.cancel = Object("disc_cancel");
    g_signal_connect(disc_.cancel, "clicked", G_CALLBACK(&OnDiscCancel), this);
    g_signal_connect(disc_.window, "delete-event", G_CALLBACK(&OnDiscDelete), this);
    g_signal_connect(disc_.window, "key-press-event", G_CALLBACK(&OnDiscKey), this);
    g_signal_connect(disc_.window, "map-event", G_CALLBACK(&OnLayoutEvent), this);
    g_signal_connect(disc_.window, "configure-event", G_CALLBACK(&OnLayoutEvent), this);
}

void GtkFrontEnd::FillDiscDialog() {
    const Ui::DiscDialogState& state = model_->DiscDialog();
    gtk_window_set_title(GTK_WINDOW(disc_.window), Valid(state.title).c_str());
    gtk_label_set_text(GTK_LABEL(disc_.text), Valid(state.text).c_str());
    gtk_button_set_label(GTK_BUTTON(disc_.cancel), Valid(state.cancelTitle).c_str());
}

void GtkFrontEnd::OnDiscCancel(GtkButton*, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    if (self->model_) self->model_->ClickedCDRequestDialogCancel();
}

gboolean GtkFrontEnd::OnDiscDelete(GtkWidget*, GdkEvent*, gpointer data) {
    OnDiscCancel(nullptr, data);
    return TRUE;
}

gboolean GtkFrontEnd::OnDiscKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    OnDiscCancel(nullptr, data);
    return TRUE;
}

}  // namespace Corvalde::Installer
