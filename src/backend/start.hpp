// Bringing the configured server up: a local `vorblin-backend serve` or a remote server's
// address in the server window.
#pragma once

#include "backend/desktop.hpp"
#include "shell/shell.hpp"

namespace vorblin::backend {

// The server window as a remote start creates it, on `url` (the parsed address).
shell::WindowSpec server_window(std::string url);

// Reads the settings and starts the server they name; answers {"url": ...} for a local server
// and {"remote": true, "url": ...} for a remote one, or a message. Holds the Backend lock from
// its first step to its last; runs on a worker thread, never on the event loop.
JsonResult start(shell::App& app);

// The local server's launch as start makes it (for the early start, early_start.hpp): the caller
// holds the Backend lock and has read the settings.
JsonResult launch_local_server(shell::App& app, Backend& backend);

}  // namespace vorblin::backend
