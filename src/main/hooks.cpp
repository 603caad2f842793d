#include "main/hooks.hpp"

#include <filesystem>
#include <memory>

#include "backend/desktop.hpp"
#include "backend/early_start.hpp"
#include "commands/commands.hpp"
#include "config/config.hpp"
#include "shell/data_dir_lock.hpp"
#include "shell/expected.hpp"
#include "shell/launcher.hpp"
#include "shell/paths.hpp"

namespace vorblin::app {

std::expected<void, std::string> setup(shell::App& app)
{
    const auto dir = VORBLIN_TRY(shell::app_local_data_dir(config::identifier));
    // The finances live in there: what we create is the user's alone, what exists is taken as
    // the user left it.
    if (!shell::create_private_directories(dir))
        return std::unexpected("Datenverzeichnis " + dir.string() + " kann nicht angelegt werden");
    // Before anything touches the directory's server: a shell of another session may own it.
    // (A setup run again in this process holds the lock already.)
    if (!app.state().get<shell::DataDirLock>()) {
        auto lock = VORBLIN_TRY(shell::DataDirLock::acquire(dir));
        (void)app.state().manage(std::make_unique<shell::DataDirLock>(std::move(lock)));
    }
    backend::register_desktop(app, dir);
    // The page's first question is what is stored; the backend can answer it while the
    // window and the web engine come up, and a configured local server can start meanwhile.
    backend::read_ahead_and_start(app);
    return {};
}

void second_launch(
    shell::App& app, const std::vector<std::string>&, const std::string&, std::string_view activation_token)
{
    auto& windows = app.windows();
    if (!windows.exists(shell::launcher_window))
        return;
    // Before the window is shown: the desktop raises it only with the launcher's token.
    if (!activation_token.empty())
        (void)windows.set_activation_token(shell::launcher_window, activation_token);
    // Both requests are made whatever the first one answers; neither failure matters here.
    (void)windows.show(shell::launcher_window);
    (void)windows.focus(shell::launcher_window);
}

void on_event(shell::App& app, shell::AppEvent event)
{
    if (event != shell::AppEvent::Exit)
        return;
    backend::stop_at_exit(app);
    // The server is stopped: a shell that takes over from this one may have the directory now.
    if (auto* lock = app.state().get<shell::DataDirLock>())
        lock->release();
}

shell::Hooks hooks()
{
    return shell::Hooks {
        .setup = setup,
        .on_event = on_event,
        .second_launch = second_launch,
        .commands = commands::make_handler(),
    };
}

}  // namespace vorblin::app
