// The menus: their localised titles, the bundle name in the application
// menu's titles, and the image set that a button text selects.
#include "Engine/GlobalSymbolTables.h"
#include "App/Installer.h"
#include "App/UiModel.h"

namespace Corvalde::Installer::Ui {

namespace {
// Pairs a menu item's outlet name, by which Menu and SetMenuEnabled find it, with the localisation
// key of its title. The key keeps its braces because it is passed to Expand as it stands.
const struct {
    const char* outlet;
    const char* key;
} kMenuKeys[] = {
    {"menuCut", "{Mac_MenuCut}"},
    {"menuCopy", "{Mac_MenuCopy}"},
    {"menuClose", "{Mac_MenuClose}"},
    {"menuEdit", "{Mac_MenuEdit}"},
    {"menuHide", "{Mac_MenuHideInstaller}"},
    {"menuHideOthers", "{Mac_MenuHideOthers}"},
    {"menuMinimize", "{Mac_MenuMinimize}"},
    {"menuPaste", "{Mac_MenuPaste}"},
    {"menuQuit", "{Mac_MenuQuitInstaller}"},
    {"menuRedo", "{Mac_MenuRedo}"},
    {"menuSelectAll", "{Mac_MenuSelectAll}"},
    {"menuServices", "{Mac_MenuServices}"},
    {"menuShowAll", "{Mac_MenuShowAll}"},
    {"menuAbout", "{Mac_MenuAboutInstaller}"},
    {"menuBringAllToFront", "{Mac_MenuBringAllToFront}"},
    {"menuUndo", "{Mac_MenuUndo}"},
    {"menuDelete", "{Mac_MenuDelete}"},
    {"menuPreferences", "{Mac_MenuPreferences}"},
    {"menuWindow", "{Mac_MenuWindow}"},
};

// The interface's own titles of the application menu, before localising.
const struct {
    const char* outlet;
    const char* title;
} kInterfaceTitles[] = {
    {"menuAbout", "About *"}, {"menuHide", "Hide *"}, {"menuQuit", "Quit *"}};
}  // namespace

// Runs once, from the constructor; a second run would append duplicates. Items start with their
// key as title, and the three application-menu items then get their '*' titles instead.
void UiModel::InitMenus() {
    for (const auto& entry : kMenuKeys) menus_.push_back({entry.outlet, entry.key, entry.key, true});
    for (const auto& entry : kInterfaceTitles)
        for (MenuItemState& item : menus_)
            if (item.outlet == entry.outlet) item.title = entry.title;
}

// Titles are rebuilt from the keys, so this can be repeated, but it discards bundle names already
// filled in. ExpandMenuTitles therefore has to follow it.
void UiModel::LocalizeMenus() {
    // Mnemonics stay: menu titles show them as the toolkit does.
    for (MenuItemState& item : menus_)
        item.title = std::string(Global::InstallerLocalization().Expand(item.key.c_str()).c_str());
    Changed(Window::Menus, What::Titles);
}

// Works on the current titles in place: a title whose '*' was replaced has nothing left to fill in
// for a different bundle name.
void UiModel::ExpandMenuTitles(const std::string& bundleName) {
    for (MenuItemState& item : menus_)
        item.title = std::string(ExpandMenuTitle(item.title.c_str(), bundleName.c_str()).c_str());
    Changed(Window::Menus, What::Titles);
}

void UiModel::SetMenuEnabled(const std::string& outlet, bool enabled) {
    // An unchanged state sends no notification, so callers may set it as often as they like.
    for (MenuItemState& item : menus_)
        if (item.outlet == outlet && item.enabled != enabled) {
            item.enabled = enabled;
            Changed(Window::Menus, What::Titles);
        }
}

// The pointer leads into menus_, so it is valid while that list does not grow. An unknown outlet
// gives null.
const MenuItemState* UiModel::Menu(const std::string& outlet) const {
    for (const MenuItemState& item : menus_)
        if (item.outlet == outlet) return &item;
    return nullptr;
}

// Expects the text before StripMnemonic. A text equal to the expanded {RepairButton} gives
// "btn_repair", from which LoadButtonImages forms "btn_repair_normal.png" and the other three; a
// text that matches neither key gets the OK image.
std::string UiModel::SelectButtonImage(const std::string& rawText) const {
    auto& table = Global::InstallerLocalization();
    if (rawText == table.Expand("{Cancel}").c_str()) return "btn_cancel";
    if (rawText == table.Expand("{RepairButton}").c_str()) return "btn_repair";
    return "btn_ok";
}

}  // namespace Corvalde::Installer::Ui
