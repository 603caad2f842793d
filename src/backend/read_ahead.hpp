// Reading the settings ahead. The set-up starts the read action at once, while the window and
// the web engine are still coming up; the page's first read is answered with it, and the start
// that follows may use the same answer instead of reading a second time. Only that one answer
// is ever reused, once by the page and once by a start, and only while no other action has run
// since it began: a test or a save may change what the backend would answer, and a later read
// knows better. Every other read is a read of its own.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "backend/desktop.hpp"
#include "backend/early_read.hpp"
#include "shell/shell.hpp"

namespace vorblin::backend {

// Starts the read ahead on the blocking worker pool and returns at once. It takes no lock: the
// exit hook never waits for it. The Desktop state must be registered already.
// `then`, if given, runs in the same job once the answer is there (and never throws out of it).
// `early`, a read begun at the process start, is finished instead of a read of its own when it
// reads the Desktop state's directory (and ended otherwise).
void read_ahead(shell::App& app, std::function<void(const JsonResult&)> then = {},
    std::optional<EarlyRead> early = std::nullopt);

// An action that a command runs: "read" is answered with the read ahead when that is still
// good, once; "test", "save" and every read of its own make it unusable from then on.
JsonResult run_command_action(shell::App& app, std::string_view action, std::optional<Json> payload);

// The read at the beginning of a start: the answer of the read ahead when it has finished,
// succeeded and is still good, and no start has used it yet; otherwise a read of its own. It
// never waits for the read ahead, so a start that holds the Backend lock waits only for a
// read it runs itself.
JsonResult read_for_start(shell::App& app);

// Whether the read ahead is still good: no action has begun since it did.
bool read_ahead_good(shell::App& app);

// Whether the read ahead is still good and no start has taken its answer yet.
bool read_ahead_left_for_start(shell::App& app);

// Makes the read ahead unusable, as a save does: what the backend would answer may have
// changed without the shell's doing.
void supersede_read_ahead(shell::App& app);

}  // namespace vorblin::backend
