// stop against real child processes: the slot is emptied, SIGKILL comes only after the grace
// period, and the child is always collected.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "backend/desktop.hpp"
#include "support.hpp"

namespace vorblin::backend::testing {
namespace {

using std::chrono::steady_clock;

enum class Server { None, EndsOnTerm, IgnoresTerm, AlreadyEnded };

Child start_child(Sandbox& box, Server kind)
{
    if (kind == Server::IgnoresTerm)
        write_file(box.data / "stand-in-mode", "ignore-term");
    if (kind == Server::AlreadyEnded)
        write_file(box.data / "stand-in-mode", "crash");
    ProcessCommand cmd;
    cmd.program = VORBLIN_STAND_IN;
    cmd.args = { "serve", "--data-dir", box.data.string(), "--port", "1", "--parent-pid", "1" };
    auto child = spawn(cmd);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

TEST(Stop, EndsTheServerInTheSlot)
{
    // gets_term says whether a "term" line is expected, and waits_for_kill on which side of four
    // seconds stop must return.
    struct Case {
        const char* name;
        Server server;
        bool gets_term;
        bool waits_for_kill;
    };
    const Case cases[] = {
        { "empty slot", Server::None, false, false },
        { "server that ends on SIGTERM", Server::EndsOnTerm, true, false },
        { "server that ignores SIGTERM", Server::IgnoresTerm, true, true },
        { "server that has ended already", Server::AlreadyEnded, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Backend backend;
        // Any recognisable number will do: it shows that stop empties the child but leaves the
        // port alone.
        backend.port = 4711;
        pid_t pid = -1;
        if (c.server != Server::None) {
            backend.child = start_child(box, c.server);
            pid = backend.child->pid();
            // stop must meet a process that has already ended, or this row would take the SIGTERM
            // path like the others.
            if (c.server == Server::AlreadyEnded)
                ASSERT_TRUE(backend.child->wait_exit_for(std::chrono::seconds(30)));
            else
                ASSERT_TRUE(box.server_started(pid));
        }

        const auto before = steady_clock::now();
        stop(backend);
        const auto took = steady_clock::now() - before;

        EXPECT_FALSE(backend.child.has_value());
        EXPECT_EQ(backend.port, 4711);
        if (pid > 0) {
            EXPECT_FALSE(process_exists(pid)) << "the child was not collected";
        }
        // For the empty slot this searches for "term -1", which no process writes, so the result
        // is false as expected.
        const bool termed = box.events().find("term " + std::to_string(pid)) != std::string::npos;
        EXPECT_EQ(termed, c.gets_term);
        if (c.waits_for_kill)
            EXPECT_GE(took, std::chrono::seconds(4));
        else
            EXPECT_LT(took, std::chrono::seconds(4)) << "waited for the SIGKILL deadline";
    }
}

TEST(Stop, BrokenLockIsKeptForTheRestOfTheProcess)
{
    BackendLock lock;
    // The temporary guard is released at the end of this statement, so the next lock() does not
    // wait for it.
    EXPECT_FALSE(lock.lock().broken());
    {
        // A holder that returns normally, even with bad news, leaves the lock usable.
        auto guard = lock.lock();
        guard->port = 1;
    }
    EXPECT_FALSE(lock.lock().broken());
    try {
        auto guard = lock.lock();
        guard->port = 2;
        // The guard is destroyed by unwinding here, unlike in the block above, and that alone
        // marks the lock as broken.
        throw std::runtime_error("abandoned halfway");
    } catch (const std::runtime_error&) {
    }
    auto guard = lock.lock();
    EXPECT_TRUE(guard.broken());
    // A broken lock still gives access to its contents, including the value written before the
    // exception.
    EXPECT_EQ(guard->port, 2);
}

}  // namespace
}  // namespace vorblin::backend::testing
