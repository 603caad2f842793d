// The GTK application: its life from construction to the end of run(), told to shell::Lifecycle
// at each step, and the sources that turn exit signals and later launches into loop events.
#include <csignal>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/exit_signals.hpp"
#include "shell/gtk/head_start.hpp"
#include "shell/gtk/integration.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/page_keys.hpp"
#include "shell/gtk/portal.hpp"
#include "shell/platform.hpp"

namespace vorblin::shell::gtk {

GtkShell::GtkShell(const Config& config, Hooks hooks, BuildOptions options, InstanceGuard guard)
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
    return platform::executable_path();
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

void GtkShell::request_exit()
{
    if (watchdog_)
        watchdog_->answered();
    lifecycle_.exit_requested();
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
    // Should the loop never come back to take a quit signal, the exit hook's work (the server
    // stopped) is done from the watchdog's thread, and the process ends there.
    watchdog_ = std::make_unique<QuitWatchdog>(exit_signal_watch_fd(), [this] {
        if (hooks_.on_event)
            hooks_.on_event(*this, AppEvent::Exit);
    });
    if (guard_.listen_fd() >= 0)
        sources_.emplace_back(
            g_unix_fd_add(guard_.listen_fd(), static_cast<GIOCondition>(G_IO_IN), second_launch_cb, this));

    gate_->open();
    // The first window does not wait for the desktop portal (portal.hpp).
    PortalStartGuard portal(G_APPLICATION(application_.get()));
    // No arguments: the shell reads none of its own, and GApplication must not parse ours.
    int status = g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
    gate_->close();
    watchdog_->answered();
    sources_.clear();
    // A launch from now on waits for this process to end and then runs as the new instance.
    guard_.stop_listening();

    status = lifecycle_.ended(status);
    // The exit hook has ended every backend child, so the jobs end now. One that cannot (a
    // child stuck in the kernel) must neither hold the process nor outlive what it uses: the
    // process ends here instead of tearing the shell down under it.
    if (!pool_->shutdown(exit_drain_limit)) {
        (void)std::fflush(nullptr);
        std::_Exit(status);
    }
    watchdog_.reset();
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
    follow_desktop_appearance(application_.get());
}

void GtkShell::on_activate()
{
    // "activate" comes once per run here: the application is never remote and never opened
    // again through GApplication (later launches come through the instance guard).
    // Keep the application alive while the configured windows are created and the setup
    // hook runs, even if the hook closes every window.
    g_application_hold(G_APPLICATION(application_.get()));
    for (const auto& blueprint : config_.windows) {
        if (!create_window(blueprint))
            lifecycle_.window_failed(blueprint.label);
    }
    const bool started = lifecycle_.run_setup();
    g_application_release(G_APPLICATION(application_.get()));
    if (!started) {
        g_application_quit(G_APPLICATION(application_.get()));
        return;
    }
    lifecycle_.ready();
}

void GtkShell::window_removed_cb(GtkApplication* application, GtkWindow*, gpointer data)
{
    auto* self = static_cast<GtkShell*>(data);
    // The last window is gone: GApplication ends its loop by itself, this only announces it.
    if (gtk_application_get_windows(application) == nullptr)
        self->lifecycle_.exit_requested();
}

}  // namespace vorblin::shell::gtk
