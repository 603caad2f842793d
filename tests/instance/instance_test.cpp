// The single-instance guard between real processes and between guards of one process
// (flock() locks belong to the open file, so two guards in one process exclude each other
// just as two processes do).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/scratch.hpp"
#include "shell/single_instance.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vorblin::shell::InstanceGuard;
using vorblin::shell::Launch;
using vorblin::shell::UniqueFd;
using vorblin::testing::TempDir;
namespace fs = std::filesystem;

const std::string no_answer = "Vorblin läuft bereits, antwortet aber nicht";

// A peer process; killed and reaped if the test has not waited for it.
class Child {
public:
    Child(std::vector<std::string> args, const fs::path& cwd, bool pipe_io)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = { -1, -1 }, out[2] = { -1, -1 };
        if (pipe_io) {
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe2 failed");
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        }
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        args.insert(args.begin(), VORBLIN_INSTANCE_PEER);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (pipe_io) {
            ::close(in[0]);
            ::close(out[1]);
            stdin_.reset(in[1]);
            stdout_.reset(out[0]);
        }
        if (rc != 0)
            throw std::runtime_error("posix_spawn failed");
    }
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // One line of the child's output, or "" at its end or after the deadline.
    std::string read_line(std::chrono::milliseconds timeout = 10s)
    {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p { stdout_.get(), POLLIN, 0 };
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char c;
            if (::read(stdout_.get(), &c, 1) != 1 || c == '\n')
                return line;
            line += c;
        }
    }

    void kill_now() { ::kill(pid_, SIGKILL); }

    // The exit status, or -1 when the child did not end in time.
    int wait(std::chrono::milliseconds timeout = 10s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::poll(nullptr, 0, 10);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    UniqueFd stdin_;
    UniqueFd stdout_;
};

// Waits for a launch on the running instance's socket, as the event loop would.
std::optional<Launch> next_launch(InstanceGuard& guard, std::chrono::milliseconds timeout = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p { guard.listen_fd(), POLLIN, 0 };
        if (::poll(&p, 1, 100) > 0)
            if (auto launch = guard.accept())
                return launch;
    }
    return std::nullopt;
}

UniqueFd connect_to(const fs::path& dir)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

TEST(Guard, FirstAcquireIsPrimaryInAPrivateDirectory)
{
    TempDir tmp;
    const auto dir = tmp.path() / "guard";
    auto guard = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    EXPECT_TRUE(guard->primary());

    struct stat st { };
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((dir / "instance.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_TRUE(::fcntl(guard->listen_fd(), F_GETFD) & FD_CLOEXEC);
    // Nothing pending: accept() returns at once instead of blocking the event loop.
    EXPECT_FALSE(guard->accept().has_value());
    EXPECT_FALSE(guard->hand_over({}, 100ms).has_value());

    // A later launch in this very process is not primary either.
    auto second = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(second->primary());
    EXPECT_EQ(second->listen_fd(), -1);
}

TEST(Guard, SecondProcessHandsItsArgumentsAndDirectoryOver)
{
    TempDir tmp;
    const auto dir = tmp.path() / "guard";
    auto guard = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    ASSERT_TRUE(guard->primary());

    // Arguments pass byte for byte: spaces, UTF-8, an empty one, and bytes that are no UTF-8.
    const std::vector<std::string> args = { "--öffnen", "zwei Wörter", "", "\xff\xfe" };
    const auto cwd = tmp.path() / "arbeits verzeichnis";
    fs::create_directory(cwd);
    std::vector<std::string> peer_args = { "secondary", dir.string() };
    peer_args.insert(peer_args.end(), args.begin(), args.end());
    Child peer(peer_args, cwd, false);

    auto launch = next_launch(*guard);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->args, args);
    EXPECT_EQ(launch->cwd, cwd.string());
    EXPECT_EQ(peer.wait(), 0);
}

TEST(Guard, NextLaunchBecomesPrimaryWhenTheRunningInstanceDies)
{
    TempDir tmp;
    const auto dir = tmp.path() / "guard";
    Child first({ "primary", dir.string() }, tmp.path(), true);
    ASSERT_EQ(first.read_line(), "ready");

    auto blocked = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(blocked.has_value()) << blocked.error();
    EXPECT_FALSE(blocked->primary());

    // Killed without any clean-up: its socket file stays behind, its lock goes with it.
    first.kill_now();
    ASSERT_NE(first.wait(), -1);
    ASSERT_TRUE(fs::exists(dir / "instance.sock"));

    auto guard = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    ASSERT_TRUE(guard->primary());

    // The stale socket has been replaced by one that answers.
    auto later = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(later.has_value()) << later.error();
    ASSERT_FALSE(later->primary());
    auto handed = std::async(std::launch::async, [&] { return later->hand_over({ { "x" }, "/" }, 10s); });
    auto launch = next_launch(*guard);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->args, std::vector<std::string> { "x" });
    auto result = handed.get();
    EXPECT_TRUE(result.has_value()) << result.error();
}

TEST(Guard, UnsafeDirectoriesAreRefused)
{
    // Each preparation returns false when it cannot be made here.
    struct Case {
        const char* name;
        std::function<bool(const fs::path& dir, const fs::path& tmp)> prepare;
    };
    auto with_mode = [](mode_t mode) {
        return [mode](const fs::path& d, const fs::path&) {
            return ::mkdir(d.c_str(), mode) == 0 && ::chmod(d.c_str(), mode) == 0;
        };
    };
    const std::vector<Case> cases = {
        { "open to others", with_mode(0755) },
        { "open to the group", with_mode(0770) },
        { "enterable by others", with_mode(0701) },
        { "symlink to a private directory",
            [](const fs::path& d, const fs::path& tmp) {
                fs::create_directory_symlink(tmp / "real", d);
                return ::mkdir((tmp / "real").c_str(), 0700) == 0;
            } },
        { "a file",
            [](const fs::path& d, const fs::path&) {
                UniqueFd fd(::open(d.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                return bool(fd);
            } },
        // Changing the owner needs root; as another user the case is left out.
        { "another user's",
            [](const fs::path& d, const fs::path&) {
                return ::mkdir(d.c_str(), 0700) == 0 && ::chown(d.c_str(), 65534, 65534) == 0;
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto dir = tmp.path() / "guard";
        if (!c.prepare(dir, tmp.path()))
            continue;
        auto guard = InstanceGuard::acquire("de.vorblin.test", dir);
        ASSERT_FALSE(guard.has_value());
        EXPECT_FALSE(guard.error().empty());
        EXPECT_FALSE(fs::exists(tmp.path() / "real" / "instance.lock"));
        std::error_code ec;
        EXPECT_FALSE(fs::exists(dir / "instance.lock", ec));
    }
}

TEST(Guard, SilentOrMalformedPeersDoNotHoldUpAccept)
{
    TempDir tmp;
    const auto dir = tmp.path() / "guard";
    auto guard = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(guard.has_value()) << guard.error();

    struct Case {
        const char* name;
        std::string bytes;  // what the peer sends; it then stays connected
    };
    const std::vector<Case> cases = {
        { "sends nothing", "" },
        { "half a length", std::string("\0\0", 2) },
        { "length beyond the bound", std::string("\x7f\xff\xff\xff", 4) },
        { "fewer bytes than announced", std::string("\0\0\0\x10/tmp\0", 9) },
        { "strings not ended", std::string("\0\0\0\x04/tmp", 8) },
        { "empty message", std::string("\0\0\0\0", 4) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = connect_to(dir);
        ASSERT_EQ(::send(peer.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(c.bytes.size()));
        // The bound here only guards against a hang; the guard's own limit is far below it.
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(guard->accept().has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // The peer gets no acknowledgement.
        char ack;
        EXPECT_LE(::recv(peer.get(), &ack, 1, MSG_DONTWAIT), 0);
    }

    // After all of them a proper launch still gets through.
    auto later = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(later.has_value()) << later.error();
    auto handed = std::async(std::launch::async, [&] { return later->hand_over({ {}, "/home" }, 10s); });
    auto launch = next_launch(*guard);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->cwd, "/home");
    EXPECT_TRUE(launch->args.empty());
    auto result = handed.get();
    EXPECT_TRUE(result.has_value()) << result.error();
}

TEST(Guard, HandOverFailsWhenTheRunningInstanceDoesNotAnswer)
{
    struct Case {
        const char* name;
        bool remove_socket;
    };
    for (const auto& c : { Case { "never accepts", false }, Case { "socket gone", true } }) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto dir = tmp.path() / "guard";
        Child running({ "primary", dir.string() }, tmp.path(), true);
        ASSERT_EQ(running.read_line(), "ready");
        if (c.remove_socket)
            fs::remove(dir / "instance.sock");

        auto later = InstanceGuard::acquire("de.vorblin.test", dir);
        ASSERT_TRUE(later.has_value()) << later.error();
        ASSERT_FALSE(later->primary());
        auto result = later->hand_over({ { "a" }, "/" }, 200ms);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), no_answer);
    }
}

TEST(Guard, DefaultDirectoryFollowsTheRuntimeDirectoryWhenItIsSafe)
{
    const std::string id = "de.vorblin.test-" + std::to_string(::getpid());
    const fs::path fallback = fs::path("/tmp") / (id + "-" + std::to_string(::getuid()));
    TempDir runtime;
    const auto open_runtime = runtime.path() / "offen";
    ::mkdir(open_runtime.c_str(), 0755);
    ::chmod(open_runtime.c_str(), 0755);

    const vorblin::testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR");
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        { "private runtime directory", runtime.path().string(), runtime.path() / id },
        { "unset", std::nullopt, fallback },
        { "relative", "relativ/pfad", fallback },
        { "open to others", open_runtime.string(), fallback },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime_env.set(c.xdg);
        {
            auto guard = InstanceGuard::acquire(id);
            ASSERT_TRUE(guard.has_value()) << guard.error();
            EXPECT_TRUE(guard->primary());
            EXPECT_TRUE(fs::exists(c.expected / "instance.lock"));
        }
        // The running instance removes its socket when it ends cleanly.
        EXPECT_FALSE(fs::exists(c.expected / "instance.sock"));
        std::error_code ec;
        fs::remove_all(fallback, ec);
    }
}

}  // namespace
