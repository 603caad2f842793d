// The page rules of shell/page_guard.hpp on WebKit's signals: navigation decisions, failed
// loads and commits of the launcher window's main frame, and downloads through a save dialog.
#include "shell/page_guard.hpp"

#include <memory>

#include "shell/gtk/internal.hpp"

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
                                                                      : "vorblin://localhost/index.html");
}

// ---------------------------------------------------------------------------------------
// Downloads

// One download waiting for the user's choice; it owns the download until the dialog goes.
struct PendingDownload {
    GRef<WebKitDownload> download;
    bool destination_set = false;

    ~PendingDownload()
    {
        // Closed without a choice (also with its window): nothing is written.
        if (!destination_set && download)
            webkit_download_cancel(download.get());
    }
};

std::filesystem::path download_folder(const GtkShell& shell)
{
    if (shell.options().download_dir)
        return *shell.options().download_dir;
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return folder;
    return g_get_home_dir();
}

// The server's suggestion as a plain file name: never a path that leaves the chosen folder.
std::string file_name_from(const char* suggested)
{
    std::string name = suggested ? suggested : "";
    if (auto slash = name.find_last_of('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.empty() || name == "." || name == "..")
        name = "Download";
    return name;
}

void save_dialog_response_cb(GtkDialog* dialog, int response, gpointer)
{
    auto* pending = static_cast<PendingDownload*>(g_object_get_data(G_OBJECT(dialog), download_key));
    if (pending && response == GTK_RESPONSE_ACCEPT) {
        auto file = GRef<GFile>::adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
        GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
        if (path) {
            // The dialog asked before it let an existing file be chosen: replacing it is the
            // user's answer. Any other file that appears there meanwhile is left alone.
            webkit_download_set_allow_overwrite(
                pending->download.get(), g_file_test(path.get(), G_FILE_TEST_EXISTS));
            webkit_download_set_destination(pending->download.get(), path.get());
            pending->destination_set = true;
        }
    }
    gtk_window_destroy(GTK_WINDOW(dialog));
}

// Asks where to save the download; false when no dialog could be shown.
bool ask_for_destination(GtkShell& shell, WindowEntry& entry, WebKitDownload* download, const char* suggested)
{
    if (!entry.window || !gtk_widget_get_visible(GTK_WIDGET(entry.window)))
        return false;
    auto* dialog
        = gtk_file_chooser_dialog_new("Download speichern", entry.window, GTK_FILE_CHOOSER_ACTION_SAVE,
            "_Abbrechen", GTK_RESPONSE_CANCEL, "_Speichern", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog)
        return false;
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    auto folder = GRef<GFile>::adopt(g_file_new_for_path(download_folder(shell).c_str()));
    // A folder that does not exist leaves the dialog where it opens by itself.
    (void)gtk_file_chooser_set_current_folder(chooser, folder.get(), nullptr);
    gtk_file_chooser_set_current_name(chooser, file_name_from(suggested).c_str());

    auto pending = std::make_unique<PendingDownload>();
    pending->download = GRef<WebKitDownload>::retain(download);
    g_object_set_data_full(G_OBJECT(dialog), download_key, pending.release(),
        [](gpointer data) { std::unique_ptr<PendingDownload>(static_cast<PendingDownload*>(data)); });
    g_signal_connect(dialog, "response", G_CALLBACK(save_dialog_response_cb), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
    return true;
}

constexpr const char* shell_key = "vorblin-shell";
constexpr const char* handled_key = "vorblin-download-handled";

gboolean decide_destination_cb(WebKitDownload* download, const char* suggested, gpointer)
{
    // The shell is found through the view: a download whose view is gone, or that never had
    // one, has no window to ask in.
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* shell = view ? static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view), shell_key)) : nullptr;
    auto* entry = shell ? shell->find_by_view(view) : nullptr;
    const char* source = webkit_uri_request_get_uri(webkit_download_get_request(download));
    // Handled either way: WebKit's own default would save without asking.
    if (!entry || download_verdict(role_of(entry), text_or_empty(source)) == DownloadVerdict::Refuse
        || !ask_for_destination(*shell, *entry, download, suggested)) {
        if (shell)
            shell->notice(Notice::RefusedDownload);
        webkit_download_cancel(download);
    }
    return TRUE;
}

// Every view watches its own network session, which other views may share: the view that a
// download belongs to takes it, and the first one to see it takes a download of no view.
void download_started_cb(WebKitNetworkSession*, WebKitDownload* download, gpointer view)
{
    WebKitWebView* owner = webkit_download_get_web_view(download);
    if ((owner && owner != view) || g_object_get_data(G_OBJECT(download), handled_key))
        return;
    g_object_set_data(G_OBJECT(download), handled_key, GINT_TO_POINTER(1));
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination_cb), nullptr);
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
    // First, so that the error page's own links never meet the page rules.
    guard_failed_loads(shell, view, blueprint);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), &shell);
    // Disconnected when the view goes, so that a session that outlives the shell calls nobody.
    g_object_set_data(G_OBJECT(view), shell_key, &shell);
    g_signal_connect_object(webkit_web_view_get_network_session(view), "download-started",
        G_CALLBACK(download_started_cb), view, static_cast<GConnectFlags>(0));
    if (!blueprint.launcher)
        return;
    g_signal_connect(view, "load-failed", G_CALLBACK(launcher_load_failed_cb), &shell);
    g_signal_connect(view, "load-changed", G_CALLBACK(launcher_load_changed_cb), &shell);
}

}  // namespace vorblin::shell::gtk
