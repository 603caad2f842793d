// Running one action of the backend program as a short-lived child process.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/desktop.hpp"
#include "backend/process.hpp"
#include "shell/shell.hpp"

namespace vorblin::backend {

// Bounds on what a backend may answer. Beyond them the answer counts as invalid, so that no
// output can exhaust memory or the stack of whoever later walks the value.
inline constexpr std::size_t max_answer_bytes = std::size_t(64) << 20;
inline constexpr std::size_t max_answer_depth = 512;

// The process command for `vorblin-backend` beside the running executable, without arguments.
std::expected<ProcessCommand, std::string> command(shell::App& app);

// Runs `vorblin-backend ACTION --data-dir DIR`, writes `payload` (if there is one; JSON null is
// a payload) as compact JSON to its input, and turns its output and exit status into the answer
// or a message. Blocks the calling thread until the child has ended; takes no lock.
JsonResult run_action(shell::App& app, std::string_view action, std::optional<Json> payload);

// The answer of an action that was started with its input at its end: reads `output` to its end
// and collects `child`, and answers what run_action answers for the same child; gives up when
// `cancel` becomes readable.
JsonResult collect_action(Child& child, int output, int cancel);

// Parses a backend's whole output as one JSON value with white space around it at most, and
// within the depth bound; nothing otherwise.
std::optional<Json> parse_answer(std::string_view output);

}  // namespace vorblin::backend
