// The state of the installer's windows, dialogs and menus, and every rule
// that changes it. A front end renders this model and keeps no state of its
// own about what the windows show.
//
// 1. Every method runs on the main thread; the bridge (AppBridge) is the
//    only way other threads reach it.
// 2. A method changes the model, then tells the front end what changed
//    (Changed), and presents, hides or iconifies windows through it.
// 3. Images are loaded from the skin archive as bytes and handed to the
//    front end by name (SkinImage); a missing image leaves the control
//    without one and the window still opens.
// 4. Dialogs end through a completion that the model runs when they close;
//    the bridge turns it into the waiting caller's wake-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "App/FrontEnd.h"
#include "App/UiText.h"
#include "Corvalde/Sys/Event.h"
#include "Engine/MainThreadBridge.h"

namespace Corvalde::Installer::Ui {

struct BarState {
    double min = 0.0, max = 1.0, pos = 0.0;
    std::string fullImage, emptyImage;
    float leftSpace = 0.0f, rightSpace = 0.0f;
};

enum class ButtonMode { Stop, OK };

struct ButtonState {
    std::string title;
    std::string imageSet;
    ButtonMode mode = ButtonMode::Stop;
    std::string keyEquivalent;  // "\r", "\x1b" or empty
    bool m_enabled = true;
    std::string action;
    // The second error button: the interface's size, or zero (invisible).
    bool zeroSize = false;
};

struct ProgressWindowState {
    bool visible = false;
    std::string title;
    BarState bar;
    ButtonState stop;
    std::string message;
    std::string background;
    std::string pageUrl;
};

enum class Icon { Message, Warning, Error };

struct ErrorItem {
    Icon icon = Icon::Message;
    std::string text;
    std::vector<LinkSpan> links;
};

struct ErrorDialogState {
    bool visible = false;
    std::string title, message, background;
    ButtonState button1, button2;
    bool hasButton2 = false;
    std::vector<ErrorItem> items;
};

struct DiscDialogState {
    bool visible = false;
    std::string title, text, cancelTitle, volumeName, relativePath;
};

struct MenuItemState {
    std::string outlet, key, title;
    bool enabled = true;
};

// "Message" below 2 and for 4, "Warning" for 2, "Error" otherwise.
Icon IconForSeverity(int32_t severity);
const char* IconName(Icon icon);

class UiModel {
public:
    explicit UiModel(FrontEnd& frontEnd);

    // ---- progress window ------------------------------------------------------
    void ProgressSheetShow(const std::string& page);
    void ProgressSheetUpdateBar(float fraction, const std::string& patchName);
    void ProgressSheetSetMessage(const std::string& text);
    void ProgressSheetEnableStop();
    void ProgressSheetDisableStop();
    // okEvent is signalled by OK; may be null (no one waits).
    void ProgressSheetWaitForOK(Thread::Event* okEvent);
    void ProgressSheetHide();
    void ClickedProgressSheetStopButton();
    void ClickedProgressSheetOKButton();
    // Presses the progress window's button as its mode says.
    void PressProgressButton();
    void ShowWindow(bool show);
    void ShowMainWindow(bool show);
    // The close box: requests a stop, never closes.
    bool WindowShouldClose(Window window);
    void WindowWillClose(Window window);
    // The toggle of the launcher and the bridge.
    void ShowToggle();
    // Iconifies the main window.
    void MiniaturizeWindow();

    // ---- the web view's policy ------------------------------------------------
    bool AllowsContextMenu() const { return false; }
    void WebViewDidFinishLoad();
    bool AllowsNavigation() const { return pageLoaded_; }
    // A new window is opened by the user's browser and ignored here.
    bool DecideNewWindow(const std::string& url);
    // Hands a checked link to the front end: http, https, ftp, mailto and
    // the notes page's own URL; anything else is refused with a log line.
    bool OpenLink(const std::string& url);

    // ---- menus ----------------------------------------------------------------
    void LocalizeMenus();
    // The application-menu titles with '*' get the bundle name.
    void ExpandMenuTitles(const std::string& bundleName);
    void SetMenuEnabled(const std::string& outlet, bool enabled);
    const MenuItemState* Menu(const std::string& outlet) const;
    // Exact comparison with the localised {OK}, {Cancel} and {RepairButton}.
    std::string SelectButtonImage(const std::string& rawText) const;

    // ---- error dialog -----------------------------------------------------------
    using Completion = std::function<void()>;
    // Opens the dialog; onClosed runs when it closes, after the answer.
    void DoErrorSheet(const StatusList& statuses, const std::string& heading, const std::string& button1,
                      const char* button2, Completion onClosed);
    void ClickedErrorSheetButton1();
    void ClickedErrorSheetButton2();
    void CancelErrorDialog();
    bool ErrorSheetOpen() const { return errorCompletion_ != nullptr; }
    int32_t GetErrorResult() const { return errorResult_; }

    // ---- disc dialog ------------------------------------------------------------
    using DiscSearch = std::function<std::string(const std::string& volume, const std::string& relativePath)>;
    void DoCDRequestDialog(const std::string& volume, const std::string& relativePath, const std::string& display,
                           Completion onClosed);
    // One polling step; the bridge's timer runs it every 500 ms.
    void CheckForRequestedCD();
    void CloseCDRequestDialog();
    void ClickedCDRequestDialogCancel();
    bool DiscDialogOpen() const { return discCompletion_ != nullptr; }
    const std::string& DiscResponse() const { return discResponse_; }
    // Tests replace the volume search and the eject.
    void SetDiscServices(DiscSearch search, std::function<void()> eject);

    // ---- what the front ends read ------------------------------------------------
    const ProgressWindowState& Progress() const;
    bool ProgressChosen() const { return chosen_ != Window::Main; }
    Window ChosenProgressWindow() const { return chosen_; }
    const ProgressWindowState& Plain() const { return plain_; }
    const ProgressWindowState& Html() const { return html_; }
    const ErrorDialogState& ErrorDialog() const { return error_; }
    const DiscDialogState& DiscDialog() const { return disc_; }
    const std::vector<MenuItemState>& Menus() const { return menus_; }
    bool MainWindowVisible() const { return mainVisible_; }
    uint64_t ChangeCount() const { return changes_; }
    // The notes page's exact URL, the one file: URL the opener may open.
    const std::string& NotesUrl() const { return Progress().pageUrl; }
    // A skin image's bytes, loaded on every skinning.
    const std::string& SkinImage(const std::string& name) const;

    // Called after every change (the snapshot writer).
    void SetChangeHook(std::function<void(const UiModel&)> hook) { changeHook_ = std::move(hook); }

private:
    ProgressWindowState& Chosen();
    void Changed(Window window, What what);
    void LoadImage(const std::string& name);
    // The four images of a button's image set.
    void LoadButtonImages(const std::string& imageSet);
    void LoadSkinProgressSheet(bool withPage);
    void SetStopMode(ProgressWindowState& window);
    void InitMenus();
    // The bar at 0, the preparing text and the stop button in stop mode.
    void ResetForRun();
    void CloseErrorDialog(int32_t answer);
    void ApplyButtonTitle(ButtonState& button, const std::string& raw);
    bool LauncherUp() const;

    FrontEnd& frontEnd_;
    ProgressWindowState plain_, html_;
    Window chosen_ = Window::Main;
    bool mainVisible_ = false;
    bool pageLoaded_ = false;
    Thread::Event* okEvent_ = nullptr;

    ErrorDialogState error_;
    int32_t errorResult_ = 0;
    Completion errorCompletion_;

    DiscDialogState disc_;
    std::string discResponse_;
    Completion discCompletion_;
    DiscSearch discSearch_;
    std::function<void()> eject_;

    std::vector<MenuItemState> menus_;
    std::map<std::string, std::string> images_;
    uint64_t changes_ = 0;
    std::function<void(const UiModel&)> changeHook_;
};

}  // namespace Corvalde::Installer::Ui
