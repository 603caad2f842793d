// The GTK application behind shell::build, shared by the implementation files of this folder
// and by testing.cpp. Nothing outside src/shell/gtk includes it.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/integration.hpp"
#include "shell/lifecycle.hpp"
#include "shell/main_gate.hpp"
#include "shell/menu.hpp"
#include "shell/page_guard.hpp"
#include "shell/quit_watchdog.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/worker_pool.hpp"

namespace vorblin::shell::gtk {

// Queues `task` on the default main context, whatever thread calls it.
void post_to_main_context(std::function<void()> task);

struct WindowEntry {
    WindowSpec blueprint;
    GtkWindow* window = nullptr;    // owned by GTK as a toplevel until it is destroyed
    WebKitWebView* view = nullptr;  // owned by the window
};

// What the shell turned away, for whoever watches it.
enum class Notice {
    RefusedCall,        // a bridge call from anywhere but the launcher page
    IgnoredNavigation,  // a navigation the page rules refused
    ErrorPageRefused,   // an error page kept out of the launcher window
    LauncherReload,     // a commit in the launcher window's main frame undone
    RefusedDownload,    // a download cancelled without asking
    ErrorPageShown,     // the shell's own page for a failed load (error_pages.cpp)
    RefusedPrint,       // a print dialog a page may not open
    StoppedFramePost,   // a launcher frame's form post to another site, stopped (links.cpp)
};

// Watches the application (the test access does; the program runs without one). Called on the
// main thread.
class Observer {
public:
    virtual ~Observer() = default;
    // A new view, before anything loads in it.
    virtual void view_created(WebKitWebView* view) = 0;
    // At the moment the shell turns something away.
    virtual void noticed(Notice notice) = 0;
};

// Where the application keeps what it needs outside itself, and who watches it.
struct BuildOptions {
    // Replaces the running executable's path, so that the backend is looked for elsewhere.
    std::optional<std::filesystem::path> executable_path;
    // Directory of the single-instance guard.
    std::optional<std::filesystem::path> instance_dir;
    // Where WebKit keeps its website data and cache; unset keeps the shell's own places.
    std::optional<std::filesystem::path> web_data_dir;
    // Where the save dialog of a download opens; unset keeps the user's download folder.
    std::optional<std::filesystem::path> download_dir;
    std::shared_ptr<Observer> observer;
};

class GtkShell;

class ShellWindows final : public Windows {
public:
    explicit ShellWindows(GtkShell& shell) : shell_(shell) { }
    bool exists(std::string_view label) override;
    bool show(std::string_view label) override;
    bool focus(std::string_view label) override;
    bool close(std::string_view label) override;
    bool navigate(std::string_view label, std::string_view url) override;
    bool create(const WindowSpec& blueprint) override;
    bool set_activation_token(std::string_view label, std::string_view token) override;

private:
    // Runs `act` on the window labelled `label` on the main loop; false when there is none.
    template <class Act> bool on_window(std::string_view label, Act act);

    GtkShell& shell_;
};

class GtkShell final : public Application, public App {
public:
    GtkShell(const Config& config, Hooks hooks, BuildOptions options, InstanceGuard guard);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Application
    int run() override;
    App& app() override { return *this; }

    // App
    StateRegistry& state() override { return state_; }
    Windows& windows() override { return windows_; }
    std::expected<std::filesystem::path, std::string> executable_path() override;
    void spawn_blocking(std::function<void()> job) override;
    void quit() override;

    // Main thread only, from here on.
    bool create_window(const WindowSpec& blueprint);
    WindowEntry* find(std::string_view label);
    WindowEntry* find_by_view(WebKitWebView* view);
    WindowEntry* find_by_window(GtkWindow* window);
    void forget_window(GtkWindow* window);
    // Loads `url` into the window's view, in a view of the right network session.
    void load(WindowEntry& entry, std::string_view url);
    // Delivers ExitRequested once and ends the loop.
    void request_exit();

    const Config& config() const { return config_; }
    const Hooks& hooks() const { return hooks_; }
    const BuildOptions& options() const { return options_; }
    MainGate& gate() { return *gate_; }
    std::shared_ptr<MainGate> gate_handle() { return gate_; }
    // Tells the observer, if any.
    void notice(Notice what) const
    {
        if (options_.observer)
            options_.observer->noticed(what);
    }
    GtkApplication* application() const { return application_.get(); }
    GMenuModel* menubar() const { return menubar_.get(); }
    const NetworkSessions& sessions() const { return sessions_; }

private:
    void on_startup();
    void on_activate();
    void install_menu();
    void install_actions();
    WebKitWebView* new_web_view(const WindowSpec& blueprint);
    GtkWindow* active_window() const;
    WebKitWebView* active_view();
    void edit(const char* command);
    void run_action(MenuAction action);

    static void startup_cb(GApplication*, gpointer self);
    static void activate_cb(GApplication*, gpointer self);
    static void window_removed_cb(GtkApplication* application, GtkWindow*, gpointer data);
    static void window_destroy_cb(GtkWidget* window, gpointer self);
    static gboolean exit_signal_cb(gint, GIOCondition, gpointer self);
    static gboolean second_launch_cb(gint, GIOCondition, gpointer data);

    Config config_;
    Hooks hooks_;
    Lifecycle lifecycle_ { hooks_, *this };
    BuildOptions options_;
    InstanceGuard guard_;
    StateRegistry state_;
    ShellWindows windows_ { *this };
    std::shared_ptr<MainGate> gate_ = std::make_shared<MainGate>(post_to_main_context);

    GRef<GtkApplication> application_;
    // The menu bar shown at the top of every window.
    GRef<GMenuModel> menubar_;
    GRef<WebKitWebContext> context_;
    NetworkSessions sessions_ { config_.identity.identifier, options_.web_data_dir };
    // The launcher's web process, started early (head_start.hpp); taken by the launcher's view.
    GRef<WebKitWebView> launcher_process_;
    std::map<std::string, WindowEntry, std::less<>> windows_by_label_;
    std::vector<SourceId> sources_;
    bool ran_ = false;
    // While run() runs: ends the process when a quit signal is never taken (quit_watchdog.hpp).
    std::unique_ptr<QuitWatchdog> watchdog_;

    // Last, so that it is destroyed first: jobs still running may use everything above.
    std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>();
    static constexpr std::chrono::milliseconds exit_drain_limit { 3000 };
};

// shell::build, with the options the test access may set (build.cpp).
std::expected<Built, std::string> build_with(const Config& config, Hooks hooks, BuildOptions options);
// The rest of build_with for a process that holds the instance guard.
std::expected<Built, std::string> build_primary(
    const Config& config, Hooks hooks, BuildOptions options, InstanceGuard guard);

// The role of a window's view from the window table (page_guard.cpp); never what its page says.
ViewRole role_of(const WindowEntry* entry);

// The two URI schemes: embedded assets and the command bridge (schemes.cpp).
void register_protocols(GtkShell& shell, WebKitWebContext* context);

// Of a later launch's two tokens, the one this display speaks (activation.cpp).
std::string activation_token_for_display(const Launch& launch);
// Makes the window's next show and present use `token`; main thread only.
void apply_activation_token(GtkWindow* window, std::string_view token);

// The page rules for a new view (page_guard.cpp): its navigation decisions, its downloads only
// through the user's choice and, in the launcher window, its handlers of failed and committed
// loads.
void guard_view(GtkShell& shell, WebKitWebView* view, const WindowSpec& blueprint);
// The shell's own page for failed loads (error_pages.cpp): in the main frame of every view but
// the launcher's, with its certificate decisions, and in the launcher page's workspace frame.
void guard_failed_loads(GtkShell& shell, WebKitWebView* view, const WindowSpec& blueprint);
// The menu's withdrawal of the trust in the certificate of `window`'s server (error_pages.cpp).
void withdraw_certificate_trust(GtkShell& shell, GtkWindow* window);
// The key under which a download's save dialog keeps the download; tests find the dialog by it.
inline constexpr const char* download_key = "vorblin-download";

// Downloads and prints of a new view behind the gates of shell/downloads.hpp (downloads.cpp).
void guard_dialogs(GtkShell& shell, WebKitWebView* view);
// Opens the print dialog for the view's page if the gate lets it; `by_user` for the user's own
// command (the shortcut, the menu), which always may.
bool print_view(GtkShell& shell, WebKitWebView* view, bool by_user);
// The same for a view the dialogs guard, from wherever the shell is not at hand.
bool print_view(WebKitWebView* view, bool by_user);
// The line in which the window says what it turned away, "" while it shows none.
std::string window_notice(GtkWindow* window);
// Under these keys a print dialog keeps its request and a window its notice line.
inline constexpr const char* print_key = "vorblin-print";
inline constexpr const char* notice_key = "vorblin-notice";

}  // namespace vorblin::shell::gtk
