/*
 * Starts programs with posix_spawn in two ways. A ChildProcess handle stays with a running child:
 * start() sets up its streams and environment, wait() collects its status once, and
 * kill_and_reap() ends what is left when the handle is destroyed or overwritten. run() instead
 * feeds a program its input, gathers both output streams through poll() and returns when it has
 * ended. In both, the pipe ends meant for the child must be closed in this process after the
 * spawn, or the end of a stream would never be seen.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "files.hpp"
#include "shell/fd.hpp"
#include "temp_dir.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vorblin::testing {

using shell::UniqueFd;
using namespace std::chrono_literals;

namespace {

// Puts both ways to end into one number: exit status 3 gives 3, death by SIGKILL (9) gives 137.
// The waits here do not ask for stopped children, so a status that is not an exit is a signal.
int decode_status(int raw)
{
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// The pointers lead into the strings of `storage`, which must therefore outlive the spawn and stay
// unchanged after this call. The null pointer at the end marks the end of the list for the new
// program.
std::vector<char*> argv_of(std::vector<std::string>& storage)
{
    std::vector<char*> argv;
    for (auto& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    // A copy would destroy the same actions twice.
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct Pipe {
    UniqueFd read, write;
};

// Both ends are close-on-exec, so a child keeps only the copies that dup2 puts on its standard
// streams. If it inherited the write end of its own input, it would never see that input end.
Pipe make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    return { UniqueFd(fds[0]), UniqueFd(fds[1]) };
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(
    const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options)
{
    ChildProcess child;
    if (options.output_file) {
        child.output_file_ = *options.output_file;
    } else {
        child.capture_ = std::make_unique<TempDir>("vorblin-child");
        child.output_file_ = child.capture_->path() / "output.txt";
    }
    // Appending keeps what an existing file already holds, and makes each write go to the current
    // end of the file.
    UniqueFd out(::open(child.output_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!out || !null)
        return std::unexpected(std::string("cannot open the child's streams: ") + std::strerror(errno));

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        // Compares the part before the "=" as a whole: "PATH=/bin" is replaced by an option named
        // PATH, "PATH_X=1" is not. Replaced entries are left out here and added with their new
        // value below.
        for (const auto& [name, value] : options.environment)
            replaced = replaced || text.substr(0, text.find('=')) == name;
        if (!replaced)
            environment.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment)
        environment.push_back(name + "=" + value);

    std::vector<std::string> argv_storage { program.string() };
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    // The pointer lists are built only now that both string lists are complete, since adding to a
    // vector may move its strings.
    auto argv = argv_of(argv_storage);
    auto envp = argv_of(environment);

    Pipe input, reply;
    if (options.talk) {
        input = make_pipe();
        reply = make_pipe();
    }
    // The actions run in the child in the order they are added. The streams have to be in place
    // before everything from 3 upwards is closed, because the originals they are copied from are
    // closed with the rest.
    FileActions files;
    posix_spawn_file_actions_adddup2(&files.actions, options.talk ? input.read.get() : null.get(), 0);
    posix_spawn_file_actions_adddup2(&files.actions, options.talk ? reply.write.get() : out.get(), 1);
    posix_spawn_file_actions_adddup2(&files.actions, out.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
    if (options.cwd)
        posix_spawn_file_actions_addchdir_np(&files.actions, options.cwd->c_str());
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not promise to set errno, hence
    // strerror(error).
    int error = posix_spawn(&pid, program.c_str(), &files.actions, nullptr, argv.data(), envp.data());
    if (error != 0)
        return std::unexpected("cannot start " + program.string() + ": " + std::strerror(error));
    child.pid_ = pid;
    // Only this process's ends move into the handle. The child's ends stay in the local pipes and
    // close on return, so that either side can see the other one finish.
    child.input_ = input.write.release();
    child.reply_ = reply.read.release();
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child.pidfd_ >= 0)
        ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
    return child;
}

// The source is left without a process id and descriptors, so its destructor neither kills the
// child nor closes anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(other.status_),
      capture_(std::move(other.capture_)),
      output_file_(std::move(other.output_file_)),
      input_(std::exchange(other.input_, -1)),
      reply_(std::exchange(other.reply_, -1))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The old child has to end before its members are overwritten, or nothing could reap it
        // any more. The check above keeps a self-assignment from killing the handle's own child.
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        status_ = other.status_;
        capture_ = std::move(other.capture_);
        output_file_ = std::move(other.output_file_);
        input_ = std::exchange(other.input_, -1);
        reply_ = std::exchange(other.reply_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    kill_and_reap();
}

void ChildProcess::kill_and_reap() noexcept
{
    // Once a status is stored the child has been reaped and its id may belong to another process,
    // so no signal may be sent.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        // A signal can interrupt the wait; giving up then would leave a zombie.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
    }
    for (int* fd : { &pidfd_, &input_, &reply_ }) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    pid_ = -1;
    status_.reset();
}

bool ChildProcess::running()
{
    // Looks once without waiting. If the child has ended, this look also reaps it and keeps the
    // status for wait().
    return pid_ > 0 && !wait(0ms);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    // A child can be reaped only once, so later calls answer from the stored status. Without a
    // child this gives nullopt.
    if (status_ || pid_ <= 0)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // Asked before the deadline is checked, so that even a timeout of zero looks once.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = decode_status(status);
            return status_;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // The pid descriptor becomes readable when the child ends; without one, look again soon.
        pollfd watch { pidfd_, POLLIN, 0 };
        ::poll(&watch, pidfd_ >= 0 ? 1 : 0,
            static_cast<int>(pidfd_ >= 0 ? left.count() : std::min<long>(left.count(), 10)));
    }
}

void ChildProcess::signal(int number)
{
    // An id that has been reaped must not be signalled, as it may have been given out again.
    if (pid_ > 0 && !status_)
        ::kill(pid_, number);
}

std::string ChildProcess::output() const
{
    return read_file(output_file_);
}

void ChildProcess::say(std::string_view text)
{
    // A write may take only part of the text: if 4 of 10 bytes go, the other 6 are tried next.
    // Errors other than an interruption end the call without a report.
    while (input_ >= 0 && !text.empty()) {
        ssize_t n = ::write(input_, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_input()
{
    if (input_ >= 0)
        ::close(input_);
    // Marks the input as closed, so that a later say() does nothing and the descriptor is not
    // closed twice.
    input_ = -1;
}

std::string ChildProcess::read_line(std::chrono::milliseconds timeout)
{
    std::string line;
    // One deadline covers the whole line, not each byte.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready { reply_, POLLIN, 0 };
        if (reply_ < 0 || left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return "";
        char c;
        // Reads one byte at a time, so nothing after the newline is taken from the pipe and lost
        // to the next call. At the end of the output, a last line without a newline is still
        // returned.
        if (::read(reply_, &c, 1) != 1 || c == '\n')
            return line;
        line += c;
    }
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    FileActions files;
    posix_spawn_file_actions_adddup2(&files.actions, in.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files.actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files.actions, err.write.get(), STDERR_FILENO);
    std::vector<std::string> argv_storage { program };
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    auto argv = argv_of(argv_storage);

    // A child inherits the limit; this process writes no file while the limit is in force.
    struct rlimit saved { };
    if (options.file_size_limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit limited = saved;
        // Only the soft limit is lowered. The hard limit stays, so this process may raise the soft
        // one again after the spawn.
        limited.rlim_cur = *options.file_size_limit;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &files.actions, nullptr, argv.data(), environ);
    if (options.file_size_limit)
        ::setrlimit(RLIMIT_FSIZE, &saved);
    if (spawned != 0)
        throw std::runtime_error("posix_spawn " + program);
    // While this process held the write ends, reading the output would never reach its end, even
    // after the child had gone.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    RunResult result;
    std::string_view pending = options.input;
    // With nothing to send, the input is closed at once, so a child that reads it sees the end.
    if (pending.empty())
        in.write.reset();
    std::array<char, 8192> buffer {};
    // Runs until both outputs have ended. Both are watched together, since a child can get stuck
    // on a full pipe while only the other one is being read.
    while (out.read || err.read) {
        std::array<pollfd, 3> fds {};
        nfds_t count = 0;
        // Where each stream sits in `fds` in this round, or -1 once it is closed. With the input
        // done, output takes slot 0 and error slot 1.
        int in_slot = -1, out_slot = -1, err_slot = -1;
        if (in.write) {
            in_slot = static_cast<int>(count);
            fds[count++] = { in.write.get(), POLLOUT, 0 };
        }
        if (out.read) {
            out_slot = static_cast<int>(count);
            fds[count++] = { out.read.get(), POLLIN, 0 };
        }
        if (err.read) {
            err_slot = static_cast<int>(count);
            fds[count++] = { err.read.get(), POLLIN, 0 };
        }
        // The minute starts anew with each round, so it limits silence and not the whole run.
        if (::poll(fds.data(), count, 60'000) <= 0)
            throw std::runtime_error("child output stalled: " + program);
        if (in_slot >= 0 && fds[in_slot].revents) {
            ssize_t n = ::write(in.write.get(), pending.data(), pending.size());
            if (n > 0)
                pending.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 || pending.empty())
                in.write.reset();
        }
        auto drain = [&](int slot, UniqueFd& fd, std::string& sink) {
            if (slot < 0 || !fds[slot].revents)
                return;
            // A hang-up without data also wakes the poll. The read then returns 0, which closes
            // the stream and lets the loop end.
            ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n > 0)
                sink.append(buffer.data(), static_cast<std::size_t>(n));
            else
                fd.reset();
        };
        drain(out_slot, out.read, result.out);
        drain(err_slot, err.read, result.err);
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) { }
    result.status = decode_status(raw);
    // Tells a child killed by SIGKILL from one that exited with 137, as `status` is the same for
    // both.
    result.signaled = WIFSIGNALED(raw);
    return result;
}

}  // namespace vorblin::testing
