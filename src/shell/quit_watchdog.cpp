/*
 * Runs a thread that sleeps in poll until a quit signal arrives, then counts down to a forced end
 * of the process. Each pass of watch() asks decide_quit() for a verdict, which sets the poll
 * timeout or leads to rescue_and_end(). The event loop influences this only through the atomic
 * answered flag. The destructor stops the thread through a pipe and joins it.
 */
#include "shell/quit_watchdog.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "shell/platform.hpp"

namespace vorblin::shell {

using Clock = std::chrono::steady_clock;

QuitDecision decide_quit(std::optional<Clock::time_point> first_signal, bool answered, Clock::time_point now,
    const QuitLimits& limits)
{
    if (!first_signal)
        return {};
    // Both limits count from the first signal, so an answer extends the deadline rather than
    // restarting it: with the defaults, 3 s becomes 20 s after the signal.
    const Clock::time_point deadline = *first_signal + (answered ? limits.exit : limits.unanswered);
    if (now >= deadline)
        return { QuitVerdict::Rescue, {} };
    return { QuitVerdict::Wait, deadline };
}

namespace {

void drain(int fd) noexcept
{
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) { }
}

void end_process(int status)
{
    (void)std::fflush(nullptr);
    // _Exit skips atexit handlers and static destructors, which could block on whatever is stuck.
    std::_Exit(status);
}

}  // namespace

QuitWatchdog::QuitWatchdog(
    int signal_fd, std::function<void()> rescue, QuitLimits limits, std::function<void(int)> end)
    : signal_fd_(signal_fd),
      rescue_(std::move(rescue)),
      limits_(limits),
      end_(end ? std::move(end) : end_process)
{
    int fds[2];
    if (!platform::cloexec_pipe(fds, true))
        return;  // without a way to stop it, no thread: the process quits as it did before
    stop_read_.reset(fds[0]);
    stop_write_.reset(fds[1]);
    // What an earlier run in this process received is not ours.
    if (signal_fd_ >= 0)
        drain(signal_fd_);
    thread_ = std::thread([this] { watch(); });
}

QuitWatchdog::~QuitWatchdog()
{
    if (!thread_.joinable())
        return;
    const char byte = 1;
    (void)!::write(stop_write_.get(), &byte, 1);
    thread_.join();
}

void QuitWatchdog::answered() noexcept
{
    // This does not wake the thread; a poll already waiting runs to the old deadline, and the next
    // pass then sees the flag and waits on.
    answered_.store(true);
}

void QuitWatchdog::watch()
{
    std::optional<Clock::time_point> first_signal;
    for (;;) {
        const Clock::time_point now = Clock::now();
        const QuitDecision decision = decide_quit(first_signal, answered_.load(), now, limits_);
        if (decision.verdict == QuitVerdict::Rescue) {
            rescue_and_end();
            return;
        }
        int timeout = -1;
        if (decision.verdict == QuitVerdict::Wait) {
            // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin
            // until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(decision.until - now);
            timeout = static_cast<int>(left.count());
        }
        pollfd fds[2] { { stop_read_.get(), POLLIN, 0 }, { signal_fd_, POLLIN, 0 } };
        const int ready = ::poll(fds, signal_fd_ >= 0 ? 2 : 1, timeout);
        // After EINTR both revents are still 0, so the loop simply decides again.
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            return;
        if (signal_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
            drain(signal_fd_);
            // Later signals are drained but do not push the deadline back.
            if (!first_signal)
                first_signal = Clock::now();
        }
    }
}

void QuitWatchdog::rescue_and_end()
{
    static constexpr char notice[] = "Vorblin reagiert nicht mehr auf das Beenden; der lokale Server wird "
                                     "gestoppt und das Programm beendet.\n";
    (void)!::write(STDERR_FILENO, notice, sizeof notice - 1);
    // On a thread of its own, so that a rescue that hangs cannot keep the process either.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The thread holds its own copies of the callback and the promise, so it can outlast the wait
    // below without touching this object.
    std::thread([rescue = rescue_, done] {
        try {
            if (rescue)
                rescue();
        } catch (...) {  // the process ends next: nothing to report it to
        }
        done->set_value();
    }).detach();
    (void)finished.wait_for(limits_.rescue);
    end_(rescued_exit_status);
}

}  // namespace vorblin::shell
