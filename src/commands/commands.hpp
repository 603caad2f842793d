// The four desktop commands that the launcher page calls, and their handler.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "shell/shell.hpp"

namespace vorblin::commands {

// What the commands do with the backend bridge. The defaults are the real operations; tests
// put their own in to count calls or to make a job throw.
struct Operations {
    std::function<shell::JsonResult(shell::App&, std::string_view action, std::optional<shell::Json> payload)>
        run_action;
    std::function<shell::JsonResult(shell::App&)> start;
};

Operations real_operations();

// The command handler for the bridge. It runs on the event loop and never waits: a matching
// call is checked there (parameters, then the calling window) and its job goes to the blocking
// worker pool, which answers the page when the job ends.
shell::CommandHandler make_handler(Operations operations = real_operations());

}  // namespace vorblin::commands
