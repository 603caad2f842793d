#include "backend/process.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <thread>

extern char** environ;

namespace vorblin::backend {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { posix_spawnattr_init(&value); }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

int connect_stream(posix_spawn_file_actions_t* actions, int fd, int target, int null_flags)
{
    if (fd == null_device)
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
    // glibc clears close-on-exec when fd already equals target, so the stream survives exec.
    return posix_spawn_file_actions_adddup2(actions, fd, target);
}

// Direct system calls: the glibc wrappers of these two are declared without C linkage in some
// releases, and older ones have none.
int pidfd_open(pid_t pid) noexcept
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) noexcept
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        abandon();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

Child::~Child()
{
    abandon();
}

void Child::abandon() noexcept
{
    if (pid_ < 0)
        return;
    auto exited = try_wait();
    if (!exited || !*exited) {
        // Still running (or the check failed): collect it whenever it ends, without holding
        // up whoever dropped it. If no thread can be started, the zombie is the lesser harm.
        try {
            std::thread([pid = pid_] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            }).detach();
        } catch (...) {
        }
    }
    pid_ = -1;
    pidfd_.reset();
    status_.reset();
}

bool Child::signal(int signal) noexcept
{
    if (pid_ < 0 || status_)
        return false;
    if (pidfd_)
        return pidfd_send_signal(pidfd_.get(), signal) == 0;
    return ::kill(pid_, signal) == 0;
}

std::expected<bool, int> Child::reap(int flags) noexcept
{
    if (status_)
        return true;
    if (pid_ < 0)
        return std::unexpected(ECHILD);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, flags);
        if (r == pid_) {
            status_ = status;
            return true;
        }
        if (r == 0)
            return false;
        if (errno != EINTR)
            return std::unexpected(errno);
    }
}

std::expected<bool, int> Child::try_wait() noexcept
{
    return reap(WNOHANG);
}

std::expected<int, int> Child::wait() noexcept
{
    auto reaped = reap(0);
    if (!reaped)
        return std::unexpected(reaped.error());
    return *status_;
}

bool Child::wait_exit_for(std::chrono::milliseconds timeout) noexcept
{
    if (status_)
        return true;
    if (timeout < std::chrono::milliseconds(0))
        timeout = std::chrono::milliseconds(0);
    if (!pidfd_) {
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(50)));
        return false;
    }
    pollfd entry { pidfd_.get(), POLLIN, 0 };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int r = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

std::expected<Child, int> spawn(const ProcessCommand& command)
{
    FileActions actions;
    int error = connect_stream(&actions.value, command.stdin_fd, 0, O_RDONLY);
    if (!error)
        error = connect_stream(&actions.value, command.stdout_fd, 1, O_WRONLY);
    if (!error)
        error = connect_stream(&actions.value, command.stderr_fd, 2, O_WRONLY);
    // Close-on-exec covers our own descriptors; this also covers those that a library opened
    // without it, so that no child ever holds a pipe end of another child.
    if (!error)
        error = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
    if (error)
        return std::unexpected(error);

    // The worker thread may block signals, and the process may ignore SIGPIPE: the child
    // starts clean either way, so that SIGTERM ends a server and a closed pipe ends a writer.
    SpawnAttr attr;
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    error = posix_spawnattr_setsigmask(&attr.value, &empty);
    if (!error)
        error = posix_spawnattr_setsigdefault(&attr.value, &all);
    if (!error)
        error = posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error)
        return std::unexpected(error);

    std::vector<std::string> storage;
    storage.reserve(command.args.size() + 1);
    storage.push_back(command.program.string());
    storage.insert(storage.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    error = ::posix_spawn(&pid, storage.front().c_str(), &actions.value, &attr.value, argv.data(), environ);
    if (error)
        return std::unexpected(error);
    // Nobody collects the child before we do, so its id cannot have been reused yet. Without a
    // pidfd (an old kernel) the child is still managed, only waited for by polling.
    return Child(pid, shell::UniqueFd(pidfd_open(pid)));
}

std::expected<Pipe, int> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    return Pipe { shell::UniqueFd(fds[0]), shell::UniqueFd(fds[1]) };
}

int write_all(int fd, std::string_view data) noexcept
{
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    // A SIGPIPE that was pending before belongs to someone else and must stay pending.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int result = 0;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = errno;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (result == EPIPE && !was_pending) {
        timespec zero {};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) { }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace vorblin::backend
