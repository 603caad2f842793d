// Page keys and the find bar. The launcher's workspace frame is a document of another origin
// inside the launcher page, which the toolkit's view cannot address by itself: a script in a
// world of its own, injected into every frame, takes the request there. It listens only to
// messages from the launcher page (the one document of the shell's own origin) to a frame
// directly below it, and does what a browser's key would; the page's own scripts never see that
// world.
#include <glib.h>

#include <memory>
#include <string>

#include "shell/gtk/internal.hpp"
#include "shell/gtk/page_keys.hpp"
#include "shell/page_keys.hpp"

namespace vorblin::shell::gtk {

namespace {

constexpr const char* keys_world = "vorblin-keys";
constexpr const char* user_print_key = "vorblin-user-print";
constexpr const char* find_bar_key = "vorblin-find-bar";
constexpr gint64 user_print_window = gint64 { 5 } * G_USEC_PER_SEC;

constexpr const char* frame_script = R"js((() => {
  if (window.top === window || window.parent !== window.top) return;
  window.addEventListener('message', event => {
    if (event.source !== window.parent || event.origin !== 'vorblin://localhost') return;
    const key = event.data && event.data['vorblin-page-key'];
    if (key === 'print') window.print();
    else if (key === 'back') history.back();
    else if (key === 'forward') history.forward();
    else if (key === 'reload') location.reload();
  });
})();)js";

std::string_view frame_key(MenuAction action)
{
    switch (action) {
    case MenuAction::Print:
        return "print";
    case MenuAction::Back:
        return "back";
    case MenuAction::Forward:
        return "forward";
    case MenuAction::Reload:
        return "reload";
    default:
        return {};
    }
}

// Whether the launcher page shows its frame with a page in it, asked in the keys' own world.
constexpr const char* workspace_probe = "(() => { const w = document.getElementById('workspace');"
                                        " return !!(w && !w.hidden && w.getAttribute('src')); })()";

void evaluate_in_keys_world(
    WebKitWebView* view, const std::string& script, GAsyncReadyCallback done, gpointer data)
{
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, keys_world, "vorblin-keys", nullptr, done, data);
}

void send_to_workspace(WebKitWebView* view, MenuAction action)
{
    const std::string script = "document.getElementById('workspace').contentWindow.postMessage("
                               "{'vorblin-page-key': '"
        + std::string(frame_key(action)) + "'}, '*');";
    evaluate_in_keys_world(view, script, nullptr, nullptr);
}

// ---- the find bar --------------------------------------------------------------------------

struct FindBar {
    GtkShell* shell;
    GtkWindow* window;
    GtkWidget* bar;
    GtkWidget* entry;
    GtkWidget* status;
    WebKitFindController* connected = nullptr;
};

FindBar* find_bar_of(GtkWindow* window)
{
    return window ? static_cast<FindBar*>(g_object_get_data(G_OBJECT(window), find_bar_key)) : nullptr;
}

WebKitWebView* view_of(FindBar& find)
{
    auto* entry = find.shell->find_by_window(find.window);
    return entry ? entry->view : nullptr;
}

constexpr guint32 find_options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

// More matches than this are not counted.
constexpr guint most_matches = 1000;

void show_count(FindBar& find, guint count)
{
    gtk_label_set_text(GTK_LABEL(find.status), find_status(count, most_matches).c_str());
}

// The view's find controller, with the bar's handlers on it. A server window that changes its
// network session gets a new view, and with it a new controller.
WebKitFindController* controller(FindBar& find)
{
    auto* view = view_of(find);
    if (!view)
        return nullptr;
    auto* controller = webkit_web_view_get_find_controller(view);
    if (controller != find.connected) {
        find.connected = controller;
        // Tied to the bar: once the bar is gone, no handler calls into it. The status is the
        // page's count of matches: "found-text" counts only what a step found (one), and a text
        // not found gets both a failure and a count of none, in either order, often in one go.
        g_signal_connect_object(controller, "counted-matches",
            G_CALLBACK(+[](WebKitFindController*, guint count, gpointer bar) {
                if (auto* find = static_cast<FindBar*>(g_object_get_data(G_OBJECT(bar), find_bar_key)))
                    show_count(*find, count);
            }),
            find.bar, G_CONNECT_DEFAULT);
        g_signal_connect_object(controller, "failed-to-find-text",
            G_CALLBACK(+[](WebKitFindController*, gpointer bar) {
                if (auto* find = static_cast<FindBar*>(g_object_get_data(G_OBJECT(bar), find_bar_key)))
                    show_count(*find, 0);
            }),
            find.bar, G_CONNECT_DEFAULT);
    }
    return controller;
}

void search(FindBar& find)
{
    auto* fc = controller(find);
    if (!fc)
        return;
    const char* text = gtk_editable_get_text(GTK_EDITABLE(find.entry));
    if (!text || !*text) {
        webkit_find_controller_search_finish(fc);
        gtk_label_set_text(GTK_LABEL(find.status), "");
        return;
    }
    webkit_find_controller_search(fc, text, find_options, most_matches);
    webkit_find_controller_count_matches(fc, text, find_options, most_matches);
}

void step(FindBar& find, bool forward)
{
    auto* fc = controller(find);
    if (!fc)
        return;
    const char* text = gtk_editable_get_text(GTK_EDITABLE(find.entry));
    if (!text || !*text)
        return;
    // A search that another text started (or none yet) is started again first.
    const char* current = webkit_find_controller_get_search_text(fc);
    if (!current || std::string_view(current) != text) {
        search(find);
        if (forward)
            return;
    }
    if (forward)
        webkit_find_controller_search_next(fc);
    else
        webkit_find_controller_search_previous(fc);
}

void open_find(FindBar& find)
{
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(find.bar), TRUE);
    gtk_widget_grab_focus(find.entry);
    gtk_editable_select_region(GTK_EDITABLE(find.entry), 0, -1);
    search(find);
}

void close_find(FindBar& find)
{
    if (auto* fc = controller(find))
        webkit_find_controller_search_finish(fc);
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(find.bar), FALSE);
    if (auto* view = view_of(find))
        gtk_widget_grab_focus(GTK_WIDGET(view));
}

FindBar* find_of_widget(gpointer bar)
{
    return static_cast<FindBar*>(g_object_get_data(G_OBJECT(bar), find_bar_key));
}

GtkWidget* make_find_bar(GtkShell& shell, GtkWindow* window)
{
    auto* bar = gtk_search_bar_new();
    auto* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    auto* entry = gtk_search_entry_new();
    g_object_set(entry, "placeholder-text", "Auf der Seite suchen", nullptr);
    gtk_accessible_update_property(
        GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL, "Auf der Seite suchen", -1);
    gtk_widget_set_size_request(entry, 280, -1);
    auto* previous = gtk_button_new_from_icon_name("go-up-symbolic");
    gtk_widget_set_tooltip_text(previous, "Vorheriger Treffer (Umschalt+Eingabe)");
    gtk_accessible_update_property(
        GTK_ACCESSIBLE(previous), GTK_ACCESSIBLE_PROPERTY_LABEL, "Vorheriger Treffer", -1);
    auto* next = gtk_button_new_from_icon_name("go-down-symbolic");
    gtk_widget_set_tooltip_text(next, "Nächster Treffer (Eingabe)");
    gtk_accessible_update_property(
        GTK_ACCESSIBLE(next), GTK_ACCESSIBLE_PROPERTY_LABEL, "Nächster Treffer", -1);
    auto* status = gtk_label_new("");
    auto* close = gtk_button_new_with_label("Schließen");
    gtk_box_append(GTK_BOX(row), entry);
    gtk_box_append(GTK_BOX(row), previous);
    gtk_box_append(GTK_BOX(row), next);
    gtk_box_append(GTK_BOX(row), status);
    gtk_box_append(GTK_BOX(row), close);
    gtk_search_bar_set_child(GTK_SEARCH_BAR(bar), row);
    gtk_search_bar_connect_entry(GTK_SEARCH_BAR(bar), GTK_EDITABLE(entry));
    gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(bar), FALSE);
    // What the user types at once after Ctrl+F must land in the entry, which takes no keys while
    // it slides in. (Without a transition the hidden bar would keep its height.)
    if (auto* revealer = gtk_widget_get_first_child(bar); GTK_IS_REVEALER(revealer))
        gtk_revealer_set_transition_duration(GTK_REVEALER(revealer), 0);

    auto find = std::make_unique<FindBar>(FindBar { &shell, window, bar, entry, status });
    g_object_set_data(G_OBJECT(window), find_bar_key, find.get());
    g_object_set_data_full(G_OBJECT(bar), find_bar_key, find.release(),
        [](gpointer data) { std::unique_ptr<FindBar>(static_cast<FindBar*>(data)); });
    // The window outlives its bar only while it is being destroyed, when nobody asks any more.
    g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget* bar, gpointer) {
        if (auto* find = find_of_widget(bar))
            g_object_set_data(G_OBJECT(find->window), find_bar_key, nullptr);
    }),
        nullptr);

    g_signal_connect_object(entry, "search-changed",
        G_CALLBACK(+[](GtkSearchEntry*, gpointer bar) { search(*find_of_widget(bar)); }), bar,
        G_CONNECT_DEFAULT);
    g_signal_connect_object(entry, "activate",
        G_CALLBACK(+[](GtkSearchEntry*, gpointer bar) { step(*find_of_widget(bar), true); }), bar,
        G_CONNECT_DEFAULT);
    g_signal_connect_object(entry, "next-match",
        G_CALLBACK(+[](GtkSearchEntry*, gpointer bar) { step(*find_of_widget(bar), true); }), bar,
        G_CONNECT_DEFAULT);
    g_signal_connect_object(entry, "previous-match",
        G_CALLBACK(+[](GtkSearchEntry*, gpointer bar) { step(*find_of_widget(bar), false); }), bar,
        G_CONNECT_DEFAULT);
    g_signal_connect_object(entry, "stop-search",
        G_CALLBACK(+[](GtkSearchEntry*, gpointer bar) { close_find(*find_of_widget(bar)); }), bar,
        G_CONNECT_DEFAULT);
    g_signal_connect_object(next, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer bar) { step(*find_of_widget(bar), true); }), bar,
        G_CONNECT_DEFAULT);
    g_signal_connect_object(previous, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer bar) { step(*find_of_widget(bar), false); }), bar,
        G_CONNECT_DEFAULT);
    g_signal_connect_object(close, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer bar) { close_find(*find_of_widget(bar)); }), bar,
        G_CONNECT_DEFAULT);

    // Shift+Return goes back, as in a browser; plain Return is the entry's "activate".
    auto* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect_object(keys, "key-pressed",
        G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType state,
                        gpointer bar) -> gboolean {
            const bool enter = key == GDK_KEY_Return || key == GDK_KEY_KP_Enter || key == GDK_KEY_ISO_Enter;
            if (!enter || !(state & GDK_SHIFT_MASK))
                return FALSE;
            step(*find_of_widget(bar), false);
            return TRUE;
        }),
        bar, G_CONNECT_DEFAULT);
    gtk_widget_add_controller(entry, keys);
    return bar;
}

// ---- print ---------------------------------------------------------------------------------

void run_on(WebKitWebView* view, GtkWindow* window, MenuAction action, PageTarget target)
{
    switch (target) {
    case PageTarget::Nothing:
        return;
    case PageTarget::Workspace:
        if (action == MenuAction::Print)
            print_page(view, true);
        else
            send_to_workspace(view, action);
        return;
    case PageTarget::View:
        break;
    }
    switch (action) {
    case MenuAction::Print:
        return print_page(view, false);
    case MenuAction::Back:
        return webkit_web_view_go_back(view);
    case MenuAction::Forward:
        return webkit_web_view_go_forward(view);
    case MenuAction::Reload:
        return webkit_web_view_reload(view);
    case MenuAction::Find:
    case MenuAction::FindNext:
    case MenuAction::FindPrevious:
        if (auto* find = find_bar_of(window)) {
            const bool open = gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(find->bar));
            const char* text = gtk_editable_get_text(GTK_EDITABLE(find->entry));
            if (action == MenuAction::Find || !open || !text || !*text)
                open_find(*find);
            else
                step(*find, action == MenuAction::FindNext);
        }
        return;
    default:
        return;
    }
}

}  // namespace

void print_page(WebKitWebView* view, bool workspace)
{
    if (!workspace) {
        // The dialogs' gate lets the user's own command through, one dialog per window.
        (void)print_view(view, true);
        return;
    }
    g_object_set_data_full(G_OBJECT(view), user_print_key,
        std::make_unique<gint64>(g_get_monotonic_time()).release(),
        [](gpointer time) { std::unique_ptr<gint64>(static_cast<gint64*>(time)); });
    send_to_workspace(view, MenuAction::Print);
}

bool user_asked_to_print(WebKitWebView* view)
{
    auto* asked = static_cast<gint64*>(g_object_get_data(G_OBJECT(view), user_print_key));
    const bool recent = asked && g_get_monotonic_time() - *asked < user_print_window;
    g_object_set_data(G_OBJECT(view), user_print_key, nullptr);
    return recent;
}

void furnish_window(GtkShell& shell, GtkWindow* window, GtkWidget* box, GtkWidget* menu_bar)
{
    gtk_box_insert_child_after(GTK_BOX(box), make_find_bar(shell, window), menu_bar);
    // Element full screen and the menu's full screen alike: nothing but the page on screen.
    g_signal_connect_object(window, "notify::fullscreened",
        G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer bar) {
            gtk_widget_set_visible(GTK_WIDGET(bar), !gtk_window_is_fullscreen(window));
        }),
        menu_bar, G_CONNECT_DEFAULT);
    if (auto* entry = shell.find_by_window(window)) {
        auto* content = webkit_web_view_get_user_content_manager(entry->view);
        UserScriptPtr script(
            webkit_user_script_new_for_world(frame_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, keys_world, nullptr, nullptr));
        webkit_user_content_manager_add_script(content, script.get());
    }
}

void run_page_action(GtkShell& shell, GtkWindow* window, MenuAction action)
{
    auto* entry = shell.find_by_window(window);
    if (!entry)
        return;
    const auto role = role_of(entry);
    if (page_target(role, action, false) == page_target(role, action, true)) {
        run_on(entry->view, window, action, page_target(role, action, false));
        return;
    }
    // The launcher page says whether its frame shows a page. The answer comes later, from a
    // view that may have lost its window by then (and the evaluation then fails).
    webkit_web_view_evaluate_javascript(
        entry->view, workspace_probe, -1, keys_world, "vorblin-keys", nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* view = WEBKIT_WEB_VIEW(source);
            const auto action = static_cast<MenuAction>(GPOINTER_TO_INT(data));
            auto value
                = GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(view, result, nullptr));
            auto* root = gtk_widget_get_root(GTK_WIDGET(view));
            if (!value || !GTK_IS_WINDOW(root))
                return;
            const bool shown = jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
            run_on(view, GTK_WINDOW(root), action, page_target(ViewRole::Launcher, action, shown));
        },
        GINT_TO_POINTER(static_cast<int>(action)));
}

}  // namespace vorblin::shell::gtk
