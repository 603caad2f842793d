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
#include "shell/gtk/testing.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/worker_pool.hpp"

namespace vorblin::shell::gtk {

// Hands work to the thread that runs the GTK main loop. While the loop runs, a call from
// another thread is posted to it and waits for its result; on the main thread it runs at
// once. When the loop has ended the gate closes: calls fail at once, and calls still waiting
// are released with failure, so that no thread ever waits on a loop that no longer runs.
class MainGate : public std::enable_shared_from_this<MainGate> {
public:
    MainGate();

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    void open();
    void close();
    bool is_open() const;

    // Runs `task` on the main loop and returns its result; false when the loop is not running.
    bool call(std::function<bool()> task);
    // Queues `task` for the main loop without waiting (also from the main thread itself);
    // returns false, and drops the task, when the loop is not running.
    bool post(std::function<void()> task);

    std::size_t waiting_calls() const;

private:
    struct Pending;

    std::thread::id main_thread_;
    mutable std::mutex mutex_;
    bool open_ = false;
    std::set<std::shared_ptr<Pending>> pending_;
};

// Queues `task` on the default main context, whatever thread calls it.
void post_to_main_context(std::function<void()> task);

struct WindowEntry {
    WindowSpec blueprint;
    GtkWindow* window = nullptr;    // owned by GTK as a toplevel until it is destroyed
    WebKitWebView* view = nullptr;  // owned by the window
    // Only with testing::Options::record_resources: what the view loaded, by URI.
    std::map<std::string, GRef<WebKitWebResource>, std::less<>> resources;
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
    GtkShell(const Config& config, Hooks hooks, testing::Options options, InstanceGuard guard);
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
    const testing::Options& options() const { return options_; }
    MainGate& gate() { return *gate_; }
    std::shared_ptr<MainGate> gate_handle() { return gate_; }
    testing::Counters& counters() { return counters_; }
    GtkApplication* application() const { return application_.get(); }

private:
    void on_startup();
    void on_activate();
    void install_menu();
    void install_actions();
    WebKitWebView* new_web_view(const WindowSpec& blueprint);
    GtkWindow* active_window() const;
    WebKitWebView* active_view();
    void edit(const char* command);
    void deliver(AppEvent event);

    static void startup_cb(GApplication*, gpointer self);
    static void activate_cb(GApplication*, gpointer self);
    static void window_removed_cb(GtkApplication* application, GtkWindow*, gpointer data);
    static void window_destroy_cb(GtkWidget* window, gpointer self);
    static void resource_started_cb(
        WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data);
    static gboolean decide_policy_cb(
        WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
    static gboolean exit_signal_cb(gint, GIOCondition, gpointer self);
    static gboolean second_launch_cb(gint, GIOCondition, gpointer data);

    Config config_;
    Hooks hooks_;
    testing::Options options_;
    InstanceGuard guard_;
    StateRegistry state_;
    ShellWindows windows_ { *this };
    std::shared_ptr<MainGate> gate_ = std::make_shared<MainGate>();
    testing::Counters counters_;

    GRef<GtkApplication> application_;
    // The menu bar shown at the top of every window.
    GRef<GMenuModel> menubar_;
    GRef<WebKitWebContext> context_;
    NetworkSessions sessions_ { config_.identity.identifier, options_.web_data_dir };
    std::map<std::string, WindowEntry, std::less<>> windows_by_label_;
    std::vector<SourceId> sources_;
    bool exit_requested_ = false;
    bool setup_failed_ = false;
    bool ran_ = false;

    // Last, so that it is destroyed first: jobs still running may use everything above.
    std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>();
    static constexpr std::chrono::milliseconds exit_drain_limit { 3000 };
};

// shell::build, with the options the test harness may set.
std::expected<Built, std::string> build_with(const Config& config, Hooks hooks, testing::Options options);
// The rest of build_with for a process that holds the instance guard.
std::expected<Built, std::string> build_primary(
    const Config& config, Hooks hooks, testing::Options options, InstanceGuard guard);

// The two URI schemes: embedded assets and the command bridge.
void register_protocols(GtkShell& shell, WebKitWebContext* context);
// The bridge's page script, installed at document start in every frame of every view.
std::string_view bridge_script();

// Of a later launch's two tokens, the one this display speaks (activation.cpp).
std::string activation_token_for_display(const Launch& launch);
// Makes the window's next show and present use `token`; main thread only.
void apply_activation_token(GtkWindow* window, std::string_view token);

// The page rules (page_guard.cpp): whether a policy decision is to be ignored; for a new view,
// its downloads only through the user's choice and, in the launcher window, its handlers of
// failed and committed loads.
bool refuse_navigation(
    GtkShell& shell, WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
void guard_view(GtkShell& shell, WebKitWebView* view, const WindowSpec& blueprint);

}  // namespace vorblin::shell::gtk
