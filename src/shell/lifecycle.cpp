/*
 * Turns the platform's calls into hook calls, steered by two flags that are set once and never
 * cleared: one for a failed start, one for a requested exit.
 */
#include "shell/lifecycle.hpp"

namespace vorblin::shell {

void Lifecycle::fail(std::string_view description)
{
    report_start_failure(description);
    start_failed_ = true;
}

void Lifecycle::deliver(AppEvent event)
{
    if (hooks_.on_event)
        hooks_.on_event(app_, event);
}

void Lifecycle::window_failed(std::string_view label)
{
    fail("das Fenster \"" + std::string(label) + "\" ließ sich nicht anlegen");
}

bool Lifecycle::run_setup()
{
    if (!start_failed_ && hooks_.setup) {
        std::expected<void, std::string> result;
        try {
            // A thrown exception becomes an error result below, so both kinds of failure reach the
            // single fail() call.
            result = hooks_.setup(app_);
        } catch (const std::exception& error) {
            result = std::unexpected(std::string(error.what()));
        } catch (...) {
            result = std::unexpected(std::string("unbekannter Fehler im Start"));
        }
        if (!result)
            fail(result.error());
    }
    return !start_failed_;
}

void Lifecycle::ready()
{
    deliver(AppEvent::Ready);
}

void Lifecycle::exit_requested()
{
    if (exit_requested_)
        return;
    // Set before the hook runs, so that a request made from inside on_event returns early instead
    // of recursing.
    exit_requested_ = true;
    deliver(AppEvent::ExitRequested);
}

int Lifecycle::ended(int loop_status)
{
    deliver(AppEvent::Exit);
    return start_failed_ ? 1 : loop_status;
}

}  // namespace vorblin::shell
