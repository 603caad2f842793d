// The platform functions that have behaviour of their own, on the real kernel: what they find in
// the environment and the file system, what the descriptors they make can do, and what the
// calls made in a forked child leave behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/fd.hpp"
#include "shell/io.hpp"
#include "shell/platform.hpp"
#include "support/temp_dir.hpp"

namespace platform = vorblin::platform;
using vorblin::shell::UniqueFd;
using vorblin::testing::ScopedEnv;
using vorblin::testing::TempDir;

namespace {

// The full argv as main received it. Tests compare it with what the platform functions report for
// this process and for a forked child.
std::vector<std::string> started_with;

// poll gives 1 for an event, 0 when the time runs out and -1 on failure, so only an event counts.
// It reports a hang-up without being asked, so a closed writer also makes the descriptor readable
// here. A timeout of 0 looks without waiting.
bool readable_within(int fd, std::chrono::milliseconds timeout)
{
    pollfd p { fd, POLLIN, 0 };
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

bool close_on_exec(int fd)
{
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// O_NONBLOCK is a status flag of the open file and is read with F_GETFL, while FD_CLOEXEC belongs
// to the single descriptor and needs F_GETFD.
bool non_blocking(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Runs `body` in a forked child and returns its exit status (-1: it did not exit normally).
template <class Body> int in_child(Body body)
{
    // The child leaves through _exit, so it never returns into the test runner and does not flush
    // output buffers copied from the parent, which would print their text twice.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    // A failed fork, a failed wait and death by a signal all give -1, which cannot be mistaken for
    // an exit status, as those run from 0 to 255.
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(Platform, ThisProcessKnowsItsArgumentsAndItsProgram)
{
    EXPECT_EQ(platform::own_arguments(), started_with);
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe) << exe.error();
    // The first argument may be relative or lead through a link, so it is resolved before the
    // comparison. It must name an existing file, since canonical throws otherwise.
    EXPECT_EQ(*exe, std::filesystem::canonical(started_with.front()));
}

TEST(Platform, StartupVariableOutlivesItsRemovalFromTheEnvironment)
{
    const char* path = ::getenv("PATH");
    ASSERT_NE(path, nullptr);
    // Copied into a string because the pointer from getenv need not stay valid once the variable
    // is changed below.
    const std::string at_start = path;
    {
        ScopedEnv gone("PATH", std::nullopt);
        // The variable is missing from the environment at this point, so the value can only come
        // from what was kept from the start. A value present at the time of the call takes
        // precedence, as "/changed" shows further down.
        EXPECT_EQ(platform::startup_variable("PATH"), at_start);
    }
    ScopedEnv changed("PATH", "/changed");
    EXPECT_EQ(platform::startup_variable("PATH"), "/changed");
    EXPECT_EQ(platform::startup_variable("VORBLIN_NEVER_SET_ANYWHERE"), std::nullopt);
}

TEST(Platform, LaunchTokensComeFromTheStartEnvironment)
{
    ScopedEnv activation("XDG_ACTIVATION_TOKEN", "token-1");
    ScopedEnv startup("DESKTOP_STARTUP_ID", "id-2");
    auto tokens = platform::launch_tokens();
    EXPECT_EQ(tokens.activation_token, "token-1");
    EXPECT_EQ(tokens.startup_id, "id-2");
}

TEST(Platform, UserDirectoriesFollowTheBaseDirectoryRules)
{
    TempDir home;
    // HOME leads to a scratch directory, so the default paths can be predicted whoever runs the
    // test.
    ScopedEnv home_env("HOME", home.path().string());
    {
        ScopedEnv data("XDG_DATA_HOME", "/data/home");
        ScopedEnv cache("XDG_CACHE_HOME", "/cache/home");
        EXPECT_EQ(platform::user_data_dir(), std::filesystem::path("/data/home"));
        EXPECT_EQ(platform::user_cache_dir(), std::filesystem::path("/cache/home"));
    }
    // Relative or empty values are invalid and ignored.
    for (const char* invalid : { "relative/data", "" }) {
        ScopedEnv data("XDG_DATA_HOME", invalid);
        ScopedEnv cache("XDG_CACHE_HOME", invalid);
        EXPECT_EQ(platform::user_data_dir(), home.path() / ".local" / "share") << invalid;
        EXPECT_EQ(platform::user_cache_dir(), home.path() / ".cache") << invalid;
    }
    // Without a usable $HOME the password database names the home directory.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv relative_home("HOME", "not/absolute");
    // The test cannot know which directory the database names, so it checks only that the path is
    // absolute and that the data directory is built on it. XDG_DATA_HOME is unset here, as it
    // would otherwise take precedence.
    auto from_database = platform::home_dir();
    ASSERT_TRUE(from_database);
    EXPECT_TRUE(from_database->is_absolute());
    EXPECT_EQ(platform::user_data_dir(), *from_database / ".local" / "share");
}

// The directory is accepted under its own absolute path with mode 0700. The refused values are a
// directory others may read, a link, a plain file, a missing entry and a relative path; an unset
// variable gives nothing either.
TEST(Platform, RuntimeDirectoryOnlyWhenPrivateToThisUser)
{
    TempDir scratch;
    const auto open_dir = scratch.path() / "open";
    const auto closed_dir = scratch.path() / "closed";
    const auto link = scratch.path() / "link";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
    // mkdir's mode is cut down by the umask: under 077 the directory would come out as 0700 and
    // count as private. chmod sets 0755 whatever the umask is.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(closed_dir.c_str(), 0700), 0);
    // The link leads to the very directory that is accepted under its own name, so its refusal is
    // owed to the link alone.
    std::filesystem::create_directory_symlink(closed_dir, link);
    std::ofstream(scratch.path() / "file") << "x";

    ScopedEnv runtime("XDG_RUNTIME_DIR");
    runtime.set(closed_dir.string());
    EXPECT_EQ(platform::private_runtime_dir(), closed_dir);
    for (const auto& refused : { open_dir, link, scratch.path() / "file", scratch.path() / "missing",
             std::filesystem::path("relative") }) {
        runtime.set(refused.string());
        EXPECT_EQ(platform::private_runtime_dir(), std::nullopt) << refused;
    }
    runtime.set(std::nullopt);
    EXPECT_EQ(platform::private_runtime_dir(), std::nullopt);
}

TEST(Platform, LocalConnectionsAreNonBlockingCloseOnExecAndNameTheirUser)
{
    TempDir scratch;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto path = (scratch.path() / "s").string();
    // The extra byte copies the terminating null. Path and null together must fit into sun_path,
    // which holds 108 bytes on Linux, so the scratch path has to stay short.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);

    UniqueFd listener(platform::local_stream_socket());
    ASSERT_TRUE(listener);
    EXPECT_TRUE(close_on_exec(listener.get()));
    EXPECT_TRUE(non_blocking(listener.get()));
    ASSERT_EQ(::bind(listener.get(), raw, sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // Nothing pending: no wait.
    EXPECT_EQ(platform::accept_connection(listener.get()), -1);
    // EAGAIN tells an empty queue from a real failure of accept.
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_TRUE(platform::is_listening_local_socket(listener.get()));
    UniqueFd client(platform::local_stream_socket());
    // A local stream connect completes as soon as the connection is queued at the listener, so one
    // thread can connect first and accept afterwards.
    ASSERT_EQ(::connect(client.get(), raw, sizeof address), 0);
    UniqueFd accepted(platform::accept_connection(listener.get()));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(close_on_exec(accepted.get()));
    EXPECT_TRUE(non_blocking(accepted.get()));
    // Both ends belong to this process, so each must name this user as its peer.
    EXPECT_EQ(platform::peer_uid(accepted.get()), ::getuid());
    EXPECT_EQ(platform::peer_uid(client.get()), ::getuid());

    // A peer that has gone is an error (this program ignores SIGPIPE, as every program of ours).
    accepted.reset();
    ssize_t sent = 0;
    // The error may take up to four sends to show. The loop stops at the first failure, so errno
    // still belongs to that send when it is checked.
    for (int i = 0; i < 4 && sent >= 0; ++i)
        sent = platform::send_some(client.get(), "x", 1, true);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(errno, EPIPE);

    // Three near misses follow: a local socket that is connected but not listening, a socket that
    // listens but is TCP, and a pipe, which is no socket at all.
    EXPECT_FALSE(platform::is_listening_local_socket(client.get()));
    UniqueFd tcp(platform::tcp_socket());
    ASSERT_TRUE(tcp);
    // Listening without a bind lets the kernel pick a free port, so the test cannot collide with a
    // server already running.
    ASSERT_EQ(::listen(tcp.get(), 1), 0);
    EXPECT_FALSE(platform::is_listening_local_socket(tcp.get()));
    EXPECT_TRUE(close_on_exec(tcp.get()));
    EXPECT_FALSE(non_blocking(tcp.get()));
    int pipe_ends[2];
    ASSERT_TRUE(platform::cloexec_pipe(pipe_ends, false));
    UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
    EXPECT_FALSE(platform::is_listening_local_socket(pipe_ends[0]));
}

TEST(Platform, PipesAreCloseOnExecAndNonBlockingWhenAsked)
{
    for (bool nonblocking : { false, true }) {
        int fds[2];
        ASSERT_TRUE(platform::cloexec_pipe(fds, nonblocking));
        UniqueFd read_end(fds[0]), write_end(fds[1]);
        EXPECT_TRUE(close_on_exec(fds[0]) && close_on_exec(fds[1]));
        EXPECT_EQ(non_blocking(fds[0]), nonblocking);
        EXPECT_EQ(non_blocking(fds[1]), nonblocking);
    }
}

TEST(Platform, ProcessHandleSignalsAndReportsTheEnd)
{
    // The child sleeps in pause until a signal arrives. SIGTERM kills it by default, so the test
    // can tell death by that signal from a normal exit.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const auto handle = platform::ProcessHandle::open(child);
    ASSERT_TRUE(handle.pinned()) << "pidfds are available on every kernel these tests run on";
    EXPECT_EQ(handle.pid(), child);
    EXPECT_FALSE(readable_within(handle.exit_descriptor(), std::chrono::milliseconds(0)));
    const auto copy = handle.copy();
    ASSERT_TRUE(copy.pinned());
    // The copy has a descriptor of its own, so closing one handle does not take the exit notice
    // away from the other.
    EXPECT_NE(copy.exit_descriptor(), handle.exit_descriptor());

    auto facts = platform::process_facts(child);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->uid, ::getuid());
    EXPECT_FALSE(facts->ended);
    EXPECT_EQ(facts->argv, started_with);  // a fork runs the same program
    // Kept for the comparison after the signal: a process id can be used again, but the start time
    // tells the old process from a new one.
    const auto start = facts->start_ticks;

    ASSERT_TRUE(handle.signal(SIGTERM));
    EXPECT_TRUE(readable_within(handle.exit_descriptor(), std::chrono::seconds(15)));
    // The original handle has already seen the end, so the copy must show it without any wait.
    EXPECT_TRUE(readable_within(copy.exit_descriptor(), std::chrono::seconds(0)));
    // Ended, not yet collected: the same process, which runs no more code.
    facts = platform::process_facts(child);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->ended);
    EXPECT_EQ(facts->start_ticks, start);

    int status = 0;
    // Until this call collects the child, its id stays taken and its facts can be read. Afterwards
    // both lookups below must find nothing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(platform::process_facts(child), std::nullopt);
    const auto gone = platform::ProcessHandle::open(child);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(gone.pinned());
    EXPECT_EQ(gone.exit_descriptor(), -1);
    // Without a pin only a real process id is signalled, never a process group.
    EXPECT_FALSE(platform::ProcessHandle::open(0).signal(0));
    // Signal 0 delivers nothing and only tests whether a signal could be sent. A plain kill with
    // id 0 would address the caller's process group and succeed, so false shows that the id was
    // refused.
    EXPECT_FALSE(platform::ProcessHandle().signal(0));
}

TEST(Platform, ForkedChildClosesAllButOneDescriptor)
{
    int keep = ::open("/dev/null", O_RDONLY);
    int below = ::dup(keep);
    int above = ::dup(keep);
    ASSERT_GE(keep, 3);
    // open and dup each return the lowest free number. If only 0 to 2 were in use, the three would
    // be 3, 4 and 5 and low would be 3; taking the minimum holds for other layouts too.
    const int low = std::min({ keep, below, above });
    const int status = in_child([&] {
        platform::close_descriptors_except(low, keep);
        // F_GETFD fails on a closed descriptor and changes nothing on an open one, so it serves as
        // a probe. Descriptor 2 lies under low and must survive.
        return (::fcntl(keep, F_GETFD) >= 0 && ::fcntl(below, F_GETFD) < 0 && ::fcntl(above, F_GETFD) < 0
                   && ::fcntl(2, F_GETFD) >= 0)
            ? 0
            : 1;
    });
    EXPECT_EQ(status, 0);
    // The child closed descriptors in its own table only, so the parent's three are still open.
    for (int fd : { keep, below, above })
        ::close(fd);
}

TEST(Platform, ForkedChildTiesItselfToALivingParentOnly)
{
    // Read before the fork, since getpid in the child would give the child's own id instead of its
    // parent's.
    const pid_t self = ::getpid();
    EXPECT_EQ(in_child([&] { return platform::tie_to_parent(self) ? 0 : 1; }), 0);
    // A parent id that is not ours: as if the parent had gone before the child got here.
    EXPECT_EQ(in_child([&] { return platform::tie_to_parent(self + 1) ? 0 : 1; }), 1);
}

TEST(Platform, DeadlineTimerFiresOnceItsDeadlinePasses)
{
    UniqueFd timer(platform::deadline_timer());
    ASSERT_TRUE(timer);
    EXPECT_TRUE(close_on_exec(timer.get()));
    ASSERT_TRUE(
        platform::arm_deadline_timer(timer.get(), std::chrono::steady_clock::now() + std::chrono::hours(1)));
    EXPECT_FALSE(readable_within(timer.get(), std::chrono::milliseconds(0)));
    // A deadline in the past (even the clock's origin) fires at once.
    ASSERT_TRUE(platform::arm_deadline_timer(timer.get(), std::chrono::steady_clock::time_point()));
    // The default time point is a zero time, which a Linux timerfd takes as an order to disarm.
    // The deadline must fire all the same.
    EXPECT_TRUE(readable_within(timer.get(), std::chrono::seconds(15)));
    platform::consume_deadline_timer(timer.get());
    EXPECT_FALSE(readable_within(timer.get(), std::chrono::milliseconds(0)));
    ASSERT_TRUE(platform::arm_deadline_timer(timer.get(), std::chrono::steady_clock::now()));
    ASSERT_TRUE(platform::arm_deadline_timer(timer.get(), std::nullopt));
    // The first of the two deadlines may have passed before the second call, so disarming must
    // also take back an expiry already pending. The 50 ms give a stray one time to show.
    EXPECT_FALSE(readable_within(timer.get(), std::chrono::milliseconds(50)));
}

TEST(Platform, ReadinessSetNamesTheReadyDescriptors)
{
    UniqueFd set(platform::readiness_set());
    ASSERT_TRUE(set);
    int a[2], b[2];
    ASSERT_TRUE(platform::cloexec_pipe(a, true));
    ASSERT_TRUE(platform::cloexec_pipe(b, true));
    UniqueFd a0(a[0]), a1(a[1]), b0(b[0]), b1(b[1]);
    ASSERT_TRUE(platform::watch_readable(set.get(), a[0]));
    ASSERT_TRUE(platform::watch_readable(set.get(), b[0]));
    int ready[16];
    EXPECT_EQ(platform::ready_descriptors(set.get(), ready), 0);
    ASSERT_EQ(::write(b[1], "x", 1), 1);
    ASSERT_EQ(platform::ready_descriptors(set.get(), ready), 1);
    EXPECT_EQ(ready[0], b[0]);
    // A hang-up counts, so that the reader sees the end.
    a1.reset();
    // The byte in b is never read, so b[0] would be reported again beside a[0]. Removing it leaves
    // the hang-up of a, whose only write end was just closed, as the single event.
    platform::unwatch(set.get(), b[0]);
    ASSERT_EQ(platform::ready_descriptors(set.get(), ready), 1);
    EXPECT_EQ(ready[0], a[0]);
}

int main(int argc, char** argv)
{
    // Without this, sending to the closed peer would kill the whole test program instead of
    // returning EPIPE.
    vorblin::shell::io::ignore_sigpipe();
    // This has to come before InitGoogleTest, which removes the flags it knows from argv, while
    // the platform functions are expected to report all arguments.
    started_with.assign(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
