// The page rules of shell/page_guard.hpp on WebKit's signals: navigation decisions, failed
// loads and commits of the launcher window's main frame, and downloads through a save dialog.
#include "shell/page_guard.hpp"

#include <memory>

#include "shell/gtk/internal.hpp"

namespace vorblin::shell::gtk {

namespace {

ViewRole role_of(const WindowEntry* entry)
{
    return entry && entry->blueprint.launcher ? ViewRole::Launcher : ViewRole::Other;
}

std::string_view text_or_empty(const char* text)
{
    return text ? std::string_view(text) : std::string_view();
}

// A provisional load of the launcher's main frame failed (an unreachable host, a refused
// scheme, a failed TLS handshake): the launcher page stays, and no error page takes its place.
gboolean launcher_load_failed_cb(WebKitWebView*, WebKitLoadEvent, const char*, GError*, gpointer data)
{
    ++static_cast<GtkShell*>(data)->counters().error_pages_refused;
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
    ++shell->counters().launcher_reloads;
    const std::string& home = entry->blueprint.url;
    webkit_web_view_load_uri(view,
        navigation_allowed(ViewRole::Launcher, FrameKind::Main, home) ? home.c_str()
                                                                      : "vorblin://localhost/index.html");
}

// ---------------------------------------------------------------------------------------
// Downloads

constexpr const char* download_key = "vorblin-download";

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
            ++shell->counters().refused_downloads;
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

}  // namespace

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

void guard_view(GtkShell& shell, WebKitWebView* view, const WindowSpec& blueprint)
{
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

namespace vorblin::shell::gtk::testing {

namespace {

// The first visible toplevel that `matches`, or null.
GtkWindow* find_toplevel(bool (*matches)(GtkWindow*))
{
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n; ++i) {
        auto window = GRef<GtkWindow>::adopt(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
        if (gtk_widget_get_visible(GTK_WIDGET(window.get())) && matches(window.get()))
            return window.get();
    }
    return nullptr;
}

GtkWindow* open_save_dialog()
{
    return find_toplevel([](GtkWindow* window) {
        return GTK_IS_FILE_CHOOSER_DIALOG(window)
            && g_object_get_data(G_OBJECT(window), download_key) != nullptr;
    });
}

GtkWindow* open_replace_question()
{
    return find_toplevel([](GtkWindow* window) {
        GtkWindow* parent = gtk_window_get_transient_for(window);
        return GTK_IS_MESSAGE_DIALOG(window) && parent && GTK_IS_FILE_CHOOSER_DIALOG(parent);
    });
}

}  // namespace

bool load_alternate_html(App& app, std::string_view label, const std::string& html, const std::string& uri)
{
    auto* view = web_view(app, label);
    if (!view)
        return false;
    webkit_web_view_load_alternate_html(view, html.c_str(), uri.c_str(), nullptr);
    return true;
}

std::optional<SaveDialog> save_dialog()
{
    auto* dialog = open_save_dialog();
    if (!dialog)
        return std::nullopt;
    SaveDialog seen;
    auto folder = GRef<GFile>::adopt(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
    GCharPtr path(folder ? g_file_get_path(folder.get()) : nullptr);
    seen.folder = path ? path.get() : "";
    GCharPtr name(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog)));
    seen.name = name ? name.get() : "";
    return seen;
}

bool answer_save_dialog(const std::optional<std::string>& name)
{
    auto* dialog = open_save_dialog();
    if (!dialog)
        return false;
    if (!name) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return true;
    }
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name->c_str());
    // As the Save button does: the dialog checks the name, and asks before replacing a file.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return true;
}

std::optional<std::string> replace_question()
{
    auto* question = open_replace_question();
    if (!question)
        return std::nullopt;
    GCharPtr text;
    char* raw = nullptr;
    g_object_get(question, "text", &raw, nullptr);
    text.reset(raw);
    return std::string(text ? text.get() : "");
}

bool answer_replace_question(bool replace)
{
    auto* question = open_replace_question();
    if (!question)
        return false;
    gtk_dialog_response(GTK_DIALOG(question), replace ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    return true;
}

}  // namespace vorblin::shell::gtk::testing
