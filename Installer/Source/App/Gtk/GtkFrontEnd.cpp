/*
 * Opens GTK once per process, loads the toplevel windows and carries the model's requests to them.
 * Create comes first, then Attach, which stores the model and builds the progress windows and
 * dialogs, and Restore ends it all. In between, model_ and tearingDown_ decide whether a call
 * still acts: outside that span Changed, Present, Hide and Iconify return at once. Those four
 * touch widgets directly and must run on the main thread, while Beep, BringToFront and
 * RequestAttention go through OnMain. Changes and layout events also feed ScheduleSnapshot, which
 * gathers them into one JSON line per idle turn.
 */
#include "App/Gtk/GtkFrontEnd.h"

#include <gdk/gdkx.h>

#include <cstdlib>
#include <mutex>

#include "App/UiSnapshot.h"
#include "Platform/UrlOpener.h"

extern "C" void corvalde_installer_register_resource(void);

namespace Corvalde::Installer {

namespace {
constexpr const char* kDescription = "/org/corvalde/installer/Installer.ui";
}  // namespace

GtkFrontEnd* GtkFrontEnd::Create() {
    static std::once_flag once;
    // Static, so the first answer holds for the process: if the display could not be opened then,
    // later calls return null without trying again.
    static bool opened = false;
    std::call_once(once, [] {
        opened = gtk_init_check(nullptr, nullptr);
        if (opened) corvalde_installer_register_resource();
    });
    // The caller owns the object.
    return opened ? new GtkFrontEnd() : nullptr;
}

GtkFrontEnd::GtkFrontEnd() {
    // The windows only: each progress window gets a menu bar of its own
    // from the same description (GtkMenus.cpp).
    const char* windows[] = {"_window", "plain_window", "html_window", "error_window", "disc_window", nullptr};
    builder_ = gtk_builder_new();
    GError* error = nullptr;
    if (!gtk_builder_add_objects_from_resource(builder_, kDescription, const_cast<char**>(windows), &error)) {
        // Compiled in: a failure here is a build fault.
        g_error("The interface description does not load: %s", error ? error->message : "");
    }
    mainWindow_ = Object("_window");
    // An empty value counts as unset. The file is opened for appending, so earlier records are
    // kept, and if opening fails snapshot_ stays null, which turns snapshots off.
    const char* path = std::getenv("CORVALDE_UI_SNAPSHOT");
    if (path && *path) snapshot_ = std::fopen(path, "a");
}

GtkFrontEnd::~GtkFrontEnd() {
    // Comes before the fclose: it cancels the queued idle that would write to snapshot_. After an
    // earlier Restore it returns at once.
    Restore();
    if (snapshot_) std::fclose(snapshot_);
}

// The pointer is borrowed from builder_, with no reference added, so builder_ must still be alive.
// Restore therefore looks up its windows before it releases the builder.
GtkWidget* GtkFrontEnd::Object(const char* id) const { return GTK_WIDGET(gtk_builder_get_object(builder_, id)); }

void GtkFrontEnd::Attach(Ui::UiModel& model) {
    // Set before the build calls, because BuildMenus already reads the model's menu items.
    model_ = &model;
    // The main window only hosts an inert view that swallows the pointer
    // and the keys.
    GtkWidget* view = Object("_view");
    gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
    for (const char* signal : {"button-press-event", "button-release-event", "key-press-event"})
        g_signal_connect(view, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }),
                         nullptr);
    plain_.which = Ui::Window::PlainProgress;
    // Must precede BuildProgressWindow, which reads it to decide whether to look up the web
    // container. FillProgress later picks the Html or Plain state by it.
    html_.which = Ui::Window::HtmlProgress;
    BuildProgressWindow(plain_, "plain");
    BuildProgressWindow(html_, "html");
    BuildErrorDialog();
    BuildDiscDialog();
}

void GtkFrontEnd::Restore() {
    if (tearingDown_ || !builder_) return;
    // Set before the windows are destroyed, so that OnDestroy does not report this teardown to the
    // model as a window closing.
    tearingDown_ = true;
    if (snapshotIdle_) g_source_remove(snapshotIdle_);
    snapshotIdle_ = 0;
    for (ProgressWindow* window : {&plain_, &html_}) {
        // The wrappers go while their widgets still exist; the windows are destroyed further down.
        window->bar.reset();
        window->stop.reset();
        if (window->menus.builder) g_object_unref(window->menus.builder);
        window->menus = Menus{};
    }
    error_.button1.reset();
    error_.button2.reset();
    // Taken by reference, so that the null is stored in the array and not in a copy.
    for (GdkPixbuf*& icon : error_.icons) {
        if (icon) g_object_unref(icon);
        icon = nullptr;
    }
    for (const char* id : {"_window", "plain_window", "html_window", "error_window", "disc_window"})
        if (GtkWidget* window = Object(id)) {
            g_signal_handlers_disconnect_by_data(window, this);
            // Releasing the builder would not close these: GTK keeps its own reference to a
            // toplevel until it is destroyed.
            gtk_widget_destroy(window);
        }
    g_object_unref(builder_);
    builder_ = nullptr;
    // Cleared before the loop below runs, so that late callbacks which test model_ return without
    // acting.
    model_ = nullptr;
    // What the destroyed windows left queued (the web view's process
    // ending, say) runs before the loop goes.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Null means "not a progress window"; Changed uses that to tell the two kinds apart.
GtkFrontEnd::ProgressWindow* GtkFrontEnd::Progress(Ui::Window window) {
    if (window == Ui::Window::PlainProgress) return &plain_;
    if (window == Ui::Window::HtmlProgress) return &html_;
    return nullptr;
}

// Null before Attach and after Restore, as model_ is, and also when the model names something
// other than a progress window. Callers have to test it.
GtkFrontEnd::ProgressWindow* GtkFrontEnd::Chosen() {
    return model_ ? Progress(model_->ChosenProgressWindow()) : nullptr;
}

const GtkFrontEnd::ProgressWindow* GtkFrontEnd::Chosen() const {
    // The cast only lets the const overload share the lookup, which modifies nothing.
    return const_cast<GtkFrontEnd*>(this)->Chosen();
}

GtkWindow* GtkFrontEnd::WindowOf(Ui::Window window) {
    switch (window) {
        case Ui::Window::PlainProgress:
        case Ui::Window::HtmlProgress: return GTK_WINDOW(Progress(window)->window);
        case Ui::Window::ErrorDialog: return GTK_WINDOW(error_.window);
        case Ui::Window::DiscDialog: return GTK_WINDOW(disc_.window);
        case Ui::Window::Main: {
            // Miniaturising the main window means the window the user sees.
            ProgressWindow* chosen = Chosen();
            return chosen ? GTK_WINDOW(chosen->window) : nullptr;
        }
        case Ui::Window::Menus: return nullptr;
    }
    return nullptr;
}

// On the main thread the function has finished when this returns; from another thread it is only
// queued. It must not capture the caller's locals by reference, since they may be gone when it
// runs.
void GtkFrontEnd::OnMain(MainLoop::Function function) {
    if (loop_.IsMainThread()) function();
    else loop_.Post(std::move(function));
}

void GtkFrontEnd::Changed(Ui::Window window, Ui::What what) {
    if (!model_ || tearingDown_) return;
    // A progress window takes each kind of change, as FillProgress sorts them out. The dialogs
    // answer to Content alone, and a menu change refills both bars whatever the kind.
    if (ProgressWindow* progress = Progress(window)) FillProgress(*progress, what);
    else if (window == Ui::Window::ErrorDialog && what == Ui::What::Content) FillErrorDialog();
    else if (window == Ui::Window::DiscDialog && what == Ui::What::Content) FillDiscDialog();
    else if (window == Ui::Window::Menus)
        for (ProgressWindow* progress : {&plain_, &html_}) FillMenus(*progress);
    ScheduleSnapshot();
}

void GtkFrontEnd::Present(Ui::Window window) {
    if (!model_ || tearingDown_) return;
    GtkWindow* shown = WindowOf(window);
    if (!shown) return;
    // The dialogs are filled again just before showing. The parent is also set each time, because
    // the chosen progress window can differ between calls; with none chosen, null clears the old
    // parent.
    if (window == Ui::Window::ErrorDialog || window == Ui::Window::DiscDialog) {
        if (window == Ui::Window::ErrorDialog) FillErrorDialog();
        else FillDiscDialog();
        ProgressWindow* chosen = Chosen();
        gtk_window_set_transient_for(shown, chosen ? GTK_WINDOW(chosen->window) : nullptr);
    }
    gtk_window_present(shown);
    ScheduleSnapshot();
}

void GtkFrontEnd::Hide(Ui::Window window) {
    if (!model_ || tearingDown_) return;
    // Hidden, not destroyed, so Present can show the same widget again. For Main, WindowOf gives
    // the chosen progress window.
    if (GtkWindow* hidden = WindowOf(window)) gtk_widget_hide(GTK_WIDGET(hidden));
    ScheduleSnapshot();
}

void GtkFrontEnd::Iconify(Ui::Window window) {
    if (!model_ || tearingDown_) return;
    // No snapshot is scheduled here: for a progress window the state change arrives later in
    // OnWindowState, which does that.
    if (GtkWindow* shown = WindowOf(window)) gtk_window_iconify(shown);
}

void GtkFrontEnd::Beep() {
    OnMain([] { gdk_display_beep(gdk_display_get_default()); });
}

void GtkFrontEnd::BringToFront() {
    OnMain([this] {
        ProgressWindow* chosen = Chosen();
        // Chosen is null whenever model_ is, so the first test also protects the model_ call at
        // the end. A window the model holds invisible is not raised.
        if (chosen && !tearingDown_ && model_->Progress().visible) gtk_window_present(GTK_WINDOW(chosen->window));
    });
}

void GtkFrontEnd::Activate() { BringToFront(); }

bool GtkFrontEnd::IsInFront() const {
    // One check for both paths: the chosen progress window, or a dialog that the model says is
    // open, has to be the active window.
    auto check = [this] {
        if (!model_ || tearingDown_) return false;
        const ProgressWindow* chosen = Chosen();
        if (chosen && gtk_window_is_active(GTK_WINDOW(chosen->window))) return true;
        if (model_->ErrorSheetOpen() && gtk_window_is_active(GTK_WINDOW(error_.window))) return true;
        return model_->DiscDialogOpen() && gtk_window_is_active(GTK_WINDOW(disc_.window));
    };
    if (loop_.IsMainThread()) return check();
    bool front = false;
    // The lambda writes to a local that is read on the next line, so this depends on Invoke
    // returning only after check has run. Posting would not do here.
    const_cast<GLibMainLoop&>(loop_).Invoke([&] { front = check(); });
    return front;
}

void GtkFrontEnd::RequestAttention() {
    OnMain([this] {
        // Cleared on the next focus-in.
        if (ProgressWindow* chosen = Chosen(); chosen && !tearingDown_)
            gtk_window_set_urgency_hint(GTK_WINDOW(chosen->window), TRUE);
    });
}

void GtkFrontEnd::OpenUrl(const std::string& url) {
    // The model checked the URL, the notes page included.
    Platform::OpenUrl(url, url);
}

// ---- snapshot ----------------------------------------------------------------

void GtkFrontEnd::ScheduleSnapshot() {
    // A nonzero snapshotIdle_ means a write is already queued, so a burst of changes makes one
    // record: title, bar and message set in the same turn give one line with the final state.
    if (!snapshot_ || snapshotIdle_ || tearingDown_) return;
    // After GTK's layout and drawing, so that the allocations are current.
    snapshotIdle_ = g_idle_add_full(G_PRIORITY_LOW, &WriteSnapshot, this, nullptr);
}

gboolean GtkFrontEnd::WriteSnapshot(gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    // Cleared first, because the source ends with this call. A stale id would block later
    // snapshots and make Restore remove a source that no longer exists.
    self->snapshotIdle_ = 0;
    if (!self->model_ || self->tearingDown_) return G_SOURCE_REMOVE;
    std::string json = Ui::SnapshotJson(*self->model_);
    // Inserted before the last character, which must be the model object's closing brace: {"a":1}
    // becomes {"a":1,"gtk":{...}}. The model's JSON must therefore have at least one member and no
    // trailing newline.
    json.insert(json.size() - 1, ",\"gtk\":" + self->GeometryJson());
    json += "\n";
    std::fwrite(json.data(), 1, json.size(), self->snapshot_);
    // Flushed per record, so that a reader sees the line while the installer is still running.
    std::fflush(self->snapshot_);
    return G_SOURCE_REMOVE;
}

namespace {
// The widget's rectangle in its toplevel's coordinates.
std::string Rect(GtkWidget* widget) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0;
    // The translation fails when a widget is not realised. The position is then -1,-1, while the
    // width and height still come from the allocation.
    if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y)) x = y = -1;
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    return "[" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(allocation.width) + "," +
           std::to_string(allocation.height) + "]";
}

// The X id and root position of a mapped window, or "" when not mapped.
std::string WindowJson(GtkWidget* window) {
    // The result is a list of members without braces, so that callers can append their own. Empty
    // tells them to leave the window out.
    if (!gtk_widget_get_mapped(window)) return "";
    GdkWindow* gdk = gtk_widget_get_window(window);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    // On a display that is not X11, such as Wayland, there is no X id and 0 is written.
    unsigned long xid = GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0;
    return "\"xid\":" + std::to_string(xid) + ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
           ",\"width\":" + std::to_string(gtk_widget_get_allocated_width(window)) +
           ",\"height\":" + std::to_string(gtk_widget_get_allocated_height(window));
}

std::string ButtonJson(const RolloverImageButton& button) {
    return "{\"rect\":" + Rect(button.widget()) + ",\"image\":" + Ui::QuoteJson(button.ShownName()) +
           ",\"enabled\":" + (button.IsEnabled() ? "true" : "false") +
           ",\"visible\":" + (gtk_widget_get_visible(button.widget()) ? "true" : "false") + "}";
}
}  // namespace

std::string GtkFrontEnd::GeometryJson() const {
    std::string json = "{\"windows\":{";
    bool first = true;
    // Wraps a body in braces under its name. The shared flag puts commas only between entries, so
    // skipped windows leave no stray comma.
    auto add = [&](const char* name, const std::string& body) {
        if (body.empty()) return;
        json += std::string(first ? "" : ",") + "\"" + name + "\":{" + body + "}";
        first = false;
    };
    for (const ProgressWindow* window : {&plain_, &html_}) {
        std::string body = WindowJson(window->window);
        if (body.empty()) continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(window->window));
        body += ",\"title\":" + Ui::QuoteJson(title ? title : "");
        body += ",\"bar\":" + Rect(window->bar->widget()) + ",\"stop\":" + ButtonJson(*window->stop);
        body += ",\"text\":" + Ui::QuoteJson(gtk_label_get_text(GTK_LABEL(window->text)));
        body += ",\"menubar\":" + Rect(window->menus.bar) + ",\"menus\":{";
        const char* titles[] = {"menuApplication", "menuEdit", "menuWindow"};
        // Comparing pointers is enough to find the first title, since id is copied from the same
        // array.
        for (const char* id : titles)
            body += std::string(id == titles[0] ? "" : ",") + "\"" + id + "\":" +
                    Rect(GTK_WIDGET(gtk_builder_get_object(window->menus.builder, id)));
        body += "}";
        // The web view is made on first use, so this member can be absent.
        if (window->webView) body += ",\"web\":" + Rect(window->webView);
        add(window == &plain_ ? "plain" : "html", body);
    }
    if (std::string body = WindowJson(error_.window); !body.empty()) {
        body += ",\"button1\":" + ButtonJson(*error_.button1) + ",\"button2\":" + ButtonJson(*error_.button2);
        body += ",\"message\":" + Ui::QuoteJson(gtk_label_get_text(GTK_LABEL(error_.message)));
        std::string items;
        GtkTextView* view = GTK_TEXT_VIEW(error_.list);
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
        // Each icon goes from character offset to buffer coordinates, then to the list widget's
        // and last to the dialog's. The middle step takes off the scroll position, so an icon
        // scrolled out above the view can get a negative y.
        for (std::size_t i = 0; i < error_.iconOffsets.size(); ++i) {
            GtkTextIter iter;
            gtk_text_buffer_get_iter_at_offset(buffer, &iter, error_.iconOffsets[i]);
            GdkRectangle location;
            gtk_text_view_get_iter_location(view, &iter, &location);
            int x = 0, y = 0;
            gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, location.x, location.y, &x, &y);
            gtk_widget_translate_coordinates(error_.list, error_.window, x, y, &x, &y);
            items += std::string(i ? "," : "") + "[" + std::to_string(x) + "," + std::to_string(y) + "," +
                    std::to_string(location.width) + "," + std::to_string(location.height) + "]";
        }
        add("error", body + ",\"items\":[" + items + "]");
    }
    if (std::string body = WindowJson(disc_.window); !body.empty()) {
        body += ",\"text\":" + Ui::QuoteJson(gtk_label_get_text(GTK_LABEL(disc_.text))) +
                ",\"cancel\":" + Rect(disc_.cancel);
        add("disc", body);
    }
    json += "}";
    const ProgressWindow* chosen = &html_;
    if (chosen->webView) {
        WebKitWebView* view = WEBKIT_WEB_VIEW(chosen->webView);
        // WebKit returns null for the address or title until a page provides them; both are then
        // written as empty strings.
        const char* uri = webkit_web_view_get_uri(view);
        const char* title = webkit_web_view_get_title(view);
        json += ",\"web\":{\"uri\":" + Ui::QuoteJson(uri ? uri : "") + ",\"title\":" + Ui::QuoteJson(title ? title : "") +
                ",\"contextMenus\":" + std::to_string(contextMenus_) + "}";
    }
    return json + "}";
}

}  // namespace Corvalde::Installer
