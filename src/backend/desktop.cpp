#include "backend/desktop.hpp"

#include <csignal>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorblin::backend {

namespace {

constexpr auto stop_grace = std::chrono::seconds(4);
constexpr auto check_interval = std::chrono::milliseconds(50);

}  // namespace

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

void stop(Backend& backend) noexcept
{
    std::optional<Child> child = std::exchange(backend.child, std::nullopt);
    if (!child)
        return;
    (void)child->signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stop_grace;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // signal() does nothing once the exit has been collected.
            (void)child->signal(SIGKILL);
            (void)child->wait();
            break;
        }
        auto exited = child->try_wait();
        if (exited && *exited)
            break;
        if (!exited) {
            // The pidfd may be readable for good after a failed check; sleep rather than spin.
            std::this_thread::sleep_for(check_interval);
            continue;
        }
        // Waiting on the pidfd instead of sleeping lets stop return as soon as the child has
        // ended, while SIGKILL still comes at the deadline.
        (void)child->wait_exit_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
}

void stop_at_exit(shell::App& app)
{
    Desktop* state = app.state().get<Desktop>();
    if (!state)
        return;
    auto guard = state->backend.lock();
    if (guard.broken())
        return;
    stop(*guard);
}

}  // namespace vorblin::backend
