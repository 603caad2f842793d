// Starting the local server while the page loads. When the read ahead says that the settings are
// configured for a local server, that server is started at once; the page's start a moment later
// takes it over instead of starting one of its own, as long as nothing has happened in between
// that may change what the backend would answer: the same rule as for the read ahead's answer.
#pragma once

#include <optional>

#include "backend/desktop.hpp"
#include "backend/early_read.hpp"
#include "shell/shell.hpp"

namespace vorblin::backend {

// Whether an answer of the read action names a configured local server: "configured" is true
// and the kind is anything but "server", as the page and the start read them.
bool names_configured_local_server(const JsonResult& settings);

// The read ahead, followed in its own job by the early start when its answer names a configured
// local server. The Desktop state must be registered already.
// `early`: a read begun at the process start, which the read ahead finishes (read_ahead.hpp).
void read_ahead_and_start(shell::App& app, std::optional<EarlyRead> early = std::nullopt);

// The early start itself, for the read ahead's answer `settings`: takes the Backend lock and
// launches the local server exactly as a start does, unless the answer names no configured local
// server, the read ahead is no longer good or a start has already taken it, the slot holds a
// server, or the exit hook has run. Returns whether it launched one.
bool start_early(shell::App& app, const JsonResult& settings);

// For a start that holds the Backend lock (`backend`) and has read the settings: the early
// server's answer ({"url": ...}) when it is the server in the slot, still runs and the read ahead
// is still good; nothing otherwise, and the start then starts anew (which stops it). The early
// server is offered once: whatever this answers, a later start never takes it.
std::optional<Json> take_early_server(shell::App& app, Backend& backend);

}  // namespace vorblin::backend
