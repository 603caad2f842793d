// Every call into the operating system that is not plain POSIX: the shell, the backend, the
// program's entry and the tools reach the kernel's Linux-only parts through these functions
// alone. platform_linux.cpp is the only implementation today; each function names what a macOS
// implementation would use where it differs, so that a second platform is one more file.
//
// Descriptors returned here are close-on-exec. Functions marked async-signal-safe may be called
// in a forked child before exec.
#pragma once

#include <csignal>
#include <spawn.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorblin::platform {

// ---------------------------------------------------------------------------------------
// Sockets

// The user id of the process at the other end of a connected Unix socket.
// macOS: getpeereid().
std::optional<uid_t> peer_uid(int socket);

// Accepts one pending connection as a non-blocking descriptor; -1 with errno as accept set it.
// macOS: accept() and fcntl() for FD_CLOEXEC and O_NONBLOCK.
int accept_connection(int listener);

// A non-blocking Unix stream socket; -1 on failure.
// macOS: socket() and fcntl().
int local_stream_socket();

// A blocking IPv4 TCP socket; -1 on failure.
// macOS: socket() and fcntl().
int tcp_socket();

// Whether `fd` is a Unix socket that listens.
// macOS: SO_ACCEPTCONN, and getsockname() for the family (there is no SO_DOMAIN).
bool is_listening_local_socket(int fd);

// send(), which with `dont_wait` does not block (EAGAIN instead) even on a blocking socket. A
// peer that has gone gives EPIPE: the program ignores SIGPIPE (see shell/io.hpp).
// macOS: the same, MSG_DONTWAIT included.
ssize_t send_some(int socket, const void* data, std::size_t size, bool dont_wait);

// ---------------------------------------------------------------------------------------
// Per-user directories

// The user's home directory: $HOME when absolute, else the password database's entry.
// (The same on macOS.)
std::optional<std::filesystem::path> home_dir();

// A directory for sockets and locks that only this user may enter: $XDG_RUNTIME_DIR when it is
// what the base-directory rules promise (absolute, a directory of this user, closed to others),
// else nullopt. macOS: confstr(_CS_DARWIN_USER_TEMP_DIR), checked the same way.
std::optional<std::filesystem::path> private_runtime_dir();

// The user's cache directory: $XDG_CACHE_HOME when absolute, else ~/.cache. Not created.
// macOS: ~/Library/Caches.
std::optional<std::filesystem::path> user_cache_dir();

// The user's data directory: $XDG_DATA_HOME when absolute (a relative one is invalid by the
// base-directory rules and ignored), else ~/.local/share. Not created.
// macOS: ~/Library/Application Support.
std::expected<std::filesystem::path, std::string> user_data_dir();

// ---------------------------------------------------------------------------------------
// This process

// The arguments this process was started with, argv[0] included.
// macOS: _NSGetArgc() and _NSGetArgv().
std::vector<std::string> own_arguments();

// A variable of the environment: its value now, or else the value it had when the process
// started (a library may have taken it out of the environment before main() ran).
// macOS: getenv(), then _NSGetEnviron() as it was at start.
std::optional<std::string> startup_variable(std::string_view name);

// What the desktop's launcher handed this process for bringing its window to the front: the
// Wayland activation token (XDG_ACTIVATION_TOKEN) and the X11 startup id (DESKTOP_STARTUP_ID),
// each as it was at start, empty when none. macOS: none (the system activates the application).
struct LaunchTokens {
    std::string activation_token;
    std::string startup_id;
};
LaunchTokens launch_tokens();

// Full path of the running executable, links resolved.
// macOS: _NSGetExecutablePath() and realpath().
std::expected<std::filesystem::path, std::string> executable_path();

// Whether the environment names a display for the toolkit to connect to, without connecting:
// X11's DISPLAY or Wayland's WAYLAND_DISPLAY, not empty. macOS: always true.
bool display_named() noexcept;

// Blocks of a megabyte and more come from the system and go back to it when freed. Left to
// itself, the allocator raises that bound once such a block is freed and serves the next ones
// from its heap, where they leave holes it keeps: the window-sized images of the first frames
// left a third of the program's own memory (13 MiB) so. macOS: nothing to do (large blocks get
// pages of their own there and give them back when freed).
void return_large_blocks_when_freed() noexcept;

// The name that process lists show for this process. macOS: none (pthread_setname_np names
// the main thread only).
void set_process_name(const char* name);

// ---------------------------------------------------------------------------------------
// Other processes

// A process of this machine: its id and, where the system offers one, a pin on it. Signals go
// through the pin, so that they can never reach a process that took over the id after this one
// ended and was collected; the pin's descriptor becomes readable once the process has ended.
// Without a pin, signals go to the id by kill() and the end can only be polled for.
// Linux: a pidfd. macOS: no pin for signals (kill() on the id); a kqueue with EVFILT_PROC and
// NOTE_EXIT for the id is the descriptor that becomes readable.
class ProcessHandle {
public:
    ProcessHandle() noexcept = default;
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    // A handle on `pid`, pinned when the system lets it. Unpinned, errno says why: ESRCH when
    // there is no such process; anything else when the system offers no pin here, and the
    // caller falls back to polling and kill().
    static ProcessHandle open(pid_t pid) noexcept;

    pid_t pid() const noexcept { return pid_; }
    bool pinned() const noexcept { return pin_ >= 0; }
    // Readable once the process has ended; -1 when unpinned.
    int exit_descriptor() const noexcept { return pin_; }

    // Sends `signal` through the pin, else to the id by kill(); false on failure or when the
    // handle names no process (never a process group).
    bool signal(int signal) const noexcept;

    // A second handle on the same process, pinned when this one is (a pin that cannot be copied
    // leaves the copy unpinned).
    ProcessHandle copy() const noexcept;

private:
    ProcessHandle(pid_t pid, int pin) noexcept : pid_(pid), pin_(pin) { }
    pid_t pid_ = -1;
    int pin_ = -1;
};

// What the kernel tells about a process of this machine.
struct ProcessFacts {
    uid_t uid = 0;
    // When it started, in clock ticks since boot: with the id it names one process for good.
    unsigned long long start_ticks = 0;
    // Ended and not yet collected (or being torn down): it runs no more code.
    bool ended = false;
    std::vector<std::string> argv;  // empty when the kernel shows none
};
// macOS: proc_pidinfo(PROC_PIDTBSDINFO) for uid, start time and state; sysctl(KERN_PROCARGS2)
// for the arguments.
std::optional<ProcessFacts> process_facts(pid_t pid);

// A TCP socket of this machine (its network namespace) that listens on a given port.
struct TcpListener {
    std::uint64_t socket = 0;  // the socket's identity, as open_sockets() names it
    uid_t uid = 0;             // who made it
    bool ipv6 = false;
    // The local address in network byte order; an IPv4 address in the first four bytes.
    std::array<std::uint8_t, 16> address {};
};

// Every TCP socket that listens on `port`, IPv4 and IPv6, whoever holds it; an errno value when
// the kernel does not tell. Linux: a sock_diag dump (NETLINK_SOCK_DIAG, inet_diag of TCP sockets
// in the listening state), whose inode is the socket's identity. macOS: proc_listallpids() and,
// per process, proc_pidinfo(PROC_PIDLISTFDS) and proc_pidfdinfo(PROC_PIDFDSOCKETINFO) for its TCP
// sockets in TSI_S_LISTEN on insi_lport, with soi_so as the identity and the process's uid
// (PROC_PIDTBSDINFO) as their maker's.
std::expected<std::vector<TcpListener>, int> tcp_listeners(std::uint16_t port);

// The identities of the sockets that process `pid` holds open; an errno value when they cannot
// be read (ESRCH: no such process). Linux: the "socket:[INODE]" links of /proc/PID/fd.
// macOS: proc_pidinfo(PROC_PIDLISTFDS), then proc_pidfdinfo(PROC_PIDFDSOCKETINFO) for soi_so.
std::expected<std::vector<std::uint64_t>, int> open_sockets(pid_t pid);

// ---------------------------------------------------------------------------------------
// Starting children

// Makes the child that posix_spawn() starts with these actions and attributes inherit no
// descriptor above 2 but those the actions place there. Call it after the attributes' flags are
// set and the standard streams' actions added. Returns 0 or an error number.
// macOS: POSIX_SPAWN_CLOEXEC_DEFAULT added to the attributes' flags.
int close_others_at_spawn(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes);

// A pipe whose two ends are close-on-exec (and non-blocking if asked); false with errno.
// macOS: pipe() and fcntl().
bool cloexec_pipe(int (&fds)[2], bool nonblocking) noexcept;

// In a forked child: asks the kernel to send `signal` when the parent ends, and returns false when
// `parent` is gone already (nobody would ever end this child then). Async-signal-safe.
// macOS: none; returns getppid() == parent (the server record's sweep ends a left server).
bool tie_to_parent(pid_t parent, int signal = SIGTERM) noexcept;

// Closes every descriptor from `lowest` up except `keep`. Async-signal-safe.
// macOS: a close() loop up to getdtablesize().
void close_descriptors_except(int lowest, int keep) noexcept;

// ---------------------------------------------------------------------------------------
// Timers

// A non-blocking descriptor that becomes readable when its deadline has passed; -1 on failure.
// macOS: a kqueue with one EVFILT_TIMER.
int deadline_timer();

// Sets the timer's deadline on the steady clock; nullopt disarms it. False on failure.
bool arm_deadline_timer(int timer, std::optional<std::chrono::steady_clock::time_point> deadline);
// Takes the expiry that made the timer readable. macOS: kevent() collecting the timer event.
void consume_deadline_timer(int timer);

// ---------------------------------------------------------------------------------------
// Readiness of several descriptors

// A descriptor that is readable while any descriptor watched through it is readable (or hung
// up); -1 on failure. macOS: kqueue().
int readiness_set();
// Adds `fd` to the set, or takes it out again; false on failure. macOS: kevent() with
// EVFILT_READ, EV_ADD or EV_DELETE.
bool watch_readable(int set, int fd);
void unwatch(int set, int fd);
// Without waiting, the watched descriptors that are ready now: their number (at most
// `ready.size()`), or -1 with errno. macOS: kevent() with a zero timeout.
int ready_descriptors(int set, std::span<int> ready);

}  // namespace vorblin::platform
