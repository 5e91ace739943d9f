// The notes page: a WebKit view made on first use inside the HTML progress
// window's container, and its four delegate calls.
//
// 1. JavaScript on; developer extras, file access from file: pages and
//    universal access off: the page comes from installer or patch data.
// 2. No context menu.
// 3. Until the page has loaded the policy is WebKit's own; from then on
//    the view follows links to the web and to its own page, and hands
//    every other link to the model's guarded opener, which refuses what it
//    must not open (a local file, a custom scheme).
// 4. A new-window request goes to the guarded opener and is ignored here.
#include <cstdio>

#include "App/Gtk/GtkFrontEnd.h"

namespace Corvalde::Installer {

namespace {
// The page's URL without its query and fragment.
std::string WithoutQuery(const std::string& uri) {
    return uri.substr(0, uri.find_first_of("?#"));
}
}  // namespace

void GtkFrontEnd::LoadPage(ProgressWindow& window) {
    if (!window.container) return;
    const std::string& url = model_->Html().pageUrl;
    if (url.empty() || url == window.loadedUrl) return;
    if (!window.webView) {
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        window.webView = webkit_web_view_new_with_settings(settings);
        g_object_unref(settings);
        // One pixel inside the container on every side, growing with it.
        gtk_widget_set_margin_start(window.webView, 1);
        gtk_widget_set_margin_end(window.webView, 1);
        gtk_widget_set_margin_top(window.webView, 1);
        gtk_widget_set_margin_bottom(window.webView, 1);
        gtk_widget_set_hexpand(window.webView, TRUE);
        gtk_widget_set_vexpand(window.webView, TRUE);
        gtk_box_pack_start(GTK_BOX(window.container), window.webView, TRUE, TRUE, 0);
        g_signal_connect(window.webView, "context-menu", G_CALLBACK(&OnContextMenu), this);
        g_signal_connect(window.webView, "load-changed", G_CALLBACK(&OnLoadChanged), this);
        g_signal_connect(window.webView, "decide-policy", G_CALLBACK(&OnDecidePolicy), this);
        g_signal_connect(window.webView, "notify::title", G_CALLBACK(&OnWebNotify), this);
        g_signal_connect(window.webView, "notify::uri", G_CALLBACK(&OnWebNotify), this);
        gtk_widget_show(window.webView);
    }
    window.loadedUrl = url;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(window.webView), url.c_str());
}

gboolean GtkFrontEnd::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    ++self->contextMenus_;
    self->ScheduleSnapshot();
    return TRUE;
}

void GtkFrontEnd::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self->model_) self->model_->WebViewDidFinishLoad();
    self->ScheduleSnapshot();
}

void GtkFrontEnd::OnWebNotify(GObject*, GParamSpec*, gpointer data) {
    static_cast<GtkFrontEnd*>(data)->ScheduleSnapshot();
}

bool GtkFrontEnd::AllowedInView(const std::string& uri) const {
    if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) return true;
    // Its own page, with any query or fragment, and nothing else local.
    return WithoutQuery(uri) == WithoutQuery(model_->NotesUrl()) || uri == "about:blank";
}

gboolean GtkFrontEnd::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    if (!self->model_ || type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = requested ? requested : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        self->model_->DecideNewWindow(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!self->AllowedInView(uri)) {
        std::fprintf(stderr, "The notes page refused to follow %s\n", uri.c_str());
        // A link the user may open elsewhere (mail, say) goes to the opener,
        // which refuses local files and custom schemes.
        if (self->model_->AllowsNavigation()) self->model_->OpenLink(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!self->model_->AllowsNavigation()) return FALSE;
    webkit_policy_decision_use(decision);
    return TRUE;
}

}  // namespace Corvalde::Installer
