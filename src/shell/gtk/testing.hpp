// Test access to the GTK shell, for the GUI test harness only: build with test options, and
// drive and inspect the web views. The application code never includes this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

// The toolkit's own C type names, declared here so that the harness needs no GTK header.
// NOLINTBEGIN(bugprone-reserved-identifier, modernize-use-using)
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;
// NOLINTEND(bugprone-reserved-identifier, modernize-use-using)

namespace vorblin::shell::gtk::testing {

struct Options {
    // Replaces the running executable's path, so that a test can place fixture programs
    // where the application looks for its backend.
    std::optional<std::filesystem::path> executable_path;
    // Directory of the single-instance guard; tests running side by side need their own.
    std::optional<std::filesystem::path> instance_dir;
    // Where WebKit keeps its website data and cache; unset keeps the shell's own places.
    std::optional<std::filesystem::path> web_data_dir;
    // Extra scripts injected at document start into every frame of every view, after the
    // bridge (for example a replacement clock).
    std::vector<std::string> user_scripts;
    // Keeps every resource the views load, so that tests can read what WebKit received.
    bool record_resources = false;
    // Where the save dialog of a download opens; unset keeps the user's download folder.
    std::optional<std::filesystem::path> download_dir;
};

// What the shell noticed and turned away, so that tests can tell "refused" from "never sent".
struct Counters {
    std::atomic<std::size_t> refused_calls { 0 };
    std::atomic<std::size_t> ignored_navigations { 0 };
    // Error pages kept out of the launcher window, and commits there that were undone.
    std::atomic<std::size_t> error_pages_refused { 0 };
    std::atomic<std::size_t> launcher_reloads { 0 };
    // Downloads cancelled without asking (the launcher page's own, or no dialog possible).
    std::atomic<std::size_t> refused_downloads { 0 };
    // The shell's own pages shown for failed loads.
    std::atomic<std::size_t> error_pages_shown { 0 };
    // Print dialogs a page asked for and did not get.
    std::atomic<std::size_t> refused_prints { 0 };
    // Form posts to other sites that the launcher window's frames stopped and the shell logged.
    std::atomic<std::size_t> stopped_frame_posts { 0 };
};

// shell::build with test options. The asset table that config.assets points to must outlive
// the application.
std::expected<Built, std::string> build(const Config& config, Hooks hooks, Options options);

// Everything below runs on the main thread, on an application that this module built.
Counters& counters(App& app);
WebKitWebView* web_view(App& app, std::string_view label);
GtkWindow* window(App& app, std::string_view label);
// Window calls from other threads that currently wait for the main loop.
std::size_t waiting_window_calls(App& app);

// Queues `task` on the main loop, from any thread.
void post(std::function<void()> task);

// Iterates the default main context until `done` holds or `timeout` has passed; returns
// whether `done` held. Wakes at least every 20 ms to look at the deadline.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The web view's current URI ("" without a window) and whether it is still loading.
std::string uri(App& app, std::string_view label);
bool is_loading(App& app, std::string_view label);

// Runs `body` as the body of an async JavaScript function in the window's main frame and
// waits for its (awaited) result, as JSON. A thrown value or a failed evaluation is an error.
JsonResult evaluate(App& app, std::string_view label, std::string_view body,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Writes a PNG snapshot of the window's visible web content to `file`.
std::expected<void, std::string> snapshot(App& app, std::string_view label, const std::filesystem::path& file,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The HTTP status of the main resource the view shows.
std::optional<int> main_resource_status(App& app, std::string_view label);

// One resource as the web view received it (Options::record_resources).
struct Resource {
    int status = 0;
    std::string mime_type;
    std::string data;
};
std::expected<Resource, std::string> resource(App& app, std::string_view label, std::string_view uri,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct Geometry {
    int default_width = 0, default_height = 0;  // gtk_window_get_default_size: view and menu bar
    int min_width = 0, min_height = 0;          // the web view's size request
    int width = 0, height = 0;                  // the web view's current allocation
    int window_width = 0, window_height = 0;    // the window's, with its menu bar
    bool resizable = false;
    bool fullscreen = false;
};
std::optional<Geometry> geometry(App& app, std::string_view label);

// The X11 window id of the window, for driving it with real input (xdotool); 0 when the window
// is missing or not on X11.
unsigned long x11_window(App& app, std::string_view label);

// The type name of the widget that has the window's keyboard focus ("" for none).
std::string focus_widget(App& app, std::string_view label);

// How many GtkDropTargetAsync controllers the window's web view has.
std::size_t drop_targets(App& app, std::string_view label);

// Shows `html` in the window's main frame as WebKit shows its own error pages, for `uri`: a
// load that no policy decision is asked about.
bool load_alternate_html(App& app, std::string_view label, const std::string& html, const std::string& uri);

// The save dialog of a download, as the user sees it: its folder and the file name it proposes.
struct SaveDialog {
    std::filesystem::path folder;
    std::string name;
};
std::optional<SaveDialog> save_dialog();
// Answers the open save dialog as the user would: types `name` into it and saves in the folder
// it shows (the dialog itself asks before it replaces an existing file), or cancels with
// nullopt. False without a dialog.
bool answer_save_dialog(const std::optional<std::string>& name);
// The question the save dialog asks before it replaces a file, and the user's answer to it.
std::optional<std::string> replace_question();
bool answer_replace_question(bool replace);
// The replace question's default answer and the label of the button with the focus, as Enter
// would take them: true for "replace".
std::optional<bool> replace_question_defaults_to_replace();
// How many save dialogs are open, in any window.
std::size_t save_dialogs();
// The window a save or print dialog is modal to, by its label ("" without a dialog).
std::string save_dialog_window(App& app);
std::string print_dialog_window(App& app);
// Whether an open save or print dialog is modal to `other` too (shares its window group).
bool dialog_blocks(App& app, std::string_view other);
// Closes the open print dialog without printing; false without one.
bool cancel_print_dialog();
// Raises the open save dialog and gives it the focus, as a click on it would.
bool present_save_dialog();
// Which of the shell's dialogs has the keyboard focus: "save", "replace", "print" or "".
std::string active_dialog();
// Whether the window has the keyboard focus.
bool is_active(App& app, std::string_view label);
// The user's own print command on the window's page, as the shortcut gives it.
bool print_by_user(App& app, std::string_view label);
// The line in which the window says what it turned away ("" while it shows none).
std::string notice(App& app, std::string_view label);

// A page's JavaScript dialog or its question before leaving, as the user sees it: its title, its
// text, the text in its entry (prompt only), the label of the focused widget's button, and the
// X11 id of its window for real key presses (0 elsewhere).
struct PageDialog {
    std::string title;
    std::string message;
    std::optional<std::string> entry;
    std::string focused_button;
    unsigned long x11_window = 0;
};
std::optional<PageDialog> page_dialog();

// Triggers a menu action of the application by name ("quit", "close-window", "fullscreen").
bool activate_action(App& app, std::string_view action);
// The label of the menu bar's item for the action ("" when the bar has none), as the menus show it now.
std::string menu_label(App& app, std::string_view action);

}  // namespace vorblin::shell::gtk::testing

// Page keys, full screen and appearance (testing_keys.cpp).
namespace vorblin::shell::gtk::testing {

// The window's find bar as the user sees it: open or not, its text and what it says of the matches.
struct FindBar {
    bool open = false;
    std::string text;
    std::string status;
};
std::optional<FindBar> find_bar(App& app, std::string_view label);

// Whether the window shows its menu bar, and whether it is maximised.
bool menu_bar_visible(App& app, std::string_view label);
bool maximized(App& app, std::string_view label);

// Closes the default display, before a test ends the X server it runs on.
void close_display();

// Whether the toolkit prefers a dark theme now (the shell's widgets and pages follow it).
bool toolkit_prefers_dark();

// From now on cancels every print dialog as soon as it shows (also inside the loop that runs the
// dialog), and counts the dialogs.
void cancel_print_dialogs();
std::size_t print_dialogs_cancelled();

}  // namespace vorblin::shell::gtk::testing
