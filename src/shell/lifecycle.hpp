// The order of an application's life, the same on every platform: the configured windows, then
// the setup hook (a failure of either ends the start with its message), then Ready; the request
// to end comes once however many ways it is asked for; Exit is the last event, and a failed
// start ends with status 1. The toolkit layer calls these at its own moments, on the main
// thread, in this order.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace vorblin::shell {

class Lifecycle {
public:
    // `hooks` and `app` outlive this.
    Lifecycle(const Hooks& hooks, App& app) : hooks_(hooks), app_(app) { }
    Lifecycle(Hooks&&, App&) = delete;

    // A configured window could not be created: the start fails.
    void window_failed(std::string_view label);
    // After the configured windows: runs the setup hook unless the start has failed already; an
    // error or exception from it fails the start. Returns whether the start goes on.
    bool run_setup();
    // The start went on and the loop runs: Ready.
    void ready();
    // Quit was asked for or the last window has gone: ExitRequested, the first time only.
    void exit_requested();
    // The loop has ended: Exit; the process status, 1 after a failed start, else `loop_status`.
    int ended(int loop_status);

private:
    friend struct TestAccess;
    void fail(std::string_view description);
    void deliver(AppEvent event);

    const Hooks& hooks_;
    App& app_;
    bool start_failed_ = false;
    bool exit_requested_ = false;
};

}  // namespace vorblin::shell
