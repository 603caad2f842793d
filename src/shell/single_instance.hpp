// The single-instance guard: one running shell per user. Portable POSIX (Linux and macOS):
// an flock()ed lock file in a per-user directory that only the user can enter, and a Unix
// socket beside it on which the running instance takes later launches. Unlike a guard on
// the session bus it works without one, and a crashed instance releases it by itself.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/fd.hpp"

namespace vorblin::shell {

// What a later launch hands to the running instance.
struct Launch {
    std::vector<std::string> args;
    std::string cwd;
};

class InstanceGuard {
public:
    // Takes the guard for `identifier`. The directory is $XDG_RUNTIME_DIR/<identifier>, or a
    // per-user fallback under the system's temporary directory, created 0700 and refused
    // when another user owns it or others may enter it. `dir` replaces that choice (tests).
    static std::expected<InstanceGuard, std::string> acquire(
        std::string_view identifier, std::optional<std::filesystem::path> dir = std::nullopt);

    // True when this process holds the lock: it is the running instance.
    bool primary() const { return primary_; }

    // Later launch only: hands `launch` over and waits for the running instance to
    // acknowledge it, at most `timeout`.
    std::expected<void, std::string> hand_over(
        const Launch& launch, std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // Running instance only: the listening socket, to watch for readability in the event loop.
    int listen_fd() const { return listener_.get(); }

    // Running instance only: accepts one pending connection, checks that its peer is the same
    // user, reads the launch and acknowledges it. Never blocks for long: a peer that does not
    // send within a short time is dropped. nullopt when nothing usable was pending.
    std::optional<Launch> accept();

    // Carrying the held guard across exec() into the program that goes on with this launch
    // (defined in single_instance_exec.cpp). keep_across_exec() lets the lock and the
    // listening socket survive the exec and names them; the new program image rebuilds the
    // guard from them with adopt(), which checks that they are that lock and that socket.
    struct Inherited {
        int lock_fd = -1;
        int listen_fd = -1;
        std::filesystem::path dir;
    };
    std::expected<Inherited, std::string> keep_across_exec();
    static std::expected<InstanceGuard, std::string> adopt(const Inherited& inherited);

    InstanceGuard(InstanceGuard&&) noexcept = default;
    InstanceGuard& operator=(InstanceGuard&&) noexcept = default;
    ~InstanceGuard();

private:
    InstanceGuard() = default;

    bool primary_ = false;
    std::filesystem::path dir_;
    UniqueFd lock_;
    UniqueFd listener_;
};

}  // namespace vorblin::shell
