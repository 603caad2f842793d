// The managed Desktop state: the data directory and the server process slot behind its lock.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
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
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard()
        {
            if (std::uncaught_exceptions() > exceptions_)
                owner_.broken_ = true;
        }

        bool broken() const noexcept { return owner_.broken_; }
        Backend& operator*() const noexcept { return owner_.backend_; }
        Backend* operator->() const noexcept { return &owner_.backend_; }

    private:
        friend class BackendLock;
        explicit Guard(BackendLock& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions())
        {
        }

        BackendLock& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Waits for the lock; it is held until the guard goes out of scope.
    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    Backend backend_;
    bool broken_ = false;
};

struct Desktop {
    explicit Desktop(std::filesystem::path dir) : data_dir(std::move(dir)) { }
    const std::filesystem::path data_dir;
    BackendLock backend;
};

// The registered Desktop state. Every command runs after the setup hook, so a missing state is
// an internal fault: it throws std::logic_error.
Desktop& desktop(shell::App& app);

// Registers a Desktop on `data_dir` with an empty slot; an already registered one is kept.
void register_desktop(shell::App& app, std::filesystem::path data_dir);

// Ends the process in the slot: SIGTERM, and SIGKILL if it still runs 4 seconds later; the exit
// is always collected. The slot is empty from the first moment on; `port` is left as it is.
// The caller holds the lock. Never fails: every error inside is dropped.
void stop(Backend& backend) noexcept;

// The exit hook's work: stops the local server unless the lock has been broken, in which case
// the record is not to be trusted and its process is left alone.
void stop_at_exit(shell::App& app);

}  // namespace vorblin::backend
