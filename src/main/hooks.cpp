#include "main/hooks.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "backend/desktop.hpp"
#include "backend/early_start.hpp"
#include "commands/commands.hpp"
#include "config/config.hpp"
#include "shell/data_dir_lock.hpp"
#include "shell/expected.hpp"
#include "shell/launcher.hpp"
#include "shell/paths.hpp"
#include "shell/platform.hpp"

namespace vorblin::app {

std::optional<HeadStart> begin_head_start()
{
    // A start without a display fails at once: it asks the backend nothing.
    if (!platform::display_named())
        return std::nullopt;
    auto dir = shell::app_local_data_dir(config::identifier);
    if (!dir || !shell::create_private_directories(*dir))
        return std::nullopt;
    // Nothing reads the directory before it is ours.
    auto lock = shell::DataDirLock::acquire(*dir);
    if (!lock)
        return std::nullopt;
    auto executable = platform::executable_path();
    const bool placed = executable && !executable->parent_path().empty();
    return HeadStart { .data_dir = *dir,
        .lock = std::move(*lock),
        .read = placed ? backend::begin_early_read(executable->parent_path() / "vorblin-backend", *dir)
                       : std::nullopt };
}

std::expected<void, std::string> setup(shell::App& app, HeadStart* head)
{
    const auto dir = VORBLIN_TRY(shell::app_local_data_dir(config::identifier));
    const bool head_serves = head && backend::early_read_serves(head->data_dir, dir);
    // The finances live in there: what we create is the user's alone, what exists is taken as
    // the user left it.
    if (!shell::create_private_directories(dir))
        return std::unexpected("Datenverzeichnis " + dir.string() + " kann nicht angelegt werden");
    // Before anything touches the directory's server: a shell of another session may own it.
    // (A setup run again in this process holds the lock already.)
    if (head && head->lock.held()) {
        // Only one lock may speak for this shell: the exit hook releases that one.
        if (head_serves && !app.state().get<shell::DataDirLock>())
            (void)app.state().manage(std::make_unique<shell::DataDirLock>(std::move(head->lock)));
        else
            head->lock.release();
    }
    if (!app.state().get<shell::DataDirLock>()) {
        auto lock = VORBLIN_TRY(shell::DataDirLock::acquire(dir));
        (void)app.state().manage(std::make_unique<shell::DataDirLock>(std::move(lock)));
    }
    backend::register_desktop(app, dir);
    // The page's first question is what is stored; the backend can answer it while the
    // window and the web engine come up, and a configured local server can start meanwhile.
    std::optional<backend::EarlyRead> early(head ? std::move(head->read) : std::nullopt);
    if (head)
        head->read.reset();
    backend::read_ahead_and_start(app, std::move(early));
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

shell::Hooks hooks(std::optional<HeadStart> head)
{
    // Shared, because the hook must be copyable; the set-up takes what it uses out of it.
    auto begun = std::make_shared<std::optional<HeadStart>>(std::move(head));
    return shell::Hooks {
        .setup = [begun](shell::App& app) { return setup(app, *begun ? &**begun : nullptr); },
        .on_event = on_event,
        .second_launch = second_launch,
        .commands = commands::make_handler(),
    };
}

}  // namespace vorblin::app
