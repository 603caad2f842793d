// Links that leave the app, on WebKit's navigation decisions and its popups: shell/links.hpp
// decides, and what goes outside is handed to the desktop with gtk_show_uri_full(). That is
// GIO's default handler of the scheme (the user's browser, mail program, ...) or, inside a
// sandbox, the OpenURI portal, with the window as the parent of whatever the portal asks.
#include <memory>

#include "shell/gtk/internal.hpp"
#include "shell/gtk/pages.hpp"
#include "shell/links.hpp"
#include "url/url.hpp"

namespace vorblin::shell::gtk {

namespace {

constexpr const char* links_key = "vorblin-links";
constexpr const char* posts_key = "vorblin-frame-posts";

struct ViewLinks {
    OutsideLimit limit;
    // The last server page that a frame of the launcher window received.
    std::string frame_url;
};

ViewLinks& links_of(WebKitWebView* view)
{
    auto* links = static_cast<ViewLinks*>(g_object_get_data(G_OBJECT(view), links_key));
    if (!links) {
        links = std::make_unique<ViewLinks>().release();
        g_object_set_data_full(G_OBJECT(view), links_key, links,
            [](gpointer data) { std::unique_ptr<ViewLinks>(static_cast<ViewLinks*>(data)); });
    }
    return *links;
}

std::string_view text_or_empty(const char* text)
{
    return text ? std::string_view(text) : std::string_view();
}

NavigationCause cause_of(WebKitNavigationAction* action)
{
    if (webkit_navigation_action_is_redirect(action))
        return NavigationCause::Redirect;
    switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
        return NavigationCause::LinkClick;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
        return NavigationCause::FormSubmission;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
        return NavigationCause::History;
    case WEBKIT_NAVIGATION_TYPE_OTHER:
        break;
    }
    return NavigationCause::Other;
}

void shown_outside_cb(GObject* window, GAsyncResult* result, gpointer)
{
    // No handler for the scheme, or the portal refused: the page stays as it is, as it would
    // in a browser without a mail program.
    GError* error = nullptr;
    if (!gtk_show_uri_full_finish(GTK_WINDOW(window), result, &error) && error) {
        g_message("Adresse konnte nicht geöffnet werden: %s", error->message);
        g_error_free(error);
    }
}

// The verdict for `action` in `view`; hands what goes outside to the desktop.
LinkVerdict follow(GtkShell& shell, WebKitWebView* view, WebKitNavigationAction* action, bool new_window)
{
    const auto* entry = shell.find_by_view(view);
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!entry || !target)
        return LinkVerdict::Refuse;
    const LinkRequest request {
        .role = role_of(entry),
        .new_window = new_window,
        .cause = cause_of(action),
        .target = target,
        .app_url = entry->blueprint.url,
        .shown = text_or_empty(webkit_web_view_get_uri(view)),
        .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
        .sends_body
        = g_strcmp0(webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action)), "POST")
            == 0,
    };
    const LinkVerdict verdict = decide_link(request, links_of(view).limit, OutsideLimit::Clock::now());
    if (verdict == LinkVerdict::OpenOutside && entry->window)
        gtk_show_uri_full(entry->window, target, GDK_CURRENT_TIME, nullptr, shown_outside_cb, nullptr);
    return verdict;
}

void remember_frame(WebKitWebView* view, WebKitResponsePolicyDecision* response)
{
    if (webkit_response_policy_decision_is_main_frame_main_resource(response))
        return;
    const char* target = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    auto parsed = target ? url::parse(target) : std::nullopt;
    if (parsed && parsed->scheme() == "http" && parsed->hostname() == "127.0.0.1")
        links_of(view).frame_url = target;
}

gboolean links_decide_cb(
    WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (role_of(shell.find_by_view(view)) == ViewRole::Launcher)
            remember_frame(view, WEBKIT_RESPONSE_POLICY_DECISION(decision));
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (follow(shell, view, action, new_window) == LinkVerdict::Stay && !new_window)
        return FALSE;  // the page rules have their say
    shell.notice(Notice::IgnoredNavigation);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// window.open: the shell makes no window for a page; what the user opened goes outside.
GtkWidget* create_cb(WebKitWebView* view, WebKitNavigationAction* action, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    (void)follow(shell, view, action, true);
    shell.notice(Notice::IgnoredNavigation);
    return nullptr;
}

// A form post that a launcher frame stopped (shell/links.hpp): one line each, a few per second
// at most, whatever the page sends.
void frame_post_cb(WebKitUserContentManager* content, JSCValue* value, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    auto* limit = static_cast<OutsideLimit*>(g_object_get_data(G_OBJECT(content), posts_key));
    if (!limit || !jsc_value_is_string(value) || !limit->admit(OutsideLimit::Clock::now()))
        return;
    GCharPtr target(jsc_value_to_string(value));
    g_message("%s", frame_post_line(text_or_empty(target.get())).c_str());
    shell.notice(Notice::StoppedFramePost);
}

// The Navigation API is the only way the engine tells a frame's scripts where a navigation goes
// before the launcher page's frame rule stops it. WebKitGTK 2.50 has it, off by default; it is on
// for the launcher window's views alone, whose pages are the shell's and the local server's.
void enable_navigation_events(WebKitSettings* settings)
{
    const std::unique_ptr<WebKitFeatureList, FreeWith<webkit_feature_list_unref>> features(
        webkit_settings_get_all_features());
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()) && !found; ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0) {
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
            found = true;
        }
    }
    if (!found)
        g_message("Die Web-Engine meldet keine Navigationen: Skripte und Formulare im Arbeitsbereich "
                  "öffnen andere Websites nicht im Browser");
}

}  // namespace

void add_frame_links(GtkShell& shell, WebKitSettings* settings, WebKitUserContentManager* content)
{
    enable_navigation_events(settings);
    const std::string world(frame_link_world);
    const std::string handler(frame_post_handler);
    if (webkit_user_content_manager_register_script_message_handler(
            content, handler.c_str(), world.c_str())) {
        g_object_set_data_full(G_OBJECT(content), posts_key, std::make_unique<OutsideLimit>().release(),
            [](gpointer data) { std::unique_ptr<OutsideLimit>(static_cast<OutsideLimit*>(data)); });
        g_signal_connect(
            content, ("script-message-received::" + handler).c_str(), G_CALLBACK(frame_post_cb), &shell);
    }
    UserScriptPtr script(webkit_user_script_new_for_world(std::string(frame_link_script()).c_str(),
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
        nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

void guard_links(GtkShell& shell, WebKitWebView* view)
{
    g_signal_connect(view, "decide-policy", G_CALLBACK(links_decide_cb), &shell);
    g_signal_connect(view, "create", G_CALLBACK(create_cb), &shell);
}

std::string dialog_origin_url(GtkShell& shell, WebKitWebView* view)
{
    // The launcher page itself asks nothing: a dialog in its window comes from the server's
    // pages in the workspace frame.
    if (role_of(shell.find_by_view(view)) == ViewRole::Launcher && !links_of(view).frame_url.empty())
        return links_of(view).frame_url;
    return std::string(text_or_empty(webkit_web_view_get_uri(view)));
}

}  // namespace vorblin::shell::gtk
