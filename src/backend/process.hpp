// Child processes: started with posix_spawn, every standard stream set explicitly, and nothing
// else of the shell inherited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/fd.hpp"

namespace vorblin::backend {

// A standard stream connected to the null device instead of one of the shell's descriptors.
inline constexpr int null_device = -1;

// A program, its arguments (without the program itself) and the three standard streams. The
// descriptors stay owned by the caller; the child gets its own copies as 0, 1 and 2. The
// environment and the working directory are inherited.
struct ProcessCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    int stdin_fd = null_device;
    int stdout_fd = null_device;
    int stderr_fd = null_device;
};

// A started child process. It owns the process id until the exit status has been collected,
// and a pidfd on which its exit can be awaited without polling. Dropping a child that still
// runs neither signals nor waits for it: a detached waiter collects it once it ends, so that
// no zombie is left behind.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const noexcept { return pid_; }

    // The raw wait status, once the exit has been collected.
    std::optional<int> status() const noexcept { return status_; }

    // Sends `signal` unless the exit has been collected already (the id may then belong to
    // another process). Returns whether the signal was sent.
    bool signal(int signal) noexcept;

    // Collects the exit if the child has ended, without blocking. True once collected; an
    // errno value when the check itself failed.
    std::expected<bool, int> try_wait() noexcept;

    // Blocks until the child has ended and collects its exit; the raw wait status or an errno value.
    std::expected<int, int> wait() noexcept;

    // Blocks until the child has ended or `timeout` has passed, without collecting the exit.
    // Returns whether it has ended. Without a pidfd it just sleeps a short while and says no.
    bool wait_exit_for(std::chrono::milliseconds timeout) noexcept;

private:
    friend std::expected<Child, int> spawn(const ProcessCommand& command);
    Child(pid_t pid, shell::UniqueFd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) { }
    void abandon() noexcept;
    // One waitpid with `flags`, retried on EINTR: true once collected, false while running.
    std::expected<bool, int> reap(int flags) noexcept;

    pid_t pid_ = -1;
    shell::UniqueFd pidfd_;
    std::optional<int> status_;
};

// Starts `command`. The child's signal mask is empty and every signal has its default action,
// whatever this thread blocks or the process ignores; no descriptor but 0, 1 and 2 reaches it.
// Returns the errno value of the failure (a missing or non-executable program included).
std::expected<Child, int> spawn(const ProcessCommand& command);

struct Pipe {
    shell::UniqueFd read;
    shell::UniqueFd write;
};

// A pipe with both ends close-on-exec.
std::expected<Pipe, int> make_pipe();

// Writes all of `data`. A reader that has gone away makes this fail with EPIPE instead of
// raising SIGPIPE: the signal is blocked on this thread for the write and a SIGPIPE that the
// write raised is consumed before the mask is restored. Returns 0 or the errno value.
int write_all(int fd, std::string_view data) noexcept;

}  // namespace vorblin::backend
