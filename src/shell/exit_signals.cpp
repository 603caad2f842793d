/*
 * Turns three termination signals into a counter and into bytes on two pipes, which event loops or
 * threads can wait on. The first call for a descriptor installs everything; the handler then
 * counts each signal and wakes both pipes. Each pipe has its own reader, because a byte read from
 * one is gone for anyone else.
 */
#include "shell/exit_signals.hpp"

#include <csignal>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "shell/platform.hpp"

namespace vorblin::shell {

namespace {

std::atomic<std::uint64_t> received { 0 };
// Written by the handler only after the pipe exists; -1 until then.
std::atomic<int> wake_write { -1 };
int wake_read = -1;
std::atomic<int> watch_write { -1 };
int watch_read = -1;

void on_signal(int)
{
    // The write below may change errno, and the interrupted code may be just about to read it.
    const int saved = errno;
    received.fetch_add(1, std::memory_order_relaxed);
    for (const auto* end : { &wake_write, &watch_write }) {
        const int fd = end->load(std::memory_order_relaxed);
        if (fd >= 0) {
            const char byte = 1;
            // A full pipe already says that a signal is waiting.
            (void)!::write(fd, &byte, 1);
        }
    }
    errno = saved;
}

void install()
{
    int fds[2];
    if (platform::cloexec_pipe(fds, true)) {
        wake_read = fds[0];
        wake_write.store(fds[1]);
    }
    if (platform::cloexec_pipe(fds, true)) {
        watch_read = fds[0];
        watch_write.store(fds[1]);
    }
    // The pipes are in place before the handlers, so the first signal caught already finds them.
    struct sigaction action { };
    action.sa_handler = on_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : { SIGINT, SIGTERM, SIGHUP })
        (void)::sigaction(number, &action, nullptr);
}

}  // namespace

int exit_signal_fd()
{
    static std::once_flag once;
    std::call_once(once, install);
    return wake_read;
}

int exit_signal_watch_fd()
{
    (void)exit_signal_fd();
    return watch_read;
}

void drain_exit_signals() noexcept
{
    if (wake_read < 0)
        return;
    char buffer[64];
    // Ends once the non-blocking pipe is empty and read returns -1.
    while (::read(wake_read, buffer, sizeof buffer) > 0) { }
}

std::uint64_t exit_signal_count() noexcept
{
    return received.load(std::memory_order_relaxed);
}

}  // namespace vorblin::shell
