// SIGINT, SIGTERM and SIGHUP as requests to quit. Once installed, the handlers stay for the rest
// of the process: a signal that comes while the shell is already on its way out (a server
// taking its seconds to stop) is counted, never left to the default action that would end the
// process before its server.
#pragma once

#include <cstdint>

namespace vorblin::shell {

// Installs the handlers, once per process, and returns a non-blocking descriptor that becomes
// readable after each signal. Never closed; -1 when no pipe could be made (the signals are then
// still counted).
int exit_signal_fd();

// A second such descriptor, for a watcher on another thread than the one that reads
// exit_signal_fd() (quit_watchdog.hpp); -1 when no pipe could be made.
int exit_signal_watch_fd();

// Empties exit_signal_fd() of the wake-ups received so far.
void drain_exit_signals() noexcept;

// How many of these signals have arrived since the handlers were installed.
std::uint64_t exit_signal_count() noexcept;

}  // namespace vorblin::shell
