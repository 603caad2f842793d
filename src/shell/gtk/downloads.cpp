// The save dialog of a download and the print dialog of a page, behind the gates of
// shell/downloads.hpp, and the line in which a window says what it turned away.
//
// Where the gestures come from: WebKitDownload carries no navigation action, but every
// download of a page starts with one, and the engine's own decision about it
// (webkit_navigation_action_is_user_gesture) says whether the page acted on a click or key
// press of the user at that moment. The shell notes the time of the latest such navigation
// that the page rules let through, per view; the download that follows uses it up. A page's
// print() comes with no action at all, so for prints the view's own input (a click, Return or
// Space) is the gesture: a page cannot fake input the toolkit delivers.
//
// Each dialog is modal to its own window only: the window and its dialog get a window group of
// their own, since a modal window blocks every window of its group, and by default that is all
// of them.
#include "shell/downloads.hpp"

#include <gtk/gtkunixprint.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/internal.hpp"
#include "shell/gtk/page_keys.hpp"

namespace vorblin::shell::gtk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* shell_key = "vorblin-shell";
constexpr const char* handled_key = "vorblin-download-handled";
constexpr const char* gestures_key = "vorblin-gestures";
constexpr const char* save_open_key = "vorblin-save-dialog-open";
constexpr const char* print_open_key = "vorblin-print-dialog-open";
constexpr const char* notice_timer_key = "vorblin-notice-timer";
constexpr guint notice_seconds = 12;

std::string_view text_or_empty(const char* text)
{
    return text ? std::string_view(text) : std::string_view();
}

// What one view's pages did lately that the gates look at. Each gesture opens one dialog.
struct ViewGestures {
    std::optional<Clock::time_point> navigation;  // a navigation on the user's gesture
    std::optional<Clock::time_point> input;       // a click or an activating key in the view
    bool printed = false;                         // a page of this view had its print dialog
};

ViewGestures& gestures_of(WebKitWebView* view)
{
    auto* gestures = static_cast<ViewGestures*>(g_object_get_data(G_OBJECT(view), gestures_key));
    if (!gestures) {
        gestures = std::make_unique<ViewGestures>().release();
        g_object_set_data_full(G_OBJECT(view), gestures_key, gestures,
            [](gpointer data) { std::unique_ptr<ViewGestures>(static_cast<ViewGestures*>(data)); });
    }
    return *gestures;
}

std::optional<std::chrono::milliseconds> since(const std::optional<Clock::time_point>& moment)
{
    if (!moment)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *moment);
}

bool flag(GtkWindow* window, const char* key)
{
    return g_object_get_data(G_OBJECT(window), key) != nullptr;
}

void set_flag(GtkWindow* window, const char* key, bool on)
{
    g_object_set_data(G_OBJECT(window), key, on ? GINT_TO_POINTER(1) : nullptr);
}

// The window a dialog belongs to, as long as it exists. A strong reference would keep the
// window alive past its destruction, and with it the dialog that goes with it.
class WeakWindow {
public:
    explicit WeakWindow(GtkWindow* window) : window_(window)
    {
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
    WeakWindow(const WeakWindow&) = delete;
    WeakWindow& operator=(const WeakWindow&) = delete;
    ~WeakWindow()
    {
        if (window_)
            g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
    GtkWindow* get() const { return window_; }

private:
    GtkWindow* window_;
};

// Makes `dialog` modal to `parent` alone.
// A modal window blocks every window of its group, and windows share the application's default
// group: one of its own keeps a dialog from holding up the other windows.
void group_of_its_own(GtkWindow* window)
{
    if (!gtk_window_has_group(window)) {
        auto group = GRef<GtkWindowGroup>::adopt(gtk_window_group_new());
        gtk_window_group_add_window(group.get(), window);
    }
}

void modal_to(GtkWindow* parent, GtkWindow* dialog)
{
    group_of_its_own(parent);
    gtk_window_set_transient_for(dialog, parent);
    gtk_window_group_add_window(gtk_window_get_group(parent), dialog);
    gtk_window_set_modal(dialog, TRUE);
    gtk_window_set_destroy_with_parent(dialog, TRUE);
}

// The bar's pending hide, removed when the bar goes first.
struct NoticeTimer {
    guint id = 0;
    NoticeTimer() = default;
    NoticeTimer(const NoticeTimer&) = delete;
    NoticeTimer& operator=(const NoticeTimer&) = delete;
    ~NoticeTimer() { restart(0); }
    void restart(guint next)
    {
        if (id != 0)
            g_source_remove(id);
        id = next;
    }
};

gboolean hide_notice_cb(gpointer bar)
{
    gtk_info_bar_set_revealed(GTK_INFO_BAR(bar), FALSE);
    static_cast<NoticeTimer*>(g_object_get_data(G_OBJECT(bar), notice_timer_key))->id = 0;
    return G_SOURCE_REMOVE;
}

// Shows `text` in a line at the bottom of the window for a while; the user may close it.
void show_notice(GtkWindow* window, std::string_view text)
{
    if (text.empty() || !window)
        return;
    auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), notice_key));
    if (!bar) {
        auto* box = gtk_window_get_child(window);
        if (!GTK_IS_BOX(box))
            return;
        bar = gtk_info_bar_new();
        gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
        gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
        auto* label = gtk_label_new(nullptr);
        gtk_label_set_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_info_bar_add_child(GTK_INFO_BAR(bar), label);
        g_object_set_data(G_OBJECT(bar), "vorblin-notice-label", label);
        g_signal_connect(bar, "response",
            G_CALLBACK(+[](GtkInfoBar* bar, int, gpointer) { gtk_info_bar_set_revealed(bar, FALSE); }),
            nullptr);
        g_object_set_data_full(G_OBJECT(bar), notice_timer_key, std::make_unique<NoticeTimer>().release(),
            [](gpointer data) { std::unique_ptr<NoticeTimer>(static_cast<NoticeTimer*>(data)); });
        gtk_box_append(GTK_BOX(box), bar);
        g_object_set_data(G_OBJECT(window), notice_key, bar);
        g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget* bar, gpointer window) {
            if (g_object_get_data(G_OBJECT(window), notice_key) == bar)
                g_object_set_data(G_OBJECT(window), notice_key, nullptr);
        }),
            window);
    }
    auto* label = GTK_LABEL(g_object_get_data(G_OBJECT(bar), "vorblin-notice-label"));
    gtk_label_set_text(label, std::string(text).c_str());
    gtk_info_bar_set_revealed(GTK_INFO_BAR(bar), TRUE);
    static_cast<NoticeTimer*>(g_object_get_data(G_OBJECT(bar), notice_timer_key))
        ->restart(g_timeout_add_seconds(notice_seconds, hide_notice_cb, bar));
}

// ---------------------------------------------------------------------------------------
// Downloads

// One download waiting for the user's choice; it owns the download until the dialog goes.
struct PendingDownload {
    GRef<WebKitDownload> download;
    std::unique_ptr<WeakWindow> parent;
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

bool taken_in(const std::filesystem::path& folder, const std::string& name)
{
    std::error_code error;
    const auto status = std::filesystem::symlink_status(folder / name, error);
    // A name the folder cannot tell about is treated as taken: it is never proposed.
    return status.type() != std::filesystem::file_type::not_found;
}

// A download the user chose to save that fails says so in its window, unless it was cancelled.
void download_failed_cb(WebKitDownload* download, GError* error, gpointer)
{
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
        return;
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* shell = view ? static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view), shell_key)) : nullptr;
    auto* entry = shell ? shell->find_by_view(view) : nullptr;
    const char* destination = webkit_download_get_destination(download);
    GCharPtr name(g_path_get_basename(destination ? destination : "Download"));
    if (entry)
        show_notice(entry->window, download_failed_text(name.get()));
}

void save_dialog_response_cb(GtkDialog* dialog, int response, gpointer)
{
    auto* pending = static_cast<PendingDownload*>(g_object_get_data(G_OBJECT(dialog), download_key));
    if (pending && response == GTK_RESPONSE_ACCEPT) {
        auto file = GRef<GFile>::adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
        GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
        if (path) {
            // The dialog asked before it let an existing file be chosen, with "no" as its
            // default: replacing it is the user's answer. Any other file that appears there
            // meanwhile is left alone.
            webkit_download_set_allow_overwrite(
                pending->download.get(), g_file_test(path.get(), G_FILE_TEST_EXISTS));
            g_signal_connect(pending->download.get(), "failed", G_CALLBACK(download_failed_cb), nullptr);
            webkit_download_set_destination(pending->download.get(), path.get());
            pending->destination_set = true;
        }
    }
    gtk_window_destroy(GTK_WINDOW(dialog));
}

// The file chooser's own question before it replaces a file has "replace" as its default: a
// second Enter would replace the file. Once it is shown, "cancel" becomes the default and
// takes the focus, so replacing takes a deliberate click.
void question_mapped_cb(GtkWidget* question, gpointer)
{
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(question));
    if (!parent || !g_object_get_data(G_OBJECT(parent), download_key))
        return;
    gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
    if (auto* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL))
        gtk_widget_grab_focus(cancel);
}

void toplevels_changed_cb(GListModel* toplevels, guint position, guint, guint added, gpointer)
{
    for (guint i = position; i < position + added; ++i) {
        auto window = GRef<GObject>::adopt(static_cast<GObject*>(g_list_model_get_item(toplevels, i)));
        if (GTK_IS_MESSAGE_DIALOG(window.get())
            && !g_object_get_data(window.get(), "vorblin-question-watched")) {
            g_object_set_data(window.get(), "vorblin-question-watched", GINT_TO_POINTER(1));
            g_signal_connect(window.get(), "map", G_CALLBACK(question_mapped_cb), nullptr);
        }
    }
}

// Asks where to save the download under `name`; false when no dialog could be shown.
bool ask_for_destination(
    GtkShell& shell, WindowEntry& entry, WebKitDownload* download, const std::string& name)
{
    auto* dialog
        = gtk_file_chooser_dialog_new("Download speichern", entry.window, GTK_FILE_CHOOSER_ACTION_SAVE,
            "_Abbrechen", GTK_RESPONSE_CANCEL, "_Speichern", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog)
        return false;
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    modal_to(entry.window, GTK_WINDOW(dialog));
    // The proposed name is free, so Enter saves a new file and replaces nothing.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    auto folder = GRef<GFile>::adopt(g_file_new_for_path(download_folder(shell).c_str()));
    // A folder that does not exist leaves the dialog where it opens by itself.
    (void)gtk_file_chooser_set_current_folder(chooser, folder.get(), nullptr);
    gtk_file_chooser_set_current_name(chooser, name.c_str());

    auto pending = std::make_unique<PendingDownload>();
    pending->download = GRef<WebKitDownload>::retain(download);
    pending->parent = std::make_unique<WeakWindow>(entry.window);
    set_flag(entry.window, save_open_key, true);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer) {
        auto* pending = static_cast<PendingDownload*>(g_object_get_data(G_OBJECT(dialog), download_key));
        if (pending && pending->parent && pending->parent->get())
            set_flag(pending->parent->get(), save_open_key, false);
    }),
        nullptr);
    g_object_set_data_full(G_OBJECT(dialog), download_key, pending.release(),
        [](gpointer data) { std::unique_ptr<PendingDownload>(static_cast<PendingDownload*>(data)); });
    g_signal_connect(dialog, "response", G_CALLBACK(save_dialog_response_cb), nullptr);
    g_signal_connect_object(gtk_window_get_toplevels(), "items-changed", G_CALLBACK(toplevels_changed_cb),
        dialog, static_cast<GConnectFlags>(0));
    gtk_window_present(GTK_WINDOW(dialog));
    return true;
}

gboolean decide_destination_cb(WebKitDownload* download, const char* suggested, gpointer)
{
    // The shell is found through the view: a download whose view is gone, or that never had
    // one, has no window to ask in.
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* shell = view ? static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view), shell_key)) : nullptr;
    auto* entry = shell ? shell->find_by_view(view) : nullptr;
    // Handled either way: WebKit's own default would save without asking.
    if (!entry || !entry->window || !gtk_widget_get_visible(GTK_WIDGET(entry->window))) {
        if (shell)
            shell->notice(Notice::RefusedDownload);
        webkit_download_cancel(download);
        return TRUE;
    }
    auto& gestures = gestures_of(view);
    const char* source = webkit_uri_request_get_uri(webkit_download_get_request(download));
    DialogVerdict verdict = download_decision({
        .role = role_of(entry),
        .source = text_or_empty(source),
        .since_gesture = since(gestures.navigation),
        .dialog_open = flag(entry->window, save_open_key),
    });
    std::optional<std::string> name;
    if (verdict == DialogVerdict::Ask) {
        const auto folder = download_folder(*shell);
        name = free_file_name(safe_file_name(text_or_empty(suggested)),
            [&](const std::string& candidate) { return taken_in(folder, candidate); });
        if (!name)
            verdict = DialogVerdict::NoFreeName;
    }
    if (verdict == DialogVerdict::Ask && ask_for_destination(*shell, *entry, download, *name)) {
        gestures.navigation.reset();
        return TRUE;
    }
    shell->notice(Notice::RefusedDownload);
    show_notice(entry->window, download_refusal_text(verdict));
    webkit_download_cancel(download);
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

// Connected after the page rules' own handler, so it sees only navigations they let through.
gboolean note_gesture_cb(
    WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
        || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (action && webkit_navigation_action_is_user_gesture(action))
            gestures_of(view).navigation = Clock::now();
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------
// Printing

struct PendingPrint {
    GRef<WebKitWebView> view;
    std::unique_ptr<WeakWindow> parent;
};

void print_dialog_response_cb(GtkDialog* dialog, int response, gpointer)
{
    auto* pending = static_cast<PendingPrint*>(g_object_get_data(G_OBJECT(dialog), print_key));
    auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog);
    if (pending && response == GTK_RESPONSE_OK && printer) {
        auto settings = GRef<GtkPrintSettings>::adopt(gtk_print_unix_dialog_get_settings(unix_dialog));
        gtk_print_settings_set_printer(settings.get(), gtk_printer_get_name(printer));
        // A fresh operation: the page's own waited for an answer and has long had it.
        auto operation = GRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(pending->view.get()));
        webkit_print_operation_set_print_settings(operation.get(), settings.get());
        webkit_print_operation_set_page_setup(
            operation.get(), gtk_print_unix_dialog_get_page_setup(unix_dialog));
        webkit_print_operation_print(operation.get());
    }
    gtk_window_destroy(GTK_WINDOW(dialog));
}

bool open_print_dialog(GtkShell& shell, WebKitWebView* view, bool by_user)
{
    auto* entry = shell.find_by_view(view);
    if (!entry || !entry->window || !gtk_widget_get_visible(GTK_WIDGET(entry->window)))
        return false;
    auto& gestures = gestures_of(view);
    const DialogVerdict verdict = print_decision({
        .by_user = by_user,
        .since_gesture = since(gestures.input),
        .dialog_open = flag(entry->window, print_open_key),
        .printed_before = gestures.printed,
    });
    if (verdict != DialogVerdict::Ask) {
        shell.notice(Notice::RefusedPrint);
        show_notice(entry->window, print_refusal_text(verdict));
        return false;
    }
    gestures.input.reset();
    gestures.printed = true;
    auto* dialog = gtk_print_unix_dialog_new("Drucken", entry->window);
    modal_to(entry->window, GTK_WINDOW(dialog));
    gtk_print_unix_dialog_set_embed_page_setup(GTK_PRINT_UNIX_DIALOG(dialog), TRUE);
    auto pending = std::make_unique<PendingPrint>();
    pending->view = GRef<WebKitWebView>::retain(view);
    pending->parent = std::make_unique<WeakWindow>(entry->window);
    set_flag(entry->window, print_open_key, true);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer) {
        auto* pending = static_cast<PendingPrint*>(g_object_get_data(G_OBJECT(dialog), print_key));
        if (pending && pending->parent && pending->parent->get())
            set_flag(pending->parent->get(), print_open_key, false);
    }),
        nullptr);
    g_object_set_data_full(G_OBJECT(dialog), print_key, pending.release(),
        [](gpointer data) { std::unique_ptr<PendingPrint>(static_cast<PendingPrint*>(data)); });
    g_signal_connect(dialog, "response", G_CALLBACK(print_dialog_response_cb), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
    return true;
}

gboolean print_requested_cb(WebKitWebView* view, WebKitPrintOperation*, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    // The user's own print of the launcher's workspace frame (page_keys.cpp): only the engine's
    // dialog prints the document of a frame rather than the view's page. It is modal to its
    // parent's group, which is made the main window alone first.
    if (user_asked_to_print(view)) {
        if (auto* entry = shell.find_by_view(view); entry && entry->window) {
            group_of_its_own(entry->window);
            return FALSE;
        }
    }
    // Otherwise handled here: the engine's own dialog would be modal to the whole application.
    (void)open_print_dialog(shell, view, false);
    return TRUE;
}

// Watches the view's input without taking any of it: a click, or a key that presses a page's
// button. Typing into a field is no request to print.
gboolean view_input_cb(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer)
{
    bool gesture = false;
    switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
        gesture = true;
        break;
    case GDK_KEY_PRESS: {
        const guint key = gdk_key_event_get_keyval(event);
        gesture = key == GDK_KEY_Return || key == GDK_KEY_KP_Enter || key == GDK_KEY_ISO_Enter
            || key == GDK_KEY_space || key == GDK_KEY_KP_Space;
        break;
    }
    default:
        break;
    }
    if (gesture) {
        auto* view = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
        gestures_of(WEBKIT_WEB_VIEW(view)).input = Clock::now();
    }
    return FALSE;
}

}  // namespace

void guard_dialogs(GtkShell& shell, WebKitWebView* view)
{
    // Disconnected when the view goes, so that a session that outlives the shell calls nobody.
    g_object_set_data(G_OBJECT(view), shell_key, &shell);
    g_signal_connect_object(webkit_web_view_get_network_session(view), "download-started",
        G_CALLBACK(download_started_cb), view, static_cast<GConnectFlags>(0));
    g_signal_connect(view, "decide-policy", G_CALLBACK(note_gesture_cb), nullptr);
    g_signal_connect(view, "print", G_CALLBACK(print_requested_cb), &shell);

    auto* input = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(input, GTK_PHASE_CAPTURE);
    g_signal_connect(input, "event", G_CALLBACK(view_input_cb), nullptr);
    gtk_widget_add_controller(GTK_WIDGET(view), input);
}

bool print_view(GtkShell& shell, WebKitWebView* view, bool by_user)
{
    return open_print_dialog(shell, view, by_user);
}

bool print_view(WebKitWebView* view, bool by_user)
{
    auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view), shell_key));
    return shell && open_print_dialog(*shell, view, by_user);
}

std::string window_notice(GtkWindow* window)
{
    auto* bar = window ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), notice_key)) : nullptr;
    if (!bar || !gtk_info_bar_get_revealed(GTK_INFO_BAR(bar)))
        return {};
    auto* label = GTK_LABEL(g_object_get_data(G_OBJECT(bar), "vorblin-notice-label"));
    return gtk_label_get_text(label);
}

}  // namespace vorblin::shell::gtk
