#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace devbackend_test {

using vorblin::shell::UniqueFd;

namespace {

int decode_status(int raw, bool* signaled = nullptr)
{
    if (signaled)
        *signaled = WIFSIGNALED(raw);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

struct Pipe {
    UniqueFd read, write;
};

Pipe make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    return { UniqueFd(fds[0]), UniqueFd(fds[1]) };
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "devbackend-test.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Json Outcome::json() const
{
    return Json::parse(out, nullptr, false);
}

Outcome run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    FileActions files;
    posix_spawn_file_actions_adddup2(&files.actions, in.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files.actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files.actions, err.write.get(), STDERR_FILENO);
    auto argv = argv_of(program, args);

    // A child inherits the limit; this process writes no file while the limit is in force.
    struct rlimit saved { };
    if (options.file_size_limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit limited = saved;
        limited.rlim_cur = *options.file_size_limit;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &files.actions, nullptr, argv.data(), environ);
    if (options.file_size_limit)
        ::setrlimit(RLIMIT_FSIZE, &saved);
    if (spawned != 0)
        throw std::runtime_error("posix_spawn " + program);
    in.read.reset();
    out.write.reset();
    err.write.reset();

    Outcome outcome;
    std::string_view pending = options.input;
    if (pending.empty())
        in.write.reset();
    std::array<char, 8192> buffer {};
    while (out.read || err.read) {
        std::array<pollfd, 3> fds {};
        nfds_t count = 0;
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
            ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n > 0)
                sink.append(buffer.data(), static_cast<std::size_t>(n));
            else
                fd.reset();
        };
        drain(out_slot, out.read, outcome.out);
        drain(err_slot, err.read, outcome.err);
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) { }
    outcome.status = decode_status(raw, &outcome.signaled);
    return outcome;
}

std::string backend_path()
{
    return DEVBACKEND_BINARY;
}

Outcome backend(const std::vector<std::string>& args, const std::string& input)
{
    return run(backend_path(), args, { input, std::nullopt });
}

Outcome backend_action(const std::string& action, const std::filesystem::path& data_dir, const Json& record)
{
    return backend({ action, "--data-dir", data_dir.string() }, record.is_null() ? "" : record.dump());
}

Child::Child(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid))
{
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
    }
    return *this;
}

Child::~Child()
{
    kill_and_reap();
}

void Child::kill_and_reap() noexcept
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
        pid_ = -1;
    }
    pidfd_.reset();
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    pollfd fd { pidfd_.get(), POLLIN, 0 };
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) != pid_)
        return std::nullopt;
    pid_ = -1;
    return decode_status(raw);
}

bool Child::running()
{
    if (pid_ <= 0)
        return false;
    pollfd fd { pidfd_.get(), POLLIN, 0 };
    return ::poll(&fd, 1, 0) == 0;
}

void Child::signal(int number)
{
    if (pid_ > 0)
        ::kill(pid_, number);
}

Child spawn(
    const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log)
{
    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &files.actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO);
    auto argv = argv_of(program, args);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &files.actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("posix_spawn " + program);
    return Child(pid);
}

std::string HttpResponse::header(const std::string& name) const
{
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

UniqueFd connect_loopback(int port)
{
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    return socket_fd;
}

}  // namespace

bool can_connect(int port)
{
    return static_cast<bool>(connect_loopback(port));
}

std::optional<HttpResponse> http_get(
    int port, const std::string& path, const std::optional<std::string>& host_line)
{
    UniqueFd socket_fd = connect_loopback(port);
    if (!socket_fd)
        return std::nullopt;
    std::string host = host_line.value_or("Host: 127.0.0.1:" + std::to_string(port));
    std::string request = "GET " + path + " HTTP/1.1\r\n" + (host.empty() ? "" : host + "\r\n")
        + "Origin: vorblin://localhost\r\nConnection: close\r\n\r\n";
    if (::send(socket_fd.get(), request.data(), request.size(), MSG_NOSIGNAL)
        != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string raw;
    std::array<char, 8192> buffer {};
    for (;;) {
        pollfd fd { socket_fd.get(), POLLIN, 0 };
        if (::poll(&fd, 1, 10'000) <= 0)
            return std::nullopt;
        ssize_t n = ::recv(socket_fd.get(), buffer.data(), buffer.size(), 0);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        raw.append(buffer.data(), static_cast<std::size_t>(n));
    }
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return std::nullopt;
    HttpResponse response;
    response.body = raw.substr(head_end + 4);
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12)
        return std::nullopt;
    response.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.headers[name] = value;
    }
    return response;
}

int free_port()
{
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    ::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string read_file(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

}  // namespace devbackend_test
