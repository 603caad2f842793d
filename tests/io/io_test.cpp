// The io helpers on real pipes and sockets: inputs larger than any buffer, peers that stop
// early or say nothing, and signals that interrupt a waiting call.
#include "shell/io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "shell/fd.hpp"

namespace vorblin::shell::io {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns both descriptors. Calling reset() on one end closes it, and that is how the tests produce
// an end of file or a gone peer for the other end.
struct Ends {
    UniqueFd read;
    UniqueFd write;
};

Ends make_pipe(bool nonblocking_read = false, bool nonblocking_write = false)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    // Both descriptors get an owner before anything else happens; the raw numbers in fds stay
    // usable below because ends keeps them open.
    Ends ends { UniqueFd(fds[0]), UniqueFd(fds[1]) };
    // The flag belongs to one end of the pipe, so a non-blocking reader can face a blocking writer
    // and the other way round.
    if (nonblocking_read)
        (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    if (nonblocking_write)
        (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    return ends;
}

Ends make_socket_pair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    return { UniqueFd(fds[0]), UniqueFd(fds[1]) };
}

// Bytes that differ along the way, so that a lost or repeated chunk shows.
std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    // Within a block of 4093 bytes the letters repeat after 26, and each new block shifts them by
    // one more. Index 0 gives 'a', 1 gives 'h', and 4096 gives (28672 + 1) % 26 = 21, so 'v': text
    // that slipped by 4096 bytes doesn't match.
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return text;
}

// Polls on the calling thread about once a millisecond. The condition is tested before the clock,
// so it runs at least once even with a deadline of zero.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = 30s)
{
    const auto end = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Io, ReadsAndWritesMoreThanAPipeHolds)
{
    // Four times what a default pipe buffers, and not a multiple of any chunk size.
    const std::string sent = pattern(std::size_t(256) * 1024 + 13);
    struct Case {
        const char* name;
        bool nonblocking_read;
        bool nonblocking_write;
    };
    for (const Case& c : { Case { "blocking", false, false }, Case { "non-blocking reader", true, false },
             Case { "non-blocking writer", false, true }, Case { "both non-blocking", true, true } }) {
        SCOPED_TRACE(c.name);
        Ends ends = make_pipe(c.nonblocking_read, c.nonblocking_write);
        std::expected<void, Error> written;
        // The writer needs its own thread: the text exceeds what the pipe holds, so a blocking
        // write on the test thread would wait for a reader that has not started.
        std::thread writer([&] {
            written = write_all(ends.write.get(), sent);
            // Closing the write end gives read_all its end of file; with exactly sent.size() bytes
            // received it would otherwise go on waiting.
            ends.write.reset();
        });
        auto received = read_all(ends.read.get(), sent.size());
        // The join comes before written is looked at, since the other thread assigns it without a
        // lock.
        writer.join();
        ASSERT_TRUE(written.has_value());
        ASSERT_TRUE(received.has_value());
        // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
        EXPECT_TRUE(*received == sent);
    }
}

TEST(Io, WritesMoreThanASocketHoldsBeforeItsDeadline)
{
    const std::string sent = pattern(std::size_t(1024) * 1024 + 5);
    Ends ends = make_socket_pair();
    std::expected<void, Error> written;
    std::thread writer([&] {
        written = write_all(ends.write.get(), sent, Clock::now() + 30s);
        ends.write.reset();
    });
    auto received = read_all(ends.read.get(), std::numeric_limits<std::size_t>::max());
    writer.join();
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(*received == sent);
}

TEST(Io, ReadAllStopsOneBytePastTheLimit)
{
    // The largest limit has no successor: adding one to it in size_t wraps to 0, so the last case
    // below covers a limit where "one past" cannot be computed.
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t size;
        std::size_t limit;
        bool fits;
    };
    for (const Case& c : { Case { 0, 0, true }, Case { 1, 0, false }, Case { 1000, 1000, true },
             Case { 1001, 1000, false }, Case { 40000, 1000, false }, Case { 40000, max, true } }) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        Ends ends = make_pipe();
        const std::string sent = pattern(c.size);
        // The longest case, 40000 bytes, fits into a default pipe of 64 KiB, so this write can
        // finish on the same thread before anyone reads.
        ASSERT_TRUE(write_all(ends.write.get(), sent).has_value());
        ends.write.reset();
        auto received = read_all(ends.read.get(), c.limit);
        if (c.fits) {
            ASSERT_TRUE(received.has_value());
            EXPECT_EQ(*received, sent);
        } else {
            ASSERT_FALSE(received.has_value());
            EXPECT_EQ(received.error(), Error::TooLarge);
            // It read no further than it had to: the rest is still in the pipe.
            char next = 0;
            // With 40000 bytes and limit 1000, read_all takes 1001 and one more byte can be read
            // here. With 1001 bytes it has taken them all, and the closed pipe returns 0.
            EXPECT_EQ(::read(ends.read.get(), &next, 1), c.size > c.limit + 1 ? 1 : 0);
        }
    }
}

TEST(Io, ReadExactNeedsEveryByteBeforeTheEnd)
{
    const auto deadline = [] { return Clock::now() + 30s; };
    {
        // Arriving in pieces, from a writer that is still there.
        Ends ends = make_socket_pair();
        // The pieces add up to 2 + 4 + 2 = 8 bytes, the size of the buffer. The write end stays
        // open, so the read has to finish by count and not by an end of file.
        std::thread writer([&] {
            for (const char* piece : { "ab", "cdef", "gh" }) {
                (void)write_all(ends.write.get(), piece);
                std::this_thread::sleep_for(5ms);
            }
        });
        char into[8] = {};
        auto read = read_exact(ends.read.get(), into, deadline());
        writer.join();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(std::string_view(into, sizeof into), "abcdefgh");
    }
    // The unary plus turns both lambdas into plain function pointers of one type, which the braced
    // list needs.
    for (auto make : { +[] { return make_pipe(); }, +[] { return make_socket_pair(); } }) {
        Ends ends = make();
        ASSERT_TRUE(write_all(ends.write.get(), "abc").has_value());
        // Three of the eight bytes are there, then the end: a partial read has to be reported as
        // Closed.
        ends.write.reset();
        char into[8] = {};
        auto read = read_exact(ends.read.get(), into, deadline());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), Error::Closed);
    }
}

TEST(Io, ASilentPeerEndsAtTheDeadline)
{
    const auto wait = 200ms;
    {
        Ends ends = make_socket_pair();
        char into[4];
        // The deadline is computed from this same instant, so the elapsed time checked below
        // cannot fall short of wait merely because the clock was read twice.
        const auto started = Clock::now();
        auto read = read_exact(ends.read.get(), into, started + wait);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), Error::TimedOut);
        EXPECT_GE(Clock::now() - started, wait);
    }
    // A peer that never reads: first its buffers fill, then the deadline ends the write. The
    // pipe's end is non-blocking, as a write with a deadline needs it to be.
    for (auto make : { +[] { return make_socket_pair(); }, +[] { return make_pipe(false, true); } }) {
        // The read end stays open in ends throughout, so the write meets full buffers and not a
        // broken pipe.
        Ends ends = make();
        const auto started = Clock::now();
        auto written = write_all(ends.write.get(), pattern(std::size_t(8) * 1024 * 1024), started + wait);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), Error::TimedOut);
        EXPECT_GE(Clock::now() - started, wait);
    }
}

TEST(Io, AGonePeerFailsTheWriteWithoutASignal)
{
    // The program ignores SIGPIPE (as every program of ours): the write fails instead.
    Ends ends = make_socket_pair();
    ends.read.reset();
    auto written = write_all(ends.write.get(), "hello");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), Error::Failed);
    // The error value says no more than Failed; the cause is in errno, which write_all has to
    // leave intact for its caller.
    EXPECT_EQ(errno, EPIPE);
    // The same check with a deadline, since the call above passed none.
    auto timed = write_all(ends.write.get(), "hello", Clock::now() + 30s);
    ASSERT_FALSE(timed.has_value());
    EXPECT_EQ(errno, EPIPE);
}

// A handler without SA_RESTART: the system call that it interrupts fails with EINTR.
std::atomic<int> interruptions { 0 };

// Installs the SIGUSR1 handler for its own lifetime and puts the previous action back at the end.
// Copying is deleted because a second object would restore the action again.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        struct sigaction action { };
        // The handler does no more than count, as little else is allowed in a signal handler; the
        // count tells the test thread that the signal has arrived.
        action.sa_handler = [](int) { interruptions.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
    struct sigaction previous_ { };
};

// The number of the system call the thread sleeps in, -1 when it runs or cannot be read.
long blocked_in(pid_t tid)
{
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    // A running thread shows a word here in place of a number. The failed extraction sets number
    // to 0, which is a real system call on some platforms, hence the explicit -1.
    if (!(syscall >> number))
        return -1;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread's name stands in parentheses and may itself contain spaces or ')', so the last
    // ')' is the one that counts. In "12 (a) b) S 1" the state letter follows two characters after
    // it; S is an interruptible sleep.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S' ? number : -1;
}

// Runs `work` on a thread of its own and interrupts it three times while it sleeps in one of
// `calls`; then `release` lets it finish. Whatever fails, the thread is released and joined.
void interrupted(
    const std::vector<long>& calls, const std::function<void()>& work, const std::function<void()>& release)
{
    // Zero means that the thread has not yet published its id.
    std::atomic<pid_t> tid { 0 };
    std::thread thread([&] {
        tid = ::gettid();
        work();
    });
    for (int round = 0; round < 3; ++round) {
        // From the second round on, this also shows that the work went back into its call after
        // the previous signal.
        const bool waiting = eventually([&] {
            const long in = tid.load() != 0 ? blocked_in(tid.load()) : -1;
            return std::find(calls.begin(), calls.end(), in) != calls.end();
        });
        EXPECT_TRUE(waiting) << "the thread never waited in the expected call";
        // Read before the signal is sent; afterwards the handler might already have counted, and
        // the wait below would look for one more.
        const int before = interruptions.load();
        if (!waiting || ::pthread_kill(thread.native_handle(), SIGUSR1) != 0) {
            ADD_FAILURE() << "no interruption in round " << round;
            // Leaves the loop but not the function: destroying a thread that was not joined would
            // terminate the program.
            break;
        }
        EXPECT_TRUE(eventually([&] { return interruptions.load() > before; }));
    }
    release();
    thread.join();
}

TEST(Io, AnInterruptedCallIsTakenUpAgain)
{
    // Has to outlive all three blocks, because the default action of SIGUSR1 ends the process.
    const InterruptingSignal handler;
    const std::string sent = pattern(std::size_t(200) * 1024);
    {
        SCOPED_TRACE("read_all waiting in read");
        Ends ends = make_pipe();
        std::expected<std::string, Error> received;
        // The pipe is empty until the release function writes, so the worker sleeps in read during
        // all three rounds.
        interrupted(
            { SYS_read }, [&] { received = read_all(ends.read.get(), sent.size()); },
            [&] {
                (void)write_all(ends.write.get(), sent);
                ends.write.reset();
            });
        ASSERT_TRUE(received.has_value());
        EXPECT_TRUE(*received == sent);
    }
    {
        SCOPED_TRACE("write_all waiting in write on a full pipe");
        Ends ends = make_pipe();
        std::expected<void, Error> written;
        std::expected<std::string, Error> received;
        // The roles are swapped: 204800 bytes overfill the pipe and the worker sleeps in write
        // until the release function drains it on the test thread.
        interrupted(
            { SYS_write },
            [&] {
                written = write_all(ends.write.get(), sent);
                ends.write.reset();
            },
            [&] { received = read_all(ends.read.get(), sent.size()); });
        ASSERT_TRUE(written.has_value());
        ASSERT_TRUE(received.has_value());
        EXPECT_TRUE(*received == sent);
    }
    {
        SCOPED_TRACE("read_exact waiting in poll");
        Ends ends = make_socket_pair();
        std::expected<void, Error> read;
        char into[5] = {};
        // Not every architecture has a poll system call; where it is absent, the C library's poll
        // goes through ppoll.
        const std::vector<long> polls = {
#ifdef SYS_poll
            SYS_poll,
#endif
            SYS_ppoll
        };
        interrupted(
            polls, [&] { read = read_exact(ends.read.get(), into, Clock::now() + 60s); },
            [&] { (void)write_all(ends.write.get(), "hello"); });
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(std::string_view(into, sizeof into), "hello");
    }
}

TEST(Io, ReadFileReadsToTheEndWhateverTheSizeSays)
{
    vorblin::testing::TempDir dir;
    const std::string text = pattern(100000);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir.path() / "file", std::ios::binary) << text;
    auto whole = read_file(dir.path() / "file", text.size());
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(*whole == text);
    // One byte under the file's size is already too small a limit, while the exact size above is
    // enough.
    auto large = read_file(dir.path() / "file", text.size() - 1);
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), Error::TooLarge);

    // Files of /proc say they are empty.
    auto stat = read_file("/proc/self/stat", 1 << 20);
    ASSERT_TRUE(stat.has_value());
    EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " ("));

    auto missing = read_file(dir.path() / "missing", 100);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), Error::Failed);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace vorblin::shell::io
