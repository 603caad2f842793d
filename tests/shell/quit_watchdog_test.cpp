// The watchdog that ends the process when a quit signal is never taken: its decision as a table,
// and the watchdog itself on a real pipe with an `end` that records instead of ending.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/platform.hpp"
#include "shell/quit_watchdog.hpp"
#include "support/wait.hpp"

using namespace vorblin::shell;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorblin::testing::eventually;

// decide_quit is handed the current time instead of reading a clock, so the table covers an hour
// without waiting and hits each limit to the millisecond.
TEST(QuitWatchdog, DecidesByTheFirstSignalAndWhetherTheLoopTookIt)
{
    const QuitLimits limits { .unanswered = 3000ms, .exit = 20000ms, .rescue = 15000ms };
    const Clock::time_point t0 {};
    // All times are offsets from t0. The until column is compared only for Wait; the 0ms in other
    // rows is a filler.
    struct Case {
        const char* what;
        std::optional<std::chrono::milliseconds> signal_at;
        bool answered;
        std::chrono::milliseconds now;
        QuitVerdict verdict;
        std::chrono::milliseconds until;
    };
    // With the signal at 1000 ms, an untaken one may wait until 1000 + 3000 = 4000 and a taken one
    // until 1000 + 20000 = 21000. The limit itself counts as overrun: 3999 still waits, 4000
    // rescues.
    const Case cases[] = {
        { "no signal, however long", std::nullopt, false, 3600000ms, QuitVerdict::Idle, 0ms },
        { "a quit by the menu alone is no signal", std::nullopt, true, 3600000ms, QuitVerdict::Idle, 0ms },
        { "just arrived", 1000ms, false, 1000ms, QuitVerdict::Wait, 4000ms },
        { "not taken, still within", 1000ms, false, 3999ms, QuitVerdict::Wait, 4000ms },
        { "not taken at the limit", 1000ms, false, 4000ms, QuitVerdict::Rescue, 0ms },
        { "not taken, long past", 1000ms, false, 60000ms, QuitVerdict::Rescue, 0ms },
        { "taken: the exit's own bounds count", 1000ms, true, 4000ms, QuitVerdict::Wait, 21000ms },
        { "taken, exit within", 1000ms, true, 20999ms, QuitVerdict::Wait, 21000ms },
        { "taken, exit overran", 1000ms, true, 21000ms, QuitVerdict::Rescue, 0ms },
    };
    for (const auto& c : cases) {
        std::optional<Clock::time_point> first;
        if (c.signal_at)
            first = t0 + *c.signal_at;
        const QuitDecision got = decide_quit(first, c.answered, t0 + c.now, limits);
        EXPECT_EQ(got.verdict, c.verdict) << c.what;
        if (c.verdict == QuitVerdict::Wait) {
            EXPECT_EQ(got.until, t0 + c.until) << c.what;
        }
    }
}

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (vorblin::platform::cloexec_pipe(fds, true)) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe()
    {
        ::close(read);
        ::close(write);
    }
    // The assertion returns from this helper only, so the calling test goes on after a failure. If
    // the pipe could not be made, write is still -1 and the failure shows here.
    void signal() const
    {
        const char byte = 1;
        ASSERT_EQ(::write(write, &byte, 1), 1);
    }
};

// What the watchdog did, in order: "rescue", then "end <status>".
struct Record {
    // Steps are added from other threads while the test polls them, so get hands out a copy made
    // under the lock, never a reference.
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step)
    {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }
    std::vector<std::string> get()
    {
        std::lock_guard lock(mutex);
        return steps;
    }
};

}  // namespace

TEST(QuitWatchdog, AnUntakenSignalStopsTheServerAndEndsTheProcessATakenOneDoesNot)
{
    // Only the limit for an untaken signal is short. The other two are a minute, so neither can be
    // what brings the quick end.
    const QuitLimits limits { .unanswered = 100ms, .exit = 60000ms, .rescue = 60000ms };
    {
        Pipe signals;
        Record record;
        QuitWatchdog watchdog(
            signals.read, [&] { record.add("rescue"); }, limits,
            [&](int status) { record.add("end " + std::to_string(status)); });
        signals.signal();
        // The end callback merely records and the process lives on, so the test waits for both
        // steps before it compares their order.
        ASSERT_TRUE(eventually([&] { return record.get().size() == 2; }));
        EXPECT_EQ(record.get(), (std::vector<std::string> { "rescue", "end 1" }));
    }
    {
        // The loop takes it: the exit runs under its own bounds. With no time allowed for an
        // untaken signal, a watchdog that ignored the answer would rescue at once.
        const QuitLimits at_once { .unanswered = 0ms, .exit = 60000ms, .rescue = 60000ms };
        Pipe signals;
        Record record;
        {
            QuitWatchdog watchdog(
                signals.read, [&] { record.add("rescue"); }, at_once,
                [&](int status) { record.add("end " + std::to_string(status)); });
            // The answer must come before the signal: with 0 ms allowed, the watchdog could
            // otherwise rescue between the two calls.
            watchdog.answered();
            signals.signal();
            // An empty pipe shows that the watchdog has read the byte. Without this wait it could
            // be destroyed before it saw the signal, and an empty record would prove nothing.
            ASSERT_TRUE(eventually([&] {
                pollfd unread { signals.read, POLLIN, 0 };
                return ::poll(&unread, 1, 0) == 0;
            }));
        }
        EXPECT_TRUE(record.get().empty());
    }
}

TEST(QuitWatchdog, ARescueThatHangsStillEndsTheProcess)
{
    // The rescue starts after about 10 ms and then has 100 ms. It loops until released, so the end
    // can only come from that second limit running out.
    const QuitLimits limits { .unanswered = 10ms, .exit = 60000ms, .rescue = 100ms };
    Pipe signals;
    // Shared with the rescue's thread, which outlives this test until it is let go.
    auto record = std::make_shared<Record>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    {
        QuitWatchdog watchdog(
            signals.read,
            [record, release] {
                // Both pointers are captured by value, so the loop can go on reading the flag
                // after the test's own variables are gone.
                record->add("rescue");
                while (!*release)
                    std::this_thread::sleep_for(1ms);
            },
            limits, [record](int status) { record->add("end " + std::to_string(status)); });
        signals.signal();
        ASSERT_TRUE(eventually([&] { return record->get().size() == 2; }));
    }
    // The flag is still false here, so the end was recorded although the rescue had not returned.
    // Setting it afterwards lets the loop finish.
    EXPECT_EQ(record->get(), (std::vector<std::string> { "rescue", "end 1" }));
    *release = true;
}
