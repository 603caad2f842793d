#include "backend/process.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "shell/expected.hpp"
#include "shell/platform.hpp"

extern char** environ;

namespace vorblin::backend {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
template <class T, int (*init)(T*), int (*destroy)(T*)> struct SpawnObject {
    T value;
    SpawnObject() { init(&value); }
    ~SpawnObject() { destroy(&value); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
};

using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
    posix_spawn_file_actions_destroy>;

int connect_stream(posix_spawn_file_actions_t* actions, int fd, int target, int null_flags)
{
    if (fd == null_device)
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
    // glibc clears close-on-exec when fd already equals target, so the stream survives exec.
    return posix_spawn_file_actions_adddup2(actions, fd, target);
}

// The program path and argument vector of `command`, as exec takes them.
struct Argv {
    explicit Argv(const ProcessCommand& command)
    {
        storage.reserve(command.args.size() + 1);
        storage.push_back(command.program.string());
        storage.insert(storage.end(), command.args.begin(), command.args.end());
        pointers.reserve(storage.size() + 1);
        for (auto& arg : storage)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
    }
    const char* program() const { return storage.front().c_str(); }
    char* const* argv() const { return pointers.data(); }

    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

// The one thread that starts tied children. It never ends: the kernel sends a child's
// parent-death signal when the thread that forked it ends, not when the process does.
class TiedSpawner {
public:
    static TiedSpawner& instance()
    {
        // Initialised once; a failure to start the thread throws and is tried again next time.
        static std::shared_ptr<TiedSpawner> spawner = start();
        return *spawner;
    }

    void run(const std::function<void()>& work)
    {
        Task task { &work };
        std::unique_lock lock(mutex_);
        tasks_.push_back(&task);
        changed_.notify_all();
        changed_.wait(lock, [&] { return task.done; });
    }

private:
    struct Task {
        const std::function<void()>* work;
        bool done = false;
    };

    static std::shared_ptr<TiedSpawner> start()
    {
        auto spawner = std::make_shared<TiedSpawner>();
        // With every signal blocked on this thread no handler of the shell can run in a
        // forked child before it has reset them, and the thread takes no signal meant for others.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread([spawner] { spawner->loop(); }).detach();
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return spawner;
    }

    [[noreturn]] void loop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !tasks_.empty(); });
            Task* task = tasks_.front();
            tasks_.pop_front();
            lock.unlock();
            (*task->work)();
            lock.lock();
            task->done = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Task*> tasks_;
};

// Tells the spawning thread why the child could not be started, and ends the child.
[[noreturn]] void fail_tied(int report, int error) noexcept
{
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// In the child, before exec: only async-signal-safe calls from here on, and no memory written
// but this frame's (the child may share the spawner's address space until it has called exec).
// Every way out but exec writes an error number to `report`: its end of file alone means that
// the program runs.
[[noreturn]] void exec_tied(
    const Argv& argv, const int (&streams)[3], pid_t parent, int report, int death_signal) noexcept
{
    if (!platform::tie_to_parent(parent, death_signal)) {
        // The parent is gone already, or the kernel refused: nobody would ever end this child.
        fail_tied(report, ESRCH);
    }
    // Lift every source above 2 first, so that placing one cannot overwrite another.
    const int lifted = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0)
        fail_tied(report, errno);
    report = lifted;
    int error = 0;
    int sources[3];
    for (int i = 0; i < 3 && !error; ++i) {
        sources[i] = streams[i];
        if (streams[i] != null_device && (sources[i] = ::fcntl(streams[i], F_DUPFD, 3)) < 0)
            error = errno;
    }
    for (int i = 0; i < 3 && !error; ++i) {
        int source = sources[i];
        if (source == null_device)
            source = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (source < 0 || (source != i && ::dup2(source, i) < 0))
            error = errno;
    }
    // Everything above 2 goes but the report pipe, which closes itself on exec.
    platform::close_descriptors_except(3, report);
    if (!error) {
        struct sigaction by_default { };
        by_default.sa_handler = SIG_DFL;
        for (int number = 1; number < NSIG; ++number)
            (void)::sigaction(number, &by_default, nullptr);
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::execve(argv.program(), argv.argv(), environ);
        error = errno;
    }
    fail_tied(report, error ? error : ENOEXEC);
}

// Starts the tied child without copying the shell's address space, which in the large UI
// process costs more than ten times what the program's own start does: the calling thread is
// suspended until the child has called exec or ended, and the child runs on that thread's
// stack. All signals are blocked on the spawner thread, so no handler of the shell runs in the
// child before exec_tied has reset them.
pid_t vfork_tied(
    const Argv& argv, const int (&streams)[3], pid_t parent, int report, int death_signal) noexcept
{
    const pid_t pid = ::vfork();
    if (pid == 0)
        exec_tied(argv, streams, parent, report, death_signal);
    return pid;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : process_(std::move(other.process_)), status_(std::exchange(other.status_, std::nullopt))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        abandon();
        process_ = std::move(other.process_);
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
    if (process_.pid() < 0)
        return;
    auto exited = try_wait();
    if (!exited || !*exited) {
        // Still running (or the check failed): collect it whenever it ends, without holding
        // up whoever dropped it. If no thread can be started, the zombie is the lesser harm.
        try {
            std::thread([pid = process_.pid()] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            }).detach();
        } catch (...) {
        }
    }
    process_ = platform::ProcessHandle();
    status_.reset();
}

bool Child::signal(int signal) noexcept
{
    if (process_.pid() < 0 || status_)
        return false;
    return process_.signal(signal);
}

std::expected<bool, int> Child::reap(int flags) noexcept
{
    if (status_)
        return true;
    const pid_t pid = process_.pid();
    if (pid < 0)
        return std::unexpected(ECHILD);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, flags);
        if (r == pid) {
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
    VORBLIN_TRY(reap(0));
    return *status_;
}

bool Child::wait_exit_for(std::chrono::milliseconds timeout) noexcept
{
    if (status_)
        return true;
    if (timeout < std::chrono::milliseconds(0))
        timeout = std::chrono::milliseconds(0);
    if (!process_.pinned()) {
        std::this_thread::sleep_for(std::min(timeout, check_interval));
        return false;
    }
    pollfd entry { process_.exit_descriptor(), POLLIN, 0 };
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
    // Close-on-exec covers our own descriptors; this also covers those that a library opened
    // without it, so that no child ever holds a pipe end of another child.
    if (!error)
        error = platform::close_others_at_spawn(actions.value, attr.value);
    if (error)
        return std::unexpected(error);

    const Argv argv(command);
    pid_t pid = -1;
    error = ::posix_spawn(&pid, argv.program(), &actions.value, &attr.value, argv.argv(), environ);
    if (error)
        return std::unexpected(error);
    // Nobody collects the child before we do, so its id cannot have been reused yet. Without a
    // pin the child is still managed, only waited for by polling.
    return Child(platform::ProcessHandle::open(pid));
}

std::expected<Child, int> spawn_tied_here(const ProcessCommand& command, int death_signal)
{
    const Argv argv(command);
    const int streams[3] = { command.stdin_fd, command.stdout_fd, command.stderr_fd };
    const pid_t parent = ::getpid();
    // Reports a failed exec: end of file means the exec happened.
    auto report = make_pipe();
    if (!report)
        return std::unexpected(report.error());
    const pid_t pid = vfork_tied(argv, streams, parent, report->write.get(), death_signal);
    if (pid < 0)
        return std::unexpected(errno);
    report->write.reset();
    int error = 0;
    ssize_t n;
    while ((n = ::read(report->read.get(), &error, sizeof error)) < 0 && errno == EINTR) { }
    Child child(platform::ProcessHandle::open(pid));
    if (n > 0) {
        (void)child.wait();
        return std::unexpected(error ? error : ENOEXEC);
    }
    return child;
}

std::expected<Child, int> spawn_tied(const ProcessCommand& command, int death_signal)
{
    std::expected<Child, int> result = std::unexpected(EAGAIN);
    try {
        TiedSpawner::instance().run([&] { result = spawn_tied_here(command, death_signal); });
    } catch (...) {
        return std::unexpected(EAGAIN);
    }
    return result;
}

bool end_process(const platform::ProcessHandle& process, std::chrono::milliseconds grace,
    const std::function<bool()>& hurry) noexcept
{
    auto ended_within = [&process](std::chrono::milliseconds timeout) {
        pollfd exited { process.exit_descriptor(), POLLIN, 0 };
        int r;
        while ((r = ::poll(&exited, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) { }
        return r != 0;  // an error counts as gone: there is nothing left to wait on
    };
    if (!process.pinned())
        return true;
    (void)process.signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const auto left
            = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (hurry && hurry()))
            break;
        if (ended_within(hurry ? std::min(left, check_interval) : left))
            return true;
    }
    (void)process.signal(SIGKILL);
    return ended_within(std::chrono::milliseconds(1000));
}

ChildGroup::ChildGroup()
{
    if (auto pipe = make_pipe()) {
        closed_read_ = std::move(pipe->read);
        closed_write_ = std::move(pipe->write);
    }
}

ChildGroup::Member::~Member()
{
    if (group_)
        group_->leave(id_);
}

std::expected<ChildGroup::Started, int> ChildGroup::spawn(const ProcessCommand& command)
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return std::unexpected(ECANCELED);
    // Tied to the shell's life: when it dies without closing the group (kill -9, a crash, a
    // lost display), the kernel ends its actions. SIGKILL, as nobody is left to read an answer
    // or to follow up a SIGTERM that a hung backend ignores.
    Child child = VORBLIN_TRY(backend::spawn_tied(command, SIGKILL));
    const std::uint64_t id = next_id_++;
    // A handle of its own: when pinned, signalling through it can never reach a process that
    // took over the id after the member's own thread collected the child.
    members_.emplace(id, child.handle());
    return Started { std::move(child), Member(this, id) };
}

std::expected<ChildGroup::Member, int> ChildGroup::adopt(const Child& child)
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return std::unexpected(ECANCELED);
    const std::uint64_t id = next_id_++;
    members_.emplace(id, child.handle());
    return Member(this, id);
}

void ChildGroup::leave(std::uint64_t id) noexcept
{
    std::lock_guard lock(mutex_);
    members_.erase(id);
}

void ChildGroup::signal_all(int signal) noexcept
{
    for (auto& [id, entry] : members_) {
        (void)entry.signal(signal);
    }
}

void ChildGroup::close(std::chrono::milliseconds grace) noexcept
{
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        signal_all(SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        bool running = false;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, entry] : members_) {
                pollfd exited { entry.exit_descriptor(), POLLIN, 0 };
                running = running || !entry.pinned() || ::poll(&exited, 1, 0) == 0;
            }
            if (!running || std::chrono::steady_clock::now() >= deadline) {
                if (running)
                    signal_all(SIGKILL);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whoever still waits on a member (a grandchild may hold its output open) gives up now.
    closed_write_.reset();
}

std::expected<Pipe, int> make_pipe()
{
    int fds[2];
    if (!platform::cloexec_pipe(fds, false))
        return std::unexpected(errno);
    return Pipe { shell::UniqueFd(fds[0]), shell::UniqueFd(fds[1]) };
}

}  // namespace vorblin::backend
