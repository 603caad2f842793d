#include "backend/read_ahead.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/action.hpp"
#include "backend/read_ahead_state.hpp"

namespace vorblin::backend {

namespace {

using detail::read_ahead_state;
using detail::ReadAhead;

// The answer once it is there; nothing when the read failed or never ran (a job that was
// dropped leaves its promise broken).
std::optional<Json> successful(const std::shared_future<JsonResult>& answer)
{
    try {
        const JsonResult& result = answer.get();
        if (result)
            return *result;
    } catch (...) {
    }
    return std::nullopt;
}

JsonResult read_of_its_own(shell::App& app)
{
    supersede_read_ahead(app);
    return run_action(app, "read", std::nullopt);
}

enum class Waiting { Wait, OnlyFinished };

// The answer ahead for one of its two users (`used` marks that user's turn as taken), or a
// read of its own. A failed read ahead is never handed on: the user gets what a read now
// answers.
JsonResult read_ahead_or_own(shell::App& app, bool ReadAhead::*used, Waiting waiting)
{
    ReadAhead& state = read_ahead_state(app);
    std::shared_future<JsonResult> ahead;
    {
        std::lock_guard lock(state.mutex);
        const bool finished
            = state.started && state.answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (state.good() && !(state.*used) && (waiting == Waiting::Wait || finished)) {
            state.*used = true;
            ahead = state.answer;
        }
    }
    if (ahead.valid())
        if (auto answer = successful(ahead))
            return *std::move(answer);
    return read_of_its_own(app);
}

}  // namespace

void read_ahead(shell::App& app, std::function<void(const JsonResult&)> then, std::optional<EarlyRead> early)
{
    // Shared, because a job must be copyable; whichever copy goes last ends a read left running.
    std::shared_ptr<EarlyRead> begun;
    if (early)
        begun = std::make_shared<EarlyRead>(std::move(*early));
    ReadAhead& state = read_ahead_state(app);
    auto promise = std::make_shared<std::promise<JsonResult>>();
    {
        std::lock_guard lock(state.mutex);
        if (state.started)
            return;
        state.started = true;
        state.started_at = state.generation;
        state.answer = promise->get_future().share();
    }
    try {
        app.spawn_blocking([&app, promise, then = std::move(then), begun = std::move(begun)]() mutable {
            JsonResult result;
            try {
                Desktop& state = desktop(app);
                if (begun && early_read_serves(begun->data_dir(), state.data_dir)) {
                    result = begun->finish(state.actions);
                } else {
                    begun.reset();
                    result = run_action(app, "read", std::nullopt);
                }
            } catch (...) {
                // Whoever waits for it reads for itself then.
                result = std::unexpected(std::string("Einstellungen nicht verfügbar"));
            }
            const JsonResult answer = result;
            promise->set_value(std::move(result));
            if (then) {
                try {
                    then(answer);
                } catch (...) {
                    // What follows the read is an extra; the page's own steps do it anyway.
                }
            }
        });
    } catch (...) {
        // Without a worker for it there is nothing ahead: every read is a read of its own.
        std::lock_guard lock(state.mutex);
        state.started = false;
    }
}

JsonResult run_command_action(shell::App& app, std::string_view action, std::optional<Json> payload)
{
    if (action != "read") {
        supersede_read_ahead(app);
        return run_action(app, action, std::move(payload));
    }
    return read_ahead_or_own(app, &ReadAhead::used_by_page, Waiting::Wait);
}

JsonResult read_for_start(shell::App& app)
{
    return read_ahead_or_own(app, &ReadAhead::used_by_start, Waiting::OnlyFinished);
}

bool read_ahead_good(shell::App& app)
{
    ReadAhead& state = read_ahead_state(app);
    std::lock_guard lock(state.mutex);
    return state.good();
}

bool read_ahead_left_for_start(shell::App& app)
{
    ReadAhead& state = read_ahead_state(app);
    std::lock_guard lock(state.mutex);
    return state.good() && !state.used_by_start;
}

void supersede_read_ahead(shell::App& app)
{
    ReadAhead& state = read_ahead_state(app);
    std::lock_guard lock(state.mutex);
    ++state.generation;
}

namespace detail {

ReadAhead& read_ahead_state(shell::App& app)
{
    if (auto* state = app.state().get<ReadAhead>())
        return *state;
    // Two threads may get here at once; the registry keeps the first and both use that one.
    (void)app.state().manage(std::make_unique<ReadAhead>());
    return *app.state().get<ReadAhead>();
}

}  // namespace detail

}  // namespace vorblin::backend
