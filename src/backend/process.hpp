// Child processes: started with posix_spawn, every standard stream set explicitly, and nothing
// else of the shell inherited.
#pragma once

#include <csignal>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/fd.hpp"
#include "shell/platform.hpp"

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
// and a handle on it whose exit descriptor (where the system offers one) lets its end be awaited
// without polling. Dropping a child that still
// runs neither signals nor waits for it: a detached waiter collects it once it ends, so that
// no zombie is left behind.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const noexcept { return process_.pid(); }
    // Readable once the child has ended; -1 without a pin (see platform::ProcessHandle), or once
    // the exit has been collected.
    int exit_descriptor() const noexcept { return process_.exit_descriptor(); }
    // A handle on the same process, for ending it without this object (see end_process).
    platform::ProcessHandle handle() const noexcept { return process_.copy(); }

    // Sends `signal` unless the exit has been collected already (the id may then belong to
    // another process). Returns whether the signal was sent.
    bool signal(int signal) noexcept;

    // Collects the exit if the child has ended, without blocking. True once collected; an
    // errno value when the check itself failed.
    std::expected<bool, int> try_wait() noexcept;

    // Blocks until the child has ended and collects its exit; the raw wait status or an errno value.
    std::expected<int, int> wait() noexcept;

    // Blocks until the child has ended or `timeout` has passed, without collecting the exit.
    // Returns whether it has ended. Without a pin it just sleeps a short while and says no.
    bool wait_exit_for(std::chrono::milliseconds timeout) noexcept;

private:
    friend std::expected<Child, int> spawn(const ProcessCommand& command);
    friend std::expected<Child, int> spawn_tied(const ProcessCommand& command, int death_signal);
    friend std::expected<Child, int> spawn_tied_here(const ProcessCommand& command, int death_signal);
    explicit Child(platform::ProcessHandle process) noexcept : process_(std::move(process)) { }
    void abandon() noexcept;
    // One waitpid with `flags`, retried on EINTR: true once collected, false while running.
    std::expected<bool, int> reap(int flags) noexcept;

    platform::ProcessHandle process_;
    std::optional<int> status_;
};

// Starts `command`. The child's signal mask is empty and every signal has its default action,
// whatever this thread blocks or the process ignores; no descriptor but 0, 1 and 2 reaches it.
// Returns the errno value of the failure (a missing or non-executable program included).
std::expected<Child, int> spawn(const ProcessCommand& command);

// Like spawn, but the child is started from a thread that lives as long as the process and
// asks the kernel for `death_signal` when that thread ends: when the shell dies in any way
// (kill -9 and crashes included), the child is told to end too, whether or not it watches its
// parent. It fails, like spawn, when the program could not be started.
std::expected<Child, int> spawn_tied(const ProcessCommand& command, int death_signal = SIGTERM);

// Like spawn_tied, but from the calling thread, whose end sends `death_signal`, and without a
// thread of its own: from the main thread, which lives as long as the process, for a child
// started before the process may have threads.
std::expected<Child, int> spawn_tied_here(const ProcessCommand& command, int death_signal);

// How long a server may take to end after SIGTERM before SIGKILL follows.
inline constexpr std::chrono::milliseconds stop_grace { 4000 };
// How often an end that no descriptor reports, or a hurry, is looked for.
inline constexpr std::chrono::milliseconds check_interval { 50 };

// Ends the process behind `process`, which need not be our child: SIGTERM, then SIGKILL once
// `grace` has passed or `hurry` (if given) says so. It cannot be collected here, so its end is
// awaited for a second after SIGKILL at most. True when it has ended. An unpinned handle is
// left alone (its id may name another process by now) and counts as ended.
bool end_process(const platform::ProcessHandle& process, std::chrono::milliseconds grace,
    const std::function<bool()>& hurry) noexcept;

// The children of one kind that must all end when the shell ends, such as the running backend
// actions. Its children are tied to the shell's life (SIGKILL when it dies). Closing the group stops new ones
// from starting, ends the running ones (SIGTERM, then SIGKILL after a grace period) and wakes everyone who
// still waits on one of them.
class ChildGroup {
public:
    ChildGroup();
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    // Membership of one started child; leaving the scope leaves the group.
    class Member {
    public:
        Member(Member&& other) noexcept : group_(std::exchange(other.group_, nullptr)), id_(other.id_) { }
        Member& operator=(Member&&) = delete;
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        ~Member();

    private:
        friend class ChildGroup;
        Member(ChildGroup* group, std::uint64_t id) : group_(group), id_(id) { }
        ChildGroup* group_;
        std::uint64_t id_;
    };

    struct Started {
        Child child;
        Member member;
    };

    // Starts `command` as a member, unless the group is closed (ECANCELED).
    std::expected<Started, int> spawn(const ProcessCommand& command);

    // Makes `child`, started elsewhere, a member, unless the group is closed (ECANCELED).
    std::expected<Member, int> adopt(const Child& child);

    // Readable (hung up) once the group has been closed and its children given up on: whoever
    // waits for a member polls it too and stops waiting then.
    int closed_fd() const noexcept { return closed_read_.get(); }

    // Closes the group and ends its running children; returns after at most about `grace`.
    void close(std::chrono::milliseconds grace) noexcept;

private:
    using Entry = platform::ProcessHandle;
    void leave(std::uint64_t id) noexcept;
    void signal_all(int signal) noexcept;  // with mutex_ held

    std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Entry> members_;
    shell::UniqueFd closed_read_;
    shell::UniqueFd closed_write_;
};

struct Pipe {
    shell::UniqueFd read;
    shell::UniqueFd write;
};

// A pipe with both ends close-on-exec.
std::expected<Pipe, int> make_pipe();

}  // namespace vorblin::backend
