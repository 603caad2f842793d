// The single-instance guard: one running shell per user. An flock()ed lock file in a per-user
// directory that only the user can enter, and a Unix socket beside it on which the running
// instance takes later launches. Unlike a guard on the session bus it works without one, and
// a crashed instance releases it by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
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
    // What the launcher gave this launch so that the running instance may come to the front
    // on a desktop that prevents focus stealing: the Wayland activation token
    // (XDG_ACTIVATION_TOKEN) and the X11 startup id (DESKTOP_STARTUP_ID). Empty when none.
    // They are credentials of a kind: never written to a log.
    std::string activation_token {};
    std::string startup_id {};
};

// This process's own launch: its arguments, working directory and the launcher's tokens.
Launch current_launch();

// How a later launch ended its hand-over.
enum class HandOver {
    Delivered,  // the running instance took the launch: this process ends with status 0
    TookOver,   // the instance was on its way out and has ended: this process is the new one
};

class InstanceGuard {
public:
    // Takes the guard for `identifier`. The directory is $XDG_RUNTIME_DIR/<identifier>; when
    // that is unusable, a per-user directory under /tmp, and when that is not safely ours
    // either, one under the user's cache directory. A directory of our own that others may
    // enter is made private again; one that belongs to someone else is passed over. `dir`
    // replaces that choice (tests); it is made private when it is ours, refused otherwise.
    static std::expected<InstanceGuard, std::string> acquire(
        std::string_view identifier, std::optional<std::filesystem::path> dir = std::nullopt);

    // True when this process holds the lock: it is the running instance.
    bool primary() const { return primary_; }

    // Later launch only: hands `launch` over and waits for the running instance to
    // acknowledge it, at most `timeout`. An instance on its way out no longer listens but
    // still holds the lock: then this waits for it to end, at most `leave_timeout`, takes the
    // guard and reports TookOver; from then on primary() is true.
    std::expected<HandOver, std::string> hand_over(const Launch& launch,
        std::chrono::milliseconds timeout = std::chrono::seconds(3),
        std::chrono::milliseconds leave_timeout = std::chrono::seconds(20));

    // Running instance only: the descriptor to watch for readability in the event loop. It
    // becomes readable when a later launch connects or sends, and when a peer's time is up.
    int listen_fd() const { return poller_.get(); }

    // Running instance only, when listen_fd() is readable: accepts pending connections and
    // reads what their peers have sent so far, never waiting for anything. Peers of another
    // user, malformed launches and peers that do not complete their launch within a short
    // time are dropped. Returns one complete launch, acknowledged; nullopt when none is
    // complete yet. Call it again while the descriptor stays readable.
    std::optional<Launch> accept();

    // Running instance only, when its event loop has ended: no later launch is taken any
    // more. The lock stays held until the guard goes, so a later launch waits for it and
    // then becomes the running instance itself.
    void stop_listening();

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
    friend struct TestAccess;
    InstanceGuard() = default;

    struct Peer {
        UniqueFd fd;
        std::chrono::steady_clock::time_point deadline;
        std::string received;
    };

    bool try_lock();
    std::expected<void, std::string> listen();
    // Sets up the readiness descriptor around listener_ (also for an adopted listener).
    std::expected<void, std::string> watch();
    void drop(int fd);
    void arm_timer();

    bool primary_ = false;
    std::filesystem::path dir_;
    UniqueFd lock_;
    UniqueFd listener_;
    UniqueFd poller_;
    UniqueFd timer_;
    std::map<int, Peer> peers_;
    std::deque<int> arrival_;  // peers by age, for dropping the oldest when there are too many
};

}  // namespace vorblin::shell
