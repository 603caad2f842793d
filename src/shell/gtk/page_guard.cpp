// The page rules of shell/page_guard.hpp on WebKit's signals: navigation decisions, failed
// loads and commits of the launcher window's main frame; downloads and prints in downloads.cpp.
#include "shell/page_guard.hpp"

#include "shell/gtk/internal.hpp"
#include "shell/launcher.hpp"

namespace vorblin::shell::gtk {

ViewRole role_of(const WindowEntry* entry)
{
    return entry ? view_role(entry->blueprint) : ViewRole::Other;
}

namespace {

std::string_view text_or_empty(const char* text)
{
    return text ? std::string_view(text) : std::string_view();
}

// A provisional load of the launcher's main frame failed (an unreachable host, a refused
// scheme, a failed TLS handshake): the launcher page stays, and no error page takes its place.
gboolean launcher_load_failed_cb(WebKitWebView*, WebKitLoadEvent, const char*, GError*, gpointer data)
{
    static_cast<GtkShell*>(data)->notice(Notice::ErrorPageRefused);
    return TRUE;
}

// The last line: whatever got past the decisions, the launcher's main frame never keeps it.
void launcher_load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    auto* shell = static_cast<GtkShell*>(data);
    auto* entry = shell->find_by_view(view);
    if (!entry
        || navigation_allowed(
            ViewRole::Launcher, FrameKind::Main, text_or_empty(webkit_web_view_get_uri(view))))
        return;
    shell->notice(Notice::LauncherReload);
    const std::string& home = entry->blueprint.url;
    webkit_web_view_load_uri(view,
        navigation_allowed(ViewRole::Launcher, FrameKind::Main, home) ? home.c_str()
                                                                      : std::string(launcher_page).c_str());
}

bool refuse_navigation(
    GtkShell& shell, WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    const ViewRole role = role_of(shell.find_by_view(view));
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // The engine names no frame here; the response decision below does, for what has one.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        return !navigation_allowed(role, FrameKind::Unknown, text_or_empty(target));
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* target
            = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const FrameKind frame = webkit_response_policy_decision_is_main_frame_main_resource(response)
            ? FrameKind::Main
            : FrameKind::Sub;
        return !target || !navigation_allowed(role, frame, target);
    }
    }
    return false;
}

gboolean decide_policy_cb(
    WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    if (!refuse_navigation(shell, view, decision, type))
        return FALSE;
    shell.notice(Notice::IgnoredNavigation);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

void guard_view(GtkShell& shell, WebKitWebView* view, const WindowSpec& blueprint)
{
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), &shell);
    // After the decisions above, so that only navigations they let through count as gestures.
    guard_dialogs(shell, view);
    if (!blueprint.launcher)
        return;
    g_signal_connect(view, "load-failed", G_CALLBACK(launcher_load_failed_cb), &shell);
    g_signal_connect(view, "load-changed", G_CALLBACK(launcher_load_changed_cb), &shell);
}

}  // namespace vorblin::shell::gtk
