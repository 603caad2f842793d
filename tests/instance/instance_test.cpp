// The single-instance guard between real processes and between guards of one process
// (flock() locks belong to the open file, so two guards in one process exclude each other
// just as two processes do).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/single_instance.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_access.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using vorblin::shell::InstanceGuard;
using vorblin::shell::Launch;
using vorblin::shell::TestAccess;
using vorblin::shell::UniqueFd;
using vorblin::testing::ChildProcess;
using vorblin::testing::eventually;
using vorblin::testing::TempDir;
namespace fs = std::filesystem;

const std::string no_answer = "Vorblin läuft bereits, antwortet aber nicht";

// The peer program in `cwd`; `talk` gives it pipes for its standard input and output.
ChildProcess peer(const std::vector<std::string>& args, const fs::path& cwd, bool talk,
    std::vector<std::pair<std::string, std::string>> environment = {})
{
    ChildProcess::Options options;
    options.environment = std::move(environment);
    options.cwd = cwd;
    options.talk = talk;
    auto child = ChildProcess::start(VORBLIN_INSTANCE_PEER, args, options);
    if (!child)
        throw std::runtime_error(child.error());
    return std::move(*child);
}

// A fresh directory and the guard that the first launch acquires in it.
struct FirstLaunch {
    TempDir tmp;
    fs::path dir = tmp.path() / "guard";
    std::expected<InstanceGuard, std::string> guard = InstanceGuard::acquire("de.vorblin.test", dir);
};

// Whether process `pid` has `file` open: a later launch opens the lock file before it hands over.
bool holds(pid_t pid, const fs::path& file)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec) == file)
            return true;
    }
    return false;
}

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

// A frame as earlier versions send it: the working directory and the arguments alone.
std::string old_frame(const std::string& cwd, const std::vector<std::string>& args)
{
    std::string payload = cwd + '\0';
    for (const auto& arg : args)
        payload += arg + '\0';
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<char>((payload.size() >> (24 - 8 * i)) & 0xff);
    return frame + payload;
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
    FirstLaunch first;
    auto& [tmp, dir, guard] = first;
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
    FirstLaunch first;
    auto& [tmp, dir, guard] = first;
    ASSERT_TRUE(guard.has_value()) << guard.error();
    ASSERT_TRUE(guard->primary());

    // Arguments pass byte for byte: spaces, UTF-8, an empty one, and bytes that are no UTF-8.
    const std::vector<std::string> args = { "--öffnen", "zwei Wörter", "", "\xff\xfe" };
    const auto cwd = tmp.path() / "arbeits verzeichnis";
    fs::create_directory(cwd);
    std::vector<std::string> peer_args = { "secondary", dir.string() };
    peer_args.insert(peer_args.end(), args.begin(), args.end());
    for (std::string token : { "", "vorblin-test_TIME1234" }) {
        SCOPED_TRACE("token \"" + token + "\"");
        ChildProcess peer_process = peer(peer_args, cwd, false, { { "PEER_TOKEN", token } });
        auto launch = next_launch(*guard);
        ASSERT_TRUE(launch.has_value());
        EXPECT_EQ(launch->args, args);
        EXPECT_EQ(launch->cwd, cwd.string());
        EXPECT_EQ(launch->activation_token, token);
        EXPECT_EQ(launch->startup_id, "");
        EXPECT_EQ(peer_process.wait(), 0);
    }

    // A launch of an earlier version, which sends directory and arguments alone.
    auto old_peer = connect_to(dir);
    const auto frame = old_frame("/alt", { "/usr/bin/vorblin", "", "\x1bvorblin" });
    ASSERT_EQ(
        ::send(old_peer.get(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    auto launch = next_launch(*guard);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->cwd, "/alt");
    EXPECT_EQ(launch->args, (std::vector<std::string> { "/usr/bin/vorblin", "", "\x1bvorblin" }));
    EXPECT_EQ(launch->activation_token, "");
    char ack = 0;
    pollfd p { old_peer.get(), POLLIN, 0 };
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(::recv(old_peer.get(), &ack, 1, 0), 1);
    EXPECT_EQ(ack, 0x06);
}

TEST(Guard, ALaunchWithTokensIsTakenByAnEarlierRunningInstance)
{
    // An earlier version runs: it holds the lock and reads every frame as directory and
    // arguments, which it ignores, and acknowledges it. A launch of this version gets through.
    TempDir tmp;
    const auto dir = tmp.path() / "guard";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    UniqueFd lock(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << "lock";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    auto later = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(later.has_value()) << later.error();
    ASSERT_FALSE(later->primary());
    Launch sent { { "vorblin" }, "/home", "wayland-token", "x11-id_TIME42" };
    auto handed = std::async(std::launch::async, [&] { return later->hand_over(sent, 10s); });

    UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer);
    unsigned char header[4];
    ASSERT_EQ(::recv(peer.get(), header, 4, MSG_WAITALL), 4);
    const std::size_t size = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16)
        | (std::size_t(header[2]) << 8) | header[3];
    std::string payload(size, '\0');
    ASSERT_EQ(::recv(peer.get(), payload.data(), size, MSG_WAITALL), static_cast<ssize_t>(size));
    // The earlier reader's only rule: NUL-ended strings, the first the directory.
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload.back(), '\0');
    const char ack = 0x06;
    ASSERT_EQ(::send(peer.get(), &ack, 1, MSG_NOSIGNAL), 1);
    auto result = handed.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, vorblin::shell::HandOver::Delivered);
}

TEST(Guard, NextLaunchBecomesPrimaryWhenTheRunningInstanceDies)
{
    TempDir tmp;
    const auto dir = tmp.path() / "guard";
    ChildProcess first = peer({ "primary", dir.string() }, tmp.path(), true);
    ASSERT_EQ(first.read_line(), "ready");

    auto blocked = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(blocked.has_value()) << blocked.error();
    EXPECT_FALSE(blocked->primary());

    // Killed without any clean-up: its socket file stays behind, its lock goes with it.
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait(10s));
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

TEST(Guard, AGivenDirectoryIsMadePrivateOrRefused)
{
    // Each preparation returns false when it cannot be made here.
    struct Case {
        const char* name;
        std::function<bool(const fs::path& dir, const fs::path& tmp)> prepare;
        bool usable;  // ours, so made private and used
    };
    auto with_mode = [](mode_t mode) {
        return [mode](const fs::path& d, const fs::path&) {
            return ::mkdir(d.c_str(), mode) == 0 && ::chmod(d.c_str(), mode) == 0;
        };
    };
    const std::vector<Case> cases = {
        { "ours, open to others", with_mode(0777), true },
        { "ours, open to the group", with_mode(0770), true },
        { "ours, enterable by others", with_mode(0701), true },
        { "symlink to a private directory",
            [](const fs::path& d, const fs::path& tmp) {
                fs::create_directory_symlink(tmp / "real", d);
                return ::mkdir((tmp / "real").c_str(), 0700) == 0;
            },
            false },
        { "a file",
            [](const fs::path& d, const fs::path&) {
                UniqueFd fd(::open(d.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                return bool(fd);
            },
            false },
        // Changing the owner needs root; as another user the case is left out.
        { "another user's",
            [](const fs::path& d, const fs::path&) {
                return ::mkdir(d.c_str(), 0700) == 0 && ::chown(d.c_str(), 65534, 65534) == 0;
            },
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto dir = tmp.path() / "guard";
        if (!c.prepare(dir, tmp.path()))
            continue;
        auto guard = InstanceGuard::acquire("de.vorblin.test", dir);
        std::error_code ec;
        if (c.usable) {
            ASSERT_TRUE(guard.has_value()) << guard.error();
            EXPECT_TRUE(guard->primary());
            struct stat st { };
            ASSERT_EQ(::stat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            continue;
        }
        ASSERT_FALSE(guard.has_value());
        EXPECT_FALSE(guard.error().empty());
        EXPECT_FALSE(fs::exists(tmp.path() / "real" / "instance.lock"));
        EXPECT_FALSE(fs::exists(dir / "instance.lock", ec));
    }
}

TEST(Guard, ALockFileOthersLeftInOurDirectoryIsReplaced)
{
    // While our directory was open to others, another user put a lock file of theirs in it.
    TempDir tmp;
    const auto dir = tmp.path() / "guard";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    {
        UniqueFd planted(::open((dir / "instance.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666));
        ASSERT_TRUE(planted);
        if (::fchown(planted.get(), 65534, 65534) != 0)
            GTEST_SKIP() << "changing the owner needs root";
    }
    auto guard = InstanceGuard::acquire("de.vorblin.test", dir);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    EXPECT_TRUE(guard->primary());
    struct stat st { };
    ASSERT_EQ(::stat((dir / "instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(Guard, SilentOrMalformedPeersDoNotHoldUpAccept)
{
    FirstLaunch first;
    auto& [tmp, dir, guard] = first;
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

TEST(Guard, SilentPeersNeitherBlockTheLoopNorARealLaunch)
{
    FirstLaunch first;
    auto& [tmp, dir, guard] = first;
    ASSERT_TRUE(guard.has_value()) << guard.error();

    // Eight connections that never send: an event loop that waited for each in turn would be
    // frozen for seconds, and the real launch behind them would give up.
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 8; ++i)
        silent.push_back(connect_to(dir));
    ChildProcess real = peer({ "secondary", dir.string(), "echt" }, tmp.path(), false);
    // The way the event loop drives the guard: wait for its descriptor, then accept().
    auto launch = next_launch(*guard);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->args, std::vector<std::string> { "echt" });
    EXPECT_EQ(real.wait(), 0);

    // Their time runs out by itself: the guard's descriptor wakes the loop for it, and each
    // silent peer is let go without an acknowledgement.
    for (auto& peer : silent) {
        bool ended = eventually([&] {
            pollfd p { guard->listen_fd(), POLLIN, 0 };
            if (::poll(&p, 1, 0) > 0) {
                EXPECT_FALSE(guard->accept().has_value());
            }
            char byte;
            return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) == 0;
        });
        EXPECT_TRUE(ended);
    }
}

TEST(Guard, ALaunchThatMeetsAnInstanceOnItsWayOutBecomesTheNextInstance)
{
    struct Case {
        const char* name;
        bool connected_before;  // the launch connected just before the instance stopped listening
    };
    for (const auto& c : { Case { "nobody listens any more", false }, Case { "let go unanswered", true } }) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto dir = tmp.path() / "guard";
        std::optional<InstanceGuard> leaving;
        {
            auto guard = InstanceGuard::acquire("de.vorblin.test", dir);
            ASSERT_TRUE(guard.has_value()) << guard.error();
            leaving.emplace(std::move(*guard));
        }
        std::optional<ChildProcess> next;
        if (c.connected_before) {
            next = peer({ "secondary", dir.string(), "neu" }, tmp.path(), true);
            // Its connection waits in the backlog when the loop ends.
            pollfd p { leaving->listen_fd(), POLLIN, 0 };
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
            leaving->stop_listening();
        } else {
            leaving->stop_listening();
            EXPECT_FALSE(fs::exists(dir / "instance.sock"));
            next = peer({ "secondary", dir.string(), "neu" }, tmp.path(), true);
        }
        // The launch waits for the lock while the instance still stops its server. Having the
        // lock file open is not enough: a launch between its open and its first lock would find
        // the lock free and start as the instance by itself, with no hand-over to test.
        EXPECT_EQ(next->read_line(), "later");
        EXPECT_TRUE(holds(next->pid(), dir / "instance.lock"));
        EXPECT_TRUE(next->running());
        leaving.reset();
        EXPECT_EQ(next->read_line(), "took over");

        // It listens now like any running instance.
        EXPECT_TRUE(fs::exists(dir / "instance.sock"));
        auto later = InstanceGuard::acquire("de.vorblin.test", dir);
        ASSERT_TRUE(later.has_value()) << later.error();
        EXPECT_FALSE(later->primary());
        next->close_input();
        EXPECT_EQ(next->wait(), 0);
    }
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
        ChildProcess running = peer({ "primary", dir.string() }, tmp.path(), true);
        ASSERT_EQ(running.read_line(), "ready");
        if (c.remove_socket)
            fs::remove(dir / "instance.sock");

        auto later = InstanceGuard::acquire("de.vorblin.test", dir);
        ASSERT_TRUE(later.has_value()) << later.error();
        ASSERT_FALSE(later->primary());
        auto result = later->hand_over({ { "a" }, "/" }, 200ms, 500ms);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), no_answer);
    }
}

TEST(Guard, DefaultDirectoryIsThePrivateOneThatFits)
{
    const std::string id = "de.vorblin.test-" + std::to_string(::getpid());
    const fs::path fallback = fs::path("/tmp") / (id + "-" + std::to_string(::getuid()));
    TempDir runtime;
    const auto open_runtime = runtime.path() / "offen";
    ::mkdir(open_runtime.c_str(), 0755);
    ::chmod(open_runtime.c_str(), 0755);
    // A valid private runtime directory whose socket path would not fit into sun_path.
    auto long_runtime = runtime.path() / std::string(80, 'r');
    ::mkdir(long_runtime.c_str(), 0700);
    TempDir cache;
    const fs::path cached = cache.path() / id;
    const vorblin::testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR");
    const vorblin::testing::ScopedEnv cache_env("XDG_CACHE_HOME", cache.path().string());

    auto fallback_as = [&](mode_t mode, uid_t owner) {
        return [=] {
            return ::mkdir(fallback.c_str(), mode) == 0 && ::chmod(fallback.c_str(), mode) == 0
                && (owner == ::getuid() || ::chown(fallback.c_str(), owner, owner) == 0);
        };
    };
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::function<bool()> prepare;  // false: the case cannot be made here
        fs::path expected;
    };
    const std::vector<Case> cases = {
        { "private runtime directory", runtime.path().string(), nullptr, runtime.path() / id },
        { "unset", std::nullopt, nullptr, fallback },
        { "relative", "relativ/pfad", nullptr, fallback },
        { "open to others", open_runtime.string(), nullptr, fallback },
        { "too long for a socket", long_runtime.string(), nullptr, fallback },
        { "our fallback open to others is made private", std::nullopt, fallback_as(0777, ::getuid()),
            fallback },
        { "fallback of another user", std::nullopt, fallback_as(0700, 65534), cached },
        { "fallback of another user, open to all", std::nullopt, fallback_as(0777, 65534), cached },
        { "fallback is a symlink", std::nullopt,
            [&] {
                std::error_code ec;
                fs::create_directory_symlink(runtime.path(), fallback, ec);
                return !ec;
            },
            cached },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(fallback, ec);
        fs::remove_all(fallback, ec);
        if (c.prepare && !c.prepare())
            continue;
        runtime_env.set(c.xdg);
        {
            auto guard = InstanceGuard::acquire(id);
            ASSERT_TRUE(guard.has_value()) << guard.error();
            EXPECT_TRUE(guard->primary());
            EXPECT_EQ(TestAccess::dir(*guard), c.expected);
            EXPECT_TRUE(fs::exists(c.expected / "instance.lock"));
            struct stat st { };
            ASSERT_EQ(::lstat(c.expected.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(st.st_uid, ::getuid());
            // A later launch under the same conditions meets it there.
            auto later = InstanceGuard::acquire(id);
            ASSERT_TRUE(later.has_value()) << later.error();
            EXPECT_FALSE(later->primary());
            EXPECT_EQ(TestAccess::dir(*later), c.expected);
        }
        // The running instance removes its socket when it ends cleanly.
        EXPECT_FALSE(fs::exists(c.expected / "instance.sock"));
        fs::remove_all(cached, ec);
    }
    std::error_code ec;
    fs::remove(fallback, ec);
    fs::remove_all(fallback, ec);
}

}  // namespace
