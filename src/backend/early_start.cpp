/*
 * Launches a configured local server from the read ahead's callback and keeps its pid and url in
 * state managed by the app until a start claims them. The launch fills that record under the
 * Backend lock; the claim, made under the same lock, empties it and checks the pid against the
 * child in the slot. Both take the record's own mutex second, an order that must stay the same.
 */
#include "backend/early_start.hpp"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "backend/read_ahead.hpp"
#include "backend/start.hpp"

namespace vorblin::backend {

namespace {

struct EarlyServer {
    std::mutex mutex;
    std::optional<pid_t> pid;
    std::string url;
};

EarlyServer& early_state(shell::App& app)
{
    if (auto* state = app.state().get<EarlyServer>())
        return *state;
    (void)app.state().manage(std::make_unique<EarlyServer>());
    return *app.state().get<EarlyServer>();
}

}  // namespace

bool names_configured_local_server(const JsonResult& settings)
{
    if (!settings || !settings->is_object())
        return false;
    auto configured = settings->find("configured");
    if (configured == settings->end() || !configured->is_boolean() || !configured->get<bool>())
        return false;
    auto kind = settings->find("kind");
    // A missing or non-string kind counts as local: {"configured": true} passes, while adding
    // "kind": "server" does not.
    return !(kind != settings->end() && kind->is_string() && kind->get_ref<const std::string&>() == "server");
}

void read_ahead_and_start(shell::App& app, std::optional<EarlyRead> early)
{
    // The callback keeps a reference to `app`, which must outlive the job.
    read_ahead(
        app, [&app](const JsonResult& settings) { (void)start_early(app, settings); }, std::move(early));
}

bool start_early(shell::App& app, const JsonResult& settings)
{
    if (!names_configured_local_server(settings))
        return false;
    Desktop& state = desktop(app);
    EarlyServer& early = early_state(app);
    // Held until the record is written, so a claim never sees the new child without its pid and
    // url.
    auto guard = state.backend.lock();
    // A start or a save that came first decides; so does the exit hook.
    if (guard.broken() || state.launches.closed() || guard->child || !read_ahead_left_for_start(app))
        return false;
    auto launched = launch_local_server(app, *guard);
    if (!launched || !guard->child)
        return false;
    auto url = launched->find("url");
    if (url == launched->end() || !url->is_string())
        return false;
    std::lock_guard lock(early.mutex);
    early.pid = guard->child->pid();
    early.url = url->get<std::string>();
    return true;
}

std::optional<Json> take_early_server(shell::App& app, Backend& backend)
{
    EarlyServer& early = early_state(app);
    std::optional<pid_t> pid;
    std::string url;
    {
        std::lock_guard lock(early.mutex);
        // Emptied before the checks below, so a refused claim uses up the offer too.
        pid = std::exchange(early.pid, std::nullopt);
        url = std::move(early.url);
    }
    if (!pid || !backend.child || backend.child->pid() != *pid || !read_ahead_good(app))
        return std::nullopt;
    // One that has already ended is no server to show: the start launches a new one.
    auto ended = backend.child->try_wait();
    // A failed check refuses the server just as a collected exit does.
    if (!ended || *ended)
        return std::nullopt;
    return Json { { "url", url } };
}

}  // namespace vorblin::backend
