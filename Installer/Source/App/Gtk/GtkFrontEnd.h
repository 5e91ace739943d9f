// The desktop front end: GTK 3 windows from the interface description
// (ui/Installer.ui, compiled in as a GResource) that render the window
// model, and a WebKitGTK view for the notes page.
//
// 1. The windows come from the description; the front end only retitles,
//    skins, fills, presents and hides them, as the model says. It keeps no
//    state of its own about what they show.
// 2. Every window is free-standing and centred (the disc dialog is placed
//    by the window manager), and is made key and front with
//    gtk_window_present. The dialogs are modal and transient for the
//    progress window. The main window is never shown.
// 3. The close box asks the model (a stop request) and never closes; a
//    window destroyed by other means goes through windowWillClose.
// 4. Every link and new-window request goes through the model's guarded
//    opener; the web view reads no local files beyond its page.
// 5. Calls from other threads (the completion notice) are carried to the
//    main thread.
// 6. With CORVALDE_UI_SNAPSHOT set (tests), the model's snapshot is
//    appended with a "gtk" entry: each visible window's X id, root position
//    and the allocations that tests aim the pointer at.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "App/FrontEnd.h"
#include "App/Gtk/CVProgress.h"
#include "App/Gtk/GLibMainLoop.h"
#include "App/Gtk/RolloverImageButton.h"
#include "App/UiModel.h"

namespace Corvalde::Installer {

class GtkFrontEnd : public FrontEnd {
public:
    // Null when GTK cannot open a display.
    static GtkFrontEnd* Create();
    ~GtkFrontEnd() override;
    GtkFrontEnd(const GtkFrontEnd&) = delete;
    GtkFrontEnd& operator=(const GtkFrontEnd&) = delete;

    MainLoop& Loop() override { return loop_; }
    void Attach(Ui::UiModel& model) override;
    // Destroys the windows; safe to call more than once.
    void Restore() override;
    void Beep() override;
    void BringToFront() override;
    void Activate() override;
    bool IsInFront() const override;
    void RequestAttention() override;
    void Changed(Ui::Window window, Ui::What what) override;
    void Present(Ui::Window window) override;
    void Hide(Ui::Window window) override;
    void Iconify(Ui::Window window) override;
    void OpenUrl(const std::string& url) override;

private:
    struct Menus {
        GtkBuilder* builder = nullptr;
        GtkWidget* bar = nullptr;
    };
    struct ProgressWindow {
        Ui::Window which = Ui::Window::PlainProgress;
        GtkWidget* window = nullptr;
        GtkWidget* box = nullptr;
        GtkWidget* fixed = nullptr;
        GtkWidget* background = nullptr;
        GtkWidget* text = nullptr;
        GtkWidget* container = nullptr;  // HTML variant only
        GtkWidget* webView = nullptr;    // made on first use
        std::unique_ptr<CVProgress> bar;
        std::unique_ptr<RolloverImageButton> stop;
        Menus menus;
        std::string backgroundName;
        std::string loadedUrl;
    };
    struct ErrorDialog {
        GtkWidget* window = nullptr;
        GtkWidget* fixed = nullptr;
        GtkWidget* background = nullptr;
        GtkWidget* message = nullptr;
        GtkWidget* list = nullptr;
        std::unique_ptr<RolloverImageButton> button1, button2;
        // Character offset of each item's icon in the list.
        std::vector<int> iconOffsets;
        std::array<GdkPixbuf*, 3> icons{};
        std::array<bool, 3> iconsLoaded{};
    };
    struct DiscDialog {
        GtkWidget* window = nullptr;
        GtkWidget* text = nullptr;
        GtkWidget* cancel = nullptr;
    };

    GtkFrontEnd();
    GtkWidget* Object(const char* id) const;
    ProgressWindow* Progress(Ui::Window window);
    ProgressWindow* Chosen();
    const ProgressWindow* Chosen() const;
    GtkWindow* WindowOf(Ui::Window window);
    // Runs function on the main thread: inline there, else posted.
    void OnMain(MainLoop::Function function);

    // GtkProgressWindow.cpp
    void BuildProgressWindow(ProgressWindow& window, const char* prefix);
    void FillProgress(ProgressWindow& window, Ui::What what);
    void SetBackground(GtkWidget* image, GtkWidget* fixed, std::string& shownName, const std::string& name);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static void OnDestroy(GtkWidget*, gpointer self);
    static gboolean OnProgressKey(GtkWidget*, GdkEventKey*, gpointer self);
    static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnWindowState(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean OnLayoutEvent(GtkWidget*, GdkEvent*, gpointer self);

    // GtkWebPage.cpp
    void LoadPage(ProgressWindow& window);
    static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void OnWebNotify(GObject*, GParamSpec*, gpointer self);
    bool AllowedInView(const std::string& uri) const;

    // GtkErrorDialog.cpp
    void BuildErrorDialog();
    void FillErrorDialog();
    GdkPixbuf* IconPixbuf(Ui::Icon icon);
    static gboolean OnErrorKey(GtkWidget*, GdkEventKey*, gpointer self);
    static gboolean OnErrorDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnListRelease(GtkWidget*, GdkEventButton*, gpointer self);

    // GtkDiscDialog.cpp
    void BuildDiscDialog();
    void FillDiscDialog();
    static void OnDiscCancel(GtkButton*, gpointer self);
    static gboolean OnDiscDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnDiscKey(GtkWidget*, GdkEventKey*, gpointer self);

    // GtkMenus.cpp
    void BuildMenus(ProgressWindow& window);
    void FillMenus(ProgressWindow& window);
    void ValidateMenus(ProgressWindow& window);
    static void OnMenuShow(GtkWidget*, gpointer self);
    static void OnMenuActivate(GtkMenuItem* item, gpointer self);

    // The snapshot's "gtk" entry.
    void ScheduleSnapshot();
    static gboolean WriteSnapshot(gpointer self);
    std::string GeometryJson() const;

    GLibMainLoop loop_;
    Ui::UiModel* model_ = nullptr;
    GtkBuilder* builder_ = nullptr;
    GtkWidget* mainWindow_ = nullptr;
    ProgressWindow plain_, html_;
    ErrorDialog error_;
    DiscDialog disc_;
    bool tearingDown_ = false;
    uint32_t contextMenus_ = 0;
    std::FILE* snapshot_ = nullptr;
    guint snapshotIdle_ = 0;
};

}  // namespace Corvalde::Installer
