#include "backend/desktop.hpp"

#include <csignal>
#include <fcntl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "backend/server_record.hpp"
#include "shell/exit_signals.hpp"

namespace vorblin::backend {

Desktop& desktop(shell::App& app)
{
    Desktop* state = app.state().get<Desktop>();
    if (!state)
        throw std::logic_error("the Desktop state is not registered");
    return *state;
}

void register_desktop(shell::App& app, std::filesystem::path data_dir)
{
    // A second registration is not an error: the registry keeps the first state.
    (void)app.state().manage(std::make_unique<Desktop>(std::move(data_dir)));
}

void stop(Backend& backend, const std::function<bool()>& hurry) noexcept
{
    std::optional<Child> child = std::exchange(backend.child, std::nullopt);
    if (!child)
        return;
    (void)child->signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stop_grace;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (hurry && hurry())) {
            // signal() does nothing once the exit has been collected.
            (void)child->signal(SIGKILL);
            (void)child->wait();
            break;
        }
        auto exited = child->try_wait();
        if (exited && *exited)
            break;
        if (!exited) {
            // The exit descriptor may be readable for good after a failed check; sleep rather
            // than spin.
            std::this_thread::sleep_for(check_interval);
            continue;
        }
        // Waiting on the exit descriptor instead of sleeping lets stop return as soon as the child has
        // ended, while SIGKILL still comes at the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        (void)child->wait_exit_for(hurry ? std::min(left, check_interval) : left);
    }
}

std::expected<Child, int> ServerLaunches::launch(const ProcessCommand& command)
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return std::unexpected(ECANCELED);
    auto child = spawn_tied(command);
    if (child && child->exit_descriptor() >= 0)
        last_ = child->handle();
    return child;
}

void ServerLaunches::close() noexcept
{
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool ServerLaunches::closed() const noexcept
{
    std::lock_guard lock(mutex_);
    return closed_;
}

bool ServerLaunches::end_last(const std::function<bool()>& hurry) noexcept
{
    platform::ProcessHandle last;
    {
        std::lock_guard lock(mutex_);
        last = std::move(last_);
    }
    return end_process(last, stop_grace, hurry);
}

void stop_at_exit(shell::App& app)
{
    Desktop* state = app.state().get<Desktop>();
    if (!state)
        return;
    // The signal that asked for the exit is counted already; only a later one hurries.
    const std::uint64_t seen = shell::exit_signal_count();
    const std::function<bool()> hurry = [seen] { return shell::exit_signal_count() > seen; };

    state->launches.close();
    // A start waiting for its read, and every other action, ends with its child.
    state->actions.close(action_grace);
    auto guard = state->backend.lock_for(exit_lock_wait);
    if (!guard) {
        if (state->launches.end_last(hurry))
            forget_server(state->data_dir);
        return;
    }
    if (guard->broken())
        return;
    stop(**guard, hurry);
    forget_server(state->data_dir);
}

}  // namespace vorblin::backend
