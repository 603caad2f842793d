// The managed Desktop state: the data directory and the server process slot behind its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "backend/process.hpp"
#include "shell/shell.hpp"

namespace vorblin::backend {

using shell::Json;
using shell::JsonResult;

// The server process slot: the local server that the last local start launched, if any, and
// the port it was handed.
struct Backend {
    std::optional<Child> child;
    std::uint16_t port = 0;
};

// One mutex around the Backend record, with a broken mark: a holder that leaves by an
// exception may have left the record half-changed, so every later holder is told so and
// treats the record as unusable for the rest of the process. Failures that a holder returns
// as messages are ordinary and never break it.
class BackendLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard()
        {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_.broken_ = true;
        }

        bool broken() const noexcept { return owner_.broken_; }
        Backend& operator*() const noexcept { return owner_.backend_; }
        Backend* operator->() const noexcept { return &owner_.backend_; }

    private:
        friend class BackendLock;
        Guard(BackendLock& owner, std::unique_lock<std::timed_mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions())
        {
        }

        BackendLock& owner_;
        std::unique_lock<std::timed_mutex> lock_;
        int exceptions_;
    };

    // Waits for the lock; it is held until the guard goes out of scope.
    Guard lock() { return Guard(*this, std::unique_lock(mutex_)); }

    // Waits for the lock at most `limit`; nothing when another holder keeps it longer.
    std::optional<Guard> lock_for(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_, limit);
        if (!lock)
            return std::nullopt;
        return Guard(*this, std::move(lock));
    }

private:
    std::timed_mutex mutex_;
    Backend backend_;
    bool broken_ = false;
};

// Where local servers are launched. Once closed (by the exit hook) it launches none, whoever
// asks; it also remembers the last one launched, so that it can be ended without its slot.
class ServerLaunches {
public:
    // Starts `command` tied to the shell's life, unless closed (ECANCELED).
    std::expected<Child, int> launch(const ProcessCommand& command);
    void close() noexcept;
    bool closed() const noexcept;
    // Ends the last launched server if it still runs (SIGTERM, SIGKILL after 4 seconds or as
    // soon as `hurry` says so) without collecting it: for an exit hook that cannot get the lock
    // while the slot's holder owns the process. True once it has ended.
    bool end_last(const std::function<bool()>& hurry) noexcept;

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    platform::ProcessHandle last_;  // the last launched server, when pinned
};

struct Desktop {
    explicit Desktop(std::filesystem::path dir) : data_dir(std::move(dir)) { }
    const std::filesystem::path data_dir;
    BackendLock backend;
    // The running backend actions, ended together when the shell exits.
    ChildGroup actions;
    ServerLaunches launches;
};

// The registered Desktop state. Every command runs after the setup hook, so a missing state is
// an internal fault: it throws std::logic_error.
Desktop& desktop(shell::App& app);

// Registers a Desktop on `data_dir` with an empty slot; an already registered one is kept.
void register_desktop(shell::App& app, std::filesystem::path data_dir);

// Ends the process in the slot: SIGTERM, and SIGKILL if it still runs 4 seconds later; the exit
// is always collected. The slot is empty from the first moment on; `port` is left as it is.
// The caller holds the lock. Never fails: every error inside is dropped.
// A `hurry` that turns true (a repeated quit signal) brings SIGKILL forward; it never skips it.
void stop(Backend& backend, const std::function<bool()>& hurry = {}) noexcept;

// The exit hook's work, bounded in time whatever runs: no server is launched from here on,
// running actions are ended (SIGTERM, SIGKILL after a second), and the local server is stopped
// unless the lock has been broken, in which case the record is not to be trusted and its
// process is left alone. A start that keeps the lock beyond a few seconds does not hold this
// up: the server it launched is ended without the slot.
void stop_at_exit(shell::App& app);

inline constexpr std::chrono::milliseconds action_grace { 1000 };
inline constexpr std::chrono::milliseconds exit_lock_wait { 5000 };

}  // namespace vorblin::backend
