#include <csignal>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/exit_signals.hpp"
#include "shell/gtk/focus_wrap.hpp"
#include "shell/gtk/head_start.hpp"
#include "shell/gtk/integration.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/rendering.hpp"

namespace vorblin::shell::gtk {

// ---------------------------------------------------------------------------------------
// Main-loop hand-off

void post_to_main_context(std::function<void()> task)
{
    // The closure travels through the C API as a heap object that GLib destroys.
    auto holder = std::make_unique<std::function<void()>>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        holder.release(),
        [](gpointer data) {
            std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
        });
}

struct MainGate::Pending {
    std::function<bool()> task;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool result = false;

    void finish(bool value)
    {
        std::lock_guard lock(mutex);
        if (done)
            return;
        done = true;
        result = value;
        done_cv.notify_all();
    }
};

MainGate::MainGate() : main_thread_(std::this_thread::get_id())
{
}

void MainGate::open()
{
    std::lock_guard lock(mutex_);
    open_ = true;
}

void MainGate::close()
{
    std::set<std::shared_ptr<Pending>> released;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        released.swap(pending_);
    }
    for (const auto& pending : released)
        pending->finish(false);
}

bool MainGate::is_open() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t MainGate::waiting_calls() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool MainGate::call(std::function<bool()> task)
{
    if (on_main_thread())
        return is_open() && task();

    auto pending = std::make_shared<Pending>();
    pending->task = std::move(task);
    {
        std::lock_guard lock(mutex_);
        if (!open_)
            return false;
        pending_.insert(pending);
    }
    post_to_main_context([gate = shared_from_this(), pending] {
        {
            std::lock_guard lock(gate->mutex_);
            // Released by close() already: the caller has its answer.
            if (gate->pending_.erase(pending) == 0)
                return;
        }
        bool result = false;
        try {
            result = pending->task();
        } catch (...) {
            result = false;
        }
        pending->finish(result);
    });
    std::unique_lock lock(pending->mutex);
    pending->done_cv.wait(lock, [&] { return pending->done; });
    return pending->result;
}

bool MainGate::post(std::function<void()> task)
{
    if (!is_open())
        return false;
    post_to_main_context([gate = shared_from_this(), task = std::move(task)] {
        if (gate->is_open())
            task();
    });
    return true;
}

// ---------------------------------------------------------------------------------------
// Windows by label

template <class Act> bool ShellWindows::on_window(std::string_view label, Act act)
{
    return shell_.gate().call([&] {
        auto* entry = shell_.find(label);
        if (entry)
            act(*entry);
        return entry != nullptr;
    });
}

bool ShellWindows::exists(std::string_view label)
{
    return on_window(label, [](WindowEntry&) {});
}

bool ShellWindows::show(std::string_view label)
{
    return on_window(label, [](WindowEntry& entry) {
        gtk_window_unminimize(entry.window);
        gtk_widget_set_visible(GTK_WIDGET(entry.window), TRUE);
    });
}

bool ShellWindows::focus(std::string_view label)
{
    return on_window(label, [](WindowEntry& entry) {
        gtk_window_present(entry.window);
        gtk_widget_grab_focus(GTK_WIDGET(entry.view));
    });
}

bool ShellWindows::close(std::string_view label)
{
    return on_window(label, [](WindowEntry& entry) { gtk_window_close(entry.window); });
}

bool ShellWindows::navigate(std::string_view label, std::string_view url)
{
    return on_window(label, [&](WindowEntry& entry) { shell_.load(entry, url); });
}

bool ShellWindows::create(const WindowSpec& blueprint)
{
    return shell_.gate().call([&] { return shell_.create_window(blueprint); });
}

bool ShellWindows::set_activation_token(std::string_view label, std::string_view token)
{
    return on_window(label, [&](WindowEntry& entry) { apply_activation_token(entry.window, token); });
}

// ---------------------------------------------------------------------------------------
// The application

GtkShell::GtkShell(const Config& config, Hooks hooks, testing::Options options, InstanceGuard guard)
    : config_(config), hooks_(std::move(hooks)), options_(std::move(options)), guard_(std::move(guard))
{
    const auto& id = config_.identity.identifier;
    bool valid_id = g_application_id_is_valid(id.c_str());
    application_ = GRef<GtkApplication>::adopt(
        gtk_application_new(valid_id ? id.c_str() : nullptr, G_APPLICATION_NON_UNIQUE));
    g_signal_connect(application_.get(), "startup", G_CALLBACK(startup_cb), this);
    g_signal_connect(application_.get(), "activate", G_CALLBACK(activate_cb), this);
    g_signal_connect(application_.get(), "window-removed", G_CALLBACK(window_removed_cb), this);

    context_ = GRef<WebKitWebContext>::adopt(webkit_web_context_new());
    register_protocols(*this, context_.get());
    launcher_process_ = start_launcher_process(context_.get(), sessions_, config_.windows);

    if (auto exe = executable_path())
        add_installed_icons(*exe);
    if (!id.empty())
        gtk_window_set_default_icon_name(id.c_str());
}

GtkShell::~GtkShell()
{
    gate_->close();
    // Jobs still running may post answers; they find the gate closed and drop them.
    pool_.reset();
    sources_.clear();
    if (application_)
        g_signal_handlers_disconnect_by_data(application_.get(), this);
    std::vector<GtkWindow*> remaining;
    for (auto& [label, entry] : windows_by_label_)
        remaining.push_back(entry.window);
    for (auto* window : remaining)
        gtk_window_destroy(window);
    windows_by_label_.clear();
}

std::expected<std::filesystem::path, std::string> GtkShell::executable_path()
{
    if (options_.executable_path)
        return *options_.executable_path;
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(std::string("Der Pfad des Programms ist nicht ermittelbar"));
    return path;
}

void GtkShell::spawn_blocking(std::function<void()> job)
{
    pool_->submit(std::move(job));
}

void GtkShell::quit()
{
    if (gate_->on_main_thread()) {
        request_exit();
        return;
    }
    gate_->post([this] { request_exit(); });
}

void GtkShell::deliver(AppEvent event)
{
    if (hooks_.on_event)
        hooks_.on_event(*this, event);
}

void GtkShell::request_exit()
{
    if (!exit_requested_) {
        exit_requested_ = true;
        deliver(AppEvent::ExitRequested);
    }
    g_application_quit(G_APPLICATION(application_.get()));
}

int GtkShell::run()
{
    if (ran_)
        return 1;
    ran_ = true;

    // Our own handlers, not GLib's: those fall back to the default action once their sources
    // are gone, and a signal during the exit hook would then end the process before its server.
    if (int signals = exit_signal_fd(); signals >= 0) {
        drain_exit_signals();  // what an earlier run in this process received is not ours
        sources_.emplace_back(g_unix_fd_add(signals, G_IO_IN, exit_signal_cb, this));
    }
    if (guard_.listen_fd() >= 0)
        sources_.emplace_back(
            g_unix_fd_add(guard_.listen_fd(), static_cast<GIOCondition>(G_IO_IN), second_launch_cb, this));

    gate_->open();
    // No arguments: the shell reads none of its own, and GApplication must not parse ours.
    int status = g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
    gate_->close();
    sources_.clear();
    // A launch from now on waits for this process to end and then runs as the new instance.
    guard_.stop_listening();

    deliver(AppEvent::Exit);
    if (setup_failed_)
        status = 1;
    // The exit hook has ended every backend child, so the jobs end now. One that cannot (a
    // child stuck in the kernel) must neither hold the process nor outlive what it uses: the
    // process ends here instead of tearing the shell down under it.
    if (!pool_->shutdown(exit_drain_limit)) {
        (void)std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

gboolean GtkShell::exit_signal_cb(gint, GIOCondition, gpointer self)
{
    drain_exit_signals();
    static_cast<GtkShell*>(self)->request_exit();
    return G_SOURCE_CONTINUE;
}

gboolean GtkShell::second_launch_cb(gint, GIOCondition, gpointer data)
{
    auto* self = static_cast<GtkShell*>(data);
    if (auto launch = self->guard_.accept(); launch && self->hooks_.second_launch)
        self->hooks_.second_launch(*self, launch->args, launch->cwd, activation_token_for_display(*launch));
    return G_SOURCE_CONTINUE;
}

void GtkShell::startup_cb(GApplication*, gpointer self)
{
    static_cast<GtkShell*>(self)->on_startup();
}

void GtkShell::activate_cb(GApplication*, gpointer self)
{
    static_cast<GtkShell*>(self)->on_activate();
}

void GtkShell::on_startup()
{
    install_actions();
    install_menu();
}

void GtkShell::on_activate()
{
    // "activate" comes once per run here: the application is never remote and never opened
    // again through GApplication (later launches come through the instance guard).
    // Keep the application alive while the configured windows are created and the setup
    // hook runs, even if the hook closes every window.
    g_application_hold(G_APPLICATION(application_.get()));
    for (const auto& blueprint : config_.windows) {
        if (!create_window(blueprint)) {
            report_start_failure("das Fenster \"" + blueprint.label + "\" ließ sich nicht anlegen");
            setup_failed_ = true;
        }
    }
    if (!setup_failed_ && hooks_.setup) {
        std::expected<void, std::string> result;
        try {
            result = hooks_.setup(*this);
        } catch (const std::exception& error) {
            result = std::unexpected(std::string(error.what()));
        } catch (...) {
            result = std::unexpected(std::string("unbekannter Fehler im Start"));
        }
        if (!result) {
            report_start_failure(result.error());
            setup_failed_ = true;
        }
    }
    g_application_release(G_APPLICATION(application_.get()));
    if (setup_failed_) {
        g_application_quit(G_APPLICATION(application_.get()));
        return;
    }
    deliver(AppEvent::Ready);
}

// ---------------------------------------------------------------------------------------
// Windows and web views

WindowEntry* GtkShell::find(std::string_view label)
{
    auto it = windows_by_label_.find(label);
    return it == windows_by_label_.end() ? nullptr : &it->second;
}

WindowEntry* GtkShell::find_by_view(WebKitWebView* view)
{
    for (auto& [label, entry] : windows_by_label_)
        if (entry.view == view)
            return &entry;
    return nullptr;
}

WindowEntry* GtkShell::find_by_window(GtkWindow* window)
{
    for (auto& [label, entry] : windows_by_label_)
        if (entry.window == window)
            return &entry;
    return nullptr;
}

void GtkShell::forget_window(GtkWindow* window)
{
    if (auto* entry = find_by_window(window))
        windows_by_label_.erase(entry->blueprint.label);
}

void GtkShell::window_destroy_cb(GtkWidget* window, gpointer self)
{
    static_cast<GtkShell*>(self)->forget_window(GTK_WINDOW(window));
}

void GtkShell::window_removed_cb(GtkApplication* application, GtkWindow*, gpointer data)
{
    auto* self = static_cast<GtkShell*>(data);
    // The last window is gone: GApplication ends its loop by itself, this only announces it.
    if (gtk_application_get_windows(application) == nullptr && !self->exit_requested_) {
        self->exit_requested_ = true;
        self->deliver(AppEvent::ExitRequested);
    }
}

WebKitWebView* GtkShell::new_web_view(const WindowSpec& blueprint)
{
    // The view takes its own references to settings and content manager; ours go with these.
    auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
    apply_rendering(settings.get());
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_enable_fullscreen(settings.get(), TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

    auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto add_script = [&](std::string_view source) {
        std::string text(source);
        UserScriptPtr script(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content.get(), script.get());
    };
    add_script(bridge_script());
    for (const auto& source : options_.user_scripts)
        add_script(source);

    auto* view = make_web_view(context_.get(), sessions_.for_window(blueprint), settings.get(), content.get(),
        blueprint.launcher ? std::move(launcher_process_) : GRef<WebKitWebView>());
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), this);
    guard_view(*this, view, blueprint);
    if (options_.record_resources)
        g_signal_connect(view, "resource-load-started", G_CALLBACK(resource_started_cb), this);

    if (blueprint.launcher) {
        // The launcher page takes no drops at all: without its drop target a dragged file
        // neither opens nor reaches the page.
        auto controllers = GRef<GListModel>::adopt(gtk_widget_observe_controllers(GTK_WIDGET(view)));
        std::vector<GRef<GtkEventController>> drop_targets;
        for (guint i = 0, n = g_list_model_get_n_items(controllers.get()); i < n; ++i) {
            auto controller = GRef<GtkEventController>::adopt(
                GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers.get(), i)));
            if (GTK_IS_DROP_TARGET_ASYNC(controller.get()))
                drop_targets.push_back(controller);
        }
        controllers.reset();
        for (const auto& controller : drop_targets)
            gtk_widget_remove_controller(GTK_WIDGET(view), controller.get());
    }
    return view;
}

bool GtkShell::create_window(const WindowSpec& blueprint)
{
    if (blueprint.label.empty() || find(blueprint.label))
        return false;
    auto* window = GTK_WINDOW(gtk_application_window_new(application_.get()));
    gtk_window_set_title(window, blueprint.title.c_str());
    gtk_window_set_resizable(window, blueprint.resizable);

    // The sizes are those of the page, as on a platform whose menu bar sits outside the
    // window: the menu bar is a widget of our own above the view, so its height can be added.
    auto* view = new_web_view(blueprint);
    auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    auto* bar = gtk_popover_menu_bar_new_from_model(menubar_.get());
    gtk_box_append(GTK_BOX(box), bar);
    gtk_box_append(GTK_BOX(box), GTK_WIDGET(view));
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_window_set_child(window, box);
    keep_focus_in_page(window, view);
    int bar_height = 0;
    gtk_widget_measure(
        bar, GTK_ORIENTATION_VERTICAL, blueprint.width, nullptr, &bar_height, nullptr, nullptr);
    gtk_window_set_default_size(window, blueprint.width, blueprint.height + bar_height);
    if (blueprint.min_width > 0 || blueprint.min_height > 0)
        gtk_widget_set_size_request(GTK_WIDGET(view), blueprint.min_width > 0 ? blueprint.min_width : -1,
            blueprint.min_height > 0 ? blueprint.min_height : -1);
    windows_by_label_.emplace(blueprint.label, WindowEntry { blueprint, window, view, {} });
    g_signal_connect(window, "destroy", G_CALLBACK(window_destroy_cb), this);

    // Loading before presenting shortens the time to a visible page. A window may also be
    // created empty and navigated later.
    if (!blueprint.url.empty())
        webkit_web_view_load_uri(view, blueprint.url.c_str());
    gtk_window_present(window);
    return true;
}

void GtkShell::load(WindowEntry& entry, std::string_view url)
{
    // A server window that moves between this computer and a remote server changes its
    // network session, which only a new view can do.
    if (!sessions_.fits(webkit_web_view_get_network_session(entry.view), entry.blueprint, url)) {
        auto blueprint = entry.blueprint;
        blueprint.url = url;
        entry.view = replace_view(entry.view, new_web_view(blueprint));
        entry.resources.clear();
    }
    webkit_web_view_load_uri(entry.view, std::string(url).c_str());
}

void GtkShell::resource_started_cb(
    WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data)
{
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_request_get_uri(request);
    if (auto* entry = self->find_by_view(view); entry && uri)
        entry->resources.insert_or_assign(uri, GRef<WebKitWebResource>::retain(resource));
}

gboolean GtkShell::decide_policy_cb(
    WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* self = static_cast<GtkShell*>(data);
    const bool refuse = refuse_navigation(*self, view, decision, type);
    if (!refuse)
        return FALSE;
    ++self->counters_.ignored_navigations;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// ---------------------------------------------------------------------------------------
// Menu bar and actions

GtkWindow* GtkShell::active_window() const
{
    return gtk_application_get_active_window(application_.get());
}

WebKitWebView* GtkShell::active_view()
{
    auto* entry = find_by_window(active_window());
    return entry ? entry->view : nullptr;
}

void GtkShell::install_actions()
{
    struct Action {
        const char* name;
        void (*run)(GtkShell&);
    };
    static const Action actions[] = {
        { "about",
            [](GtkShell& self) {
                gtk_show_about_dialog(self.active_window(), "program-name",
                    self.config_.identity.product_name.c_str(), "version",
                    self.config_.identity.version.c_str(), "logo-icon-name",
                    self.config_.identity.identifier.c_str(), nullptr);
            } },
        { "quit", [](GtkShell& self) { self.request_exit(); } },
        { "close-window",
            [](GtkShell& self) {
                if (auto* window = self.active_window())
                    gtk_window_close(window);
            } },
        { "minimize",
            [](GtkShell& self) {
                if (auto* window = self.active_window())
                    gtk_window_minimize(window);
            } },
        { "maximize",
            [](GtkShell& self) {
                if (auto* window = self.active_window()) {
                    if (gtk_window_is_maximized(window))
                        gtk_window_unmaximize(window);
                    else
                        gtk_window_maximize(window);
                }
            } },
        { "fullscreen",
            [](GtkShell& self) {
                if (auto* window = self.active_window()) {
                    if (gtk_window_is_fullscreen(window))
                        gtk_window_unfullscreen(window);
                    else
                        gtk_window_fullscreen(window);
                }
            } },
        { "undo", [](GtkShell& self) { self.edit(WEBKIT_EDITING_COMMAND_UNDO); } },
        { "redo", [](GtkShell& self) { self.edit(WEBKIT_EDITING_COMMAND_REDO); } },
        { "cut", [](GtkShell& self) { self.edit(WEBKIT_EDITING_COMMAND_CUT); } },
        { "copy", [](GtkShell& self) { self.edit(WEBKIT_EDITING_COMMAND_COPY); } },
        { "paste", [](GtkShell& self) { self.edit(WEBKIT_EDITING_COMMAND_PASTE); } },
        { "select-all", [](GtkShell& self) { self.edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); } },
    };
    for (const auto& item : actions) {
        auto action = GRef<GSimpleAction>::adopt(g_simple_action_new(item.name, nullptr));
        g_signal_connect(action.get(), "activate",
            G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer data) {
                auto* self = static_cast<GtkShell*>(data);
                const char* name = g_action_get_name(G_ACTION(action));
                for (const auto& candidate : actions)
                    if (g_str_equal(candidate.name, name))
                        candidate.run(*self);
            }),
            this);
        g_action_map_add_action(G_ACTION_MAP(application_.get()), G_ACTION(action.get()));
    }
    // Editing keys stay WebKit's own, so a text field keeps its usual behaviour.
    static const std::pair<const char*, const char*> accels[] = {
        { "app.quit", "<Control>q" },
        { "app.close-window", "<Control>w" },
        { "app.fullscreen", "F11" },
    };
    for (const auto& [action, accel] : accels) {
        const char* keys[] = { accel, nullptr };
        gtk_application_set_accels_for_action(application_.get(), action, keys);
    }
}

void GtkShell::edit(const char* command)
{
    if (auto* view = active_view())
        webkit_web_view_execute_editing_command(view, command);
}

void GtkShell::install_menu()
{
    auto menubar = GRef<GMenu>::adopt(g_menu_new());
    auto add_menu = [&](const char* title, std::initializer_list<std::pair<const char*, const char*>> items) {
        auto menu = GRef<GMenu>::adopt(g_menu_new());
        for (const auto& [label, action] : items)
            g_menu_append(menu.get(), label, action);
        g_menu_append_submenu(menubar.get(), title, G_MENU_MODEL(menu.get()));
    };
    // The product menu keeps its two groups apart, as a section each.
    auto product = GRef<GMenu>::adopt(g_menu_new());
    auto about = GRef<GMenu>::adopt(g_menu_new());
    g_menu_append(about.get(), ("Über " + config_.identity.product_name).c_str(), "app.about");
    auto quit = GRef<GMenu>::adopt(g_menu_new());
    g_menu_append(quit.get(), "Beenden", "app.quit");
    g_menu_append_section(product.get(), nullptr, G_MENU_MODEL(about.get()));
    g_menu_append_section(product.get(), nullptr, G_MENU_MODEL(quit.get()));
    g_menu_append_submenu(menubar.get(), config_.identity.product_name.c_str(), G_MENU_MODEL(product.get()));

    add_menu("Datei", { { "Fenster schließen", "app.close-window" } });
    add_menu("Bearbeiten",
        { { "Rückgängig", "app.undo" }, { "Wiederholen", "app.redo" }, { "Ausschneiden", "app.cut" },
            { "Kopieren", "app.copy" }, { "Einfügen", "app.paste" },
            { "Alles auswählen", "app.select-all" } });
    add_menu("Ansicht", { { "Vollbild", "app.fullscreen" } });
    add_menu("Fenster",
        { { "Minimieren", "app.minimize" }, { "Maximieren", "app.maximize" },
            { "Fenster schließen", "app.close-window" } });
    add_menu("Hilfe", {});
    menubar_ = GRef<GMenuModel>::retain(G_MENU_MODEL(menubar.get()));
}

// ---------------------------------------------------------------------------------------
// build

std::expected<Built, std::string> build_with(const Config& config, Hooks hooks, testing::Options options)
{
    auto guard = InstanceGuard::acquire(config.identity.identifier, options.instance_dir);
    if (!guard)
        return std::unexpected(guard.error());
    if (!guard->primary()) {
        auto handed = guard->hand_over(current_launch());
        if (!handed)
            return std::unexpected(handed.error());
        if (*handed == HandOver::Delivered)
            return Built { nullptr };
        // TookOver: the running instance has ended meanwhile and this one takes its place.
    }
    return build_primary(config, std::move(hooks), std::move(options), std::move(*guard));
}

std::expected<Built, std::string> build_primary(
    const Config& config, Hooks hooks, testing::Options options, InstanceGuard guard)
{
    if (!gtk_init_check())
        return std::unexpected(std::string("keine grafische Anzeige verfügbar"));
    // Before the web context: WebKit reads its renderer variables when that is made.
    (void)rendering_decision();
    return Built { std::make_unique<GtkShell>(
        config, std::move(hooks), std::move(options), std::move(guard)) };
}

}  // namespace vorblin::shell::gtk

namespace vorblin::shell {

std::expected<Built, std::string> build(const Config& config, Hooks hooks)
{
    return gtk::build_with(config, std::move(hooks), {});
}

std::expected<Built, std::string> build(const Config& config, Hooks hooks, InstanceGuard guard)
{
    return gtk::build_primary(config, std::move(hooks), {}, std::move(guard));
}

}  // namespace vorblin::shell
