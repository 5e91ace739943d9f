// The menu bar of each progress window, loaded from the description once
// per window: titles from the model, sensitivity from validateMenuItem,
// checked again whenever a menu opens, and the items that have an action
// on Linux.
#include <cstring>

#include "App/Gtk/GtkFrontEnd.h"
#include "App/Installer.h"

namespace Corvalde::Installer {

namespace {
// The same resource that the windows come from, but here only the menu bar is taken out of it.
constexpr const char* kDescription = "/org/corvalde/installer/Installer.ui";
// The drop-down menus, whose "show" signal leads to OnMenuShow. The items on the bar that open
// them have other ids, such as menuApplication.
constexpr const char* kMenus[] = {"menuApplicationMenu", "menuEditMenu", "menuWindowMenu"};

// The model's mark "&X" as GTK's "_X"; other underscores stay literal.
std::string MenuLabel(const std::string& title) {
    // Bad bytes are replaced first, because GTK labels must be UTF-8. The copy is ours and is
    // freed below.
    gchar* valid = g_utf8_make_valid(title.data(), static_cast<gssize>(title.size()));
    std::string out;
    bool marked = false;
    // Only the first "&" followed by something other than a space becomes the mark. "&Open_All"
    // gives "_Open__All", where the doubled underscore shows as one, and "Cut & Paste" keeps its
    // "&".
    for (const char* c = valid; *c; ++c) {
        if (*c == '_') out += "__";
        else if (*c == '&' && !marked && c[1] && c[1] != ' ') out += '_', marked = true;
        else out += *c;
    }
    g_free(valid);
    return out;
}
}  // namespace

void GtkFrontEnd::BuildMenus(ProgressWindow& window) {
    // A widget can have only one parent, so each window loads its own copy of the bar through its
    // own builder. Restore releases that builder.
    window.menus.builder = gtk_builder_new();
    const char* objects[] = {"menubar", nullptr};
    GError* error = nullptr;
    if (!gtk_builder_add_objects_from_resource(window.menus.builder, kDescription, const_cast<char**>(objects),
                                               &error))
        g_error("The menus do not load: %s", error ? error->message : "");
    window.menus.bar = GTK_WIDGET(gtk_builder_get_object(window.menus.builder, "menubar"));
    gtk_box_pack_start(GTK_BOX(window.box), window.menus.bar, FALSE, FALSE, 0);
    // Packing puts the bar after the box's existing children; this moves it to the top. window.box
    // must be set before this method is called.
    gtk_box_reorder_child(GTK_BOX(window.box), window.menus.bar, 0);
    for (const char* id : kMenus)
        g_signal_connect(gtk_builder_get_object(window.menus.builder, id), "show", G_CALLBACK(&OnMenuShow), this);
    for (const Ui::MenuItemState& item : model_->Menus()) {
        GObject* widget = gtk_builder_get_object(window.menus.builder, item.outlet.c_str());
        // Items with a submenu are left out, as opening them is not a command. The type test also
        // skips outlets the description lacks, for which the lookup gives null.
        if (GTK_IS_MENU_ITEM(widget) && !gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
            g_signal_connect(widget, "activate", G_CALLBACK(&OnMenuActivate), this);
    }
    FillMenus(window);
}

void GtkFrontEnd::FillMenus(ProgressWindow& window) {
    // Null until BuildMenus has run for this window, and again after Restore.
    if (!window.menus.builder) return;
    for (const Ui::MenuItemState& item : model_->Menus())
        if (GObject* widget = gtk_builder_get_object(window.menus.builder, item.outlet.c_str()))
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), MenuLabel(item.title).c_str());
    // Follows the loop on purpose: a bundle name that is not empty replaces whatever title the
    // model gave the application menu.
    const std::string name(GetBundleName().c_str());
    if (!name.empty())
        gtk_menu_item_set_label(GTK_MENU_ITEM(gtk_builder_get_object(window.menus.builder, "menuApplication")),
                                MenuLabel(name).c_str());
    ValidateMenus(window);
}

void GtkFrontEnd::ValidateMenus(ProgressWindow& window) {
    Installer* installer = Installer::Get();
    // Asked once for the whole bar. With no installer, the items without a submenu all become
    // insensitive, whatever the model says.
    const bool allowed = installer && installer->ValidateMenuItem();
    for (const Ui::MenuItemState& item : model_->Menus()) {
        GObject* widget = gtk_builder_get_object(window.menus.builder, item.outlet.c_str());
        // The menus themselves stay open to look into.
        if (!GTK_IS_MENU_ITEM(widget) || gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) continue;
        gtk_widget_set_sensitive(GTK_WIDGET(widget), item.enabled && allowed);
    }
}

void GtkFrontEnd::OnMenuShow(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    if (!self->model_) return;
    // Both bars are refreshed, though only one menu is opening, so the two stay alike.
    for (ProgressWindow* window : {&self->plain_, &self->html_}) self->ValidateMenus(*window);
}

void GtkFrontEnd::OnMenuActivate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    if (!self->model_) return;
    // For a widget made by GtkBuilder this is its id in the description, the same string as the
    // model's outlet, so one handler can serve all items.
    const char* outlet = gtk_buildable_get_name(GTK_BUILDABLE(item));
    if (!outlet) return;
    Ui::UiModel& model = *self->model_;
    if (std::strcmp(outlet, "menuQuit") == 0) {
        if (Installer* installer = Installer::Get()) installer->Quit();
    } else if (std::strcmp(outlet, "menuMinimize") == 0) {
        model.MiniaturizeWindow();
    } else if (std::strcmp(outlet, "menuClose") == 0) {
        // Takes the same route as the close box in OnDelete: the model is asked and nothing is
        // destroyed here.
        model.WindowShouldClose(model.ChosenProgressWindow());
    } else if (std::strcmp(outlet, "menuHide") == 0) {
        model.ShowWindow(false);
    } else if (std::strcmp(outlet, "menuBringAllToFront") == 0) {
        model.ShowWindow(true);
    }
    // About, Preferences, Services, Hide Others, Show All and the Edit
    // menu have no action on Linux.
}

}  // namespace Corvalde::Installer
