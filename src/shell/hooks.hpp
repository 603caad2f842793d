// What the program hands the shell to be called back: the application's events, its setup, a
// later launch and the command handler.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/command_call.hpp"

namespace vorblin::shell {

enum class AppEvent {
    Ready,          // the event loop runs and the configured windows exist
    ExitRequested,  // the last window closed or quit was asked for; the loop is about to end
    Exit,           // the event loop has ended; the last event before the process ends
                    // (also when the loop never takes a quit signal: then from another
                    // thread, just before the process ends; see quit_watchdog.hpp)
};

struct Hooks {
    // Called once the loop is ready and the configured windows exist; a failure ends the
    // process during start-up.
    std::function<std::expected<void, std::string>(App&)> setup;
    // Every application event; Vorblin acts only on AppEvent::Exit.
    std::function<void(App&, AppEvent)> on_event;
    // A later launch of the program while this instance runs: its arguments and directory,
    // and the activation token its launcher gave it for this display (empty: none).
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd,
        std::string_view activation_token)>
        second_launch;
    CommandHandler commands;
};

}  // namespace vorblin::shell
