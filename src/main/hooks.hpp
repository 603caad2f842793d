// The handlers that the process start registers with the shell.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace vorblin::app {

// Creates the data directory with its missing parents and registers the one Desktop state.
std::expected<void, std::string> setup(shell::App& app);

// A later launch brings the main window to the front, if it is still open, with the
// launcher's activation token when it brought one.
void second_launch(shell::App& app, const std::vector<std::string>& args, const std::string& cwd,
    std::string_view activation_token = {});

// Stops the local server once the event loop has ended.
void on_event(shell::App& app, shell::AppEvent event);

shell::Hooks hooks();

}  // namespace vorblin::app
