// A quit signal ends the process in bounded time even when the event loop never comes back to
// take it (the toolkit looping inside a call after its display went away): a thread of its own
// watches every quit signal, and when the loop has not taken one in time, or the exit it began
// has not ended in time, it ends what must not outlive the process (the local server) itself
// and ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "shell/fd.hpp"

namespace vorblin::shell {

struct QuitLimits {
    // From the first quit signal until the loop has taken it. The loop is briefly busy at worst
    // (a page's layout, a blocking call of the toolkit); a loop that has not come back by then
    // will not.
    std::chrono::milliseconds unanswered { 3000 };
    // From the first quit signal until the process has ended, once the loop has taken it: the
    // exit's own bounds (a server's grace, a start holding the slot, the jobs' drain) with room.
    std::chrono::milliseconds exit { 20000 };
    // For the rescue itself (ending the server), after which the process ends regardless.
    std::chrono::milliseconds rescue { 15000 };
};

enum class QuitVerdict {
    Idle,    // no quit signal yet: nothing to wait for
    Wait,    // a quit is under way and still within its limit
    Rescue,  // the quit overran: end the server here and end the process
};

struct QuitDecision {
    QuitVerdict verdict = QuitVerdict::Idle;
    std::chrono::steady_clock::time_point until {};  // for Wait: when to decide again
};

// `first_signal`: when the first quit signal arrived (none yet: nullopt); `answered`: whether the
// event loop has taken a quit request since.
QuitDecision decide_quit(std::optional<std::chrono::steady_clock::time_point> first_signal, bool answered,
    std::chrono::steady_clock::time_point now, const QuitLimits& limits = {});

// The status of a process that the watchdog ended: its loop never finished the exit.
inline constexpr int rescued_exit_status = 1;

class QuitWatchdog {
public:
    // Watches `signal_fd` (readable after each quit signal, non-blocking; not owned). `rescue`
    // runs on the watchdog's thread when a quit overruns and must be safe there; `end` ends the
    // process with the status (by default: standard streams flushed, then _Exit).
    QuitWatchdog(int signal_fd, std::function<void()> rescue, QuitLimits limits = {},
        std::function<void(int)> end = {});
    ~QuitWatchdog();
    QuitWatchdog(const QuitWatchdog&) = delete;
    QuitWatchdog& operator=(const QuitWatchdog&) = delete;

    // The event loop has taken a quit request, or the exit runs outside the loop now; any thread.
    void answered() noexcept;

private:
    void watch();
    void rescue_and_end();

    int signal_fd_;
    std::function<void()> rescue_;
    QuitLimits limits_;
    std::function<void(int)> end_;
    std::atomic<bool> answered_ { false };
    UniqueFd stop_read_;
    UniqueFd stop_write_;
    std::thread thread_;
};

}  // namespace vorblin::shell
