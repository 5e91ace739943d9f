// The error dialog: a text view of the model's items with severity icons,
// the message line, the skin background, two image buttons and the keys.
//
// 1. The list is rebuilt for each dialog, item by item: the icon, a space,
//    the text in 12 points with link tags over the model's link spans,
//    "\n" and a second "\n" in 7 points; the last line break is left out.
// 2. The whole text is grey; links are blue and underlined, and a click on
//    one goes to the model's guarded opener.
// 3. Return is button 1; Escape is button 2 only when there is one. The
//    close box means button 1.
#include <climits>

#include "App/Gtk/GtkFrontEnd.h"
#include "Corvalde/Sys/Process.h"

namespace Corvalde::Installer {

namespace {
constexpr const char* kLinkKey = "corvalde-link";

std::string Valid(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

GtkTextTag* Tag(GtkTextBuffer* buffer, const char* name) {
    return gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), name);
}
}  // namespace

void GtkFrontEnd::BuildErrorDialog() {
    error_.window = Object("error_window");
    error_.fixed = Object("error_fixed");
    error_.background = Object("error_background");
    error_.message = Object("error_message");
    error_.list = Object("error_list");
    error_.button1 = std::make_unique<RolloverImageButton>(Object("error_button1"), [this] {
        if (model_) model_->ClickedErrorSheetButton1();
    });
    error_.button2 = std::make_unique<RolloverImageButton>(Object("error_button2"), [this] {
        if (model_) model_->ClickedErrorSheetButton2();
    });
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(error_.list));
    // Created in this order: a later tag wins, so links stay blue over grey.
    GdkRGBA grey{0.5, 0.5, 0.5, 1.0};
    gtk_text_buffer_create_tag(buffer, "grey", "foreground-rgba", &grey, nullptr);
    gtk_text_buffer_create_tag(buffer, "body", "size-points", 12.0, nullptr);
    gtk_text_buffer_create_tag(buffer, "small", "size-points", 7.0, nullptr);
    gtk_widget_add_events(error_.list, GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(error_.list, "button-release-event", G_CALLBACK(&OnListRelease), this);
    g_signal_connect(error_.window, "key-press-event", G_CALLBACK(&OnErrorKey), this);
    g_signal_connect(error_.window, "delete-event", G_CALLBACK(&OnErrorDelete), this);
    g_signal_connect(error_.window, "map-event", G_CALLBACK(&OnLayoutEvent), this);
    g_signal_connect(error_.window, "configure-event", G_CALLBACK(&OnLayoutEvent), this);
}

GdkPixbuf* GtkFrontEnd::IconPixbuf(Ui::Icon icon) {
    const int index = static_cast<int>(icon);
    if (!error_.iconsLoaded[index]) {
        // Loaded once, on first use; a missing icon leaves the item without.
        error_.iconsLoaded[index] = true;
        char bundle[PATH_MAX];
        if (Process::GetBundlePath(bundle, sizeof bundle)) {
            std::string path = std::string(bundle) + "/Contents/Resources/" + Ui::IconName(icon) + ".png";
            error_.icons[index] = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        }
    }
    return error_.icons[index];
}

void GtkFrontEnd::FillErrorDialog() {
    const Ui::ErrorDialogState& state = model_->ErrorDialog();
    gtk_window_set_title(GTK_WINDOW(error_.window), Valid(state.title).c_str());
    std::string shown;
    SetBackground(error_.background, error_.fixed, shown, state.background);
    gtk_label_set_text(GTK_LABEL(error_.message), Valid(state.message).c_str());
    error_.button1->Apply(state.button1, *model_);
    if (state.hasButton2) {
        error_.button2->Apply(state.button2, *model_);
        gtk_widget_show(error_.button2->widget());
    } else {
        // The zero size: no button to see or press.
        gtk_widget_hide(error_.button2->widget());
    }

    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(error_.list));
    gtk_text_buffer_set_text(buffer, "", 0);
    // The link tags of the last dialog go with its text.
    GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
    std::vector<GtkTextTag*> stale;
    gtk_text_tag_table_foreach(
        table,
        +[](GtkTextTag* tag, gpointer list) {
            if (g_object_get_data(G_OBJECT(tag), kLinkKey)) static_cast<std::vector<GtkTextTag*>*>(list)->push_back(tag);
        },
        &stale);
    for (GtkTextTag* tag : stale) gtk_text_tag_table_remove(table, tag);

    error_.iconOffsets.clear();
    GtkTextIter end;
    for (const Ui::ErrorItem& item : state.items) {
        gtk_text_buffer_get_end_iter(buffer, &end);
        error_.iconOffsets.push_back(gtk_text_iter_get_offset(&end));
        if (GdkPixbuf* icon = IconPixbuf(item.icon)) gtk_text_buffer_insert_pixbuf(buffer, &end, icon);
        gtk_text_buffer_insert(buffer, &end, " ", 1);
        // Piece by piece, so that each link covers exactly its word even
        // where the text had to be made valid UTF-8.
        std::size_t at = 0;
        auto insert = [&](std::size_t from, std::size_t length, GtkTextTag* link) {
            std::string piece = Valid(item.text.substr(from, length));
            gtk_text_buffer_get_end_iter(buffer, &end);
            if (link)
                gtk_text_buffer_insert_with_tags(buffer, &end, piece.data(), static_cast<gint>(piece.size()),
                                                 Tag(buffer, "body"), link, nullptr);
            else
                gtk_text_buffer_insert_with_tags(buffer, &end, piece.data(), static_cast<gint>(piece.size()),
                                                 Tag(buffer, "body"), nullptr);
        };
        for (const Ui::LinkSpan& span : item.links) {
            if (span.begin < at || span.begin + span.length > item.text.size()) continue;
            insert(at, span.begin - at, nullptr);
            GtkTextTag* link = gtk_text_buffer_create_tag(buffer, nullptr, "foreground", "blue", "underline",
                                                          PANGO_UNDERLINE_SINGLE, nullptr);
            g_object_set_data_full(G_OBJECT(link), kLinkKey, g_strdup(span.target.c_str()), &g_free);
            insert(span.begin, span.length, link);
            at = span.begin + span.length;
        }
        insert(at, item.text.size() - at, nullptr);
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_insert(buffer, &end, "\n", 1);
        gtk_text_buffer_insert_with_tags(buffer, &end, "\n", 1, Tag(buffer, "small"), nullptr);
    }
    GtkTextIter start;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    if (!gtk_text_iter_equal(&start, &end)) {
        GtkTextIter last = end;
        gtk_text_iter_backward_char(&last);
        gtk_text_buffer_delete(buffer, &last, &end);
    }
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_apply_tag(buffer, Tag(buffer, "grey"), &start, &end);
    gtk_text_buffer_place_cursor(buffer, &start);
    gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(error_.list), &start, 0.0, FALSE, 0.0, 0.0);
}

gboolean GtkFrontEnd::OnErrorKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    if (!self->model_ || !self->model_->ErrorSheetOpen()) return FALSE;
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
        self->model_->ClickedErrorSheetButton1();
        return TRUE;
    }
    // Without a second button Escape does nothing.
    if (event->keyval == GDK_KEY_Escape) {
        if (self->model_->ErrorDialog().hasButton2) self->model_->ClickedErrorSheetButton2();
        return TRUE;
    }
    return FALSE;
}

gboolean GtkFrontEnd::OnErrorDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    // Closing the dialog's window is the first answer.
    if (self->model_) self->model_->WindowWillClose(Ui::Window::ErrorDialog);
    return TRUE;
}

gboolean GtkFrontEnd::OnListRelease(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    if (!self->model_ || event->button != 1) return FALSE;
    GtkTextView* view = GTK_TEXT_VIEW(widget);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter selectionStart, selectionEnd;
    // A drag that selected text is no click on a link.
    if (gtk_text_buffer_get_selection_bounds(buffer, &selectionStart, &selectionEnd)) return FALSE;
    int x = 0, y = 0;
    gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_WIDGET, static_cast<int>(event->x),
                                          static_cast<int>(event->y), &x, &y);
    GtkTextIter iter;
    if (!gtk_text_view_get_iter_at_location(view, &iter, x, y)) return FALSE;
    GSList* tags = gtk_text_iter_get_tags(&iter);
    std::string target;
    for (GSList* entry = tags; entry; entry = entry->next)
        if (const char* link = static_cast<const char*>(g_object_get_data(G_OBJECT(entry->data), kLinkKey)))
            target = link;
    g_slist_free(tags);
    if (target.empty()) return FALSE;
    self->model_->OpenLink(target);
    return TRUE;
}

}  // namespace Corvalde::Installer
