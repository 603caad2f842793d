// The local server started while the page loads: the page's start takes it over when nothing has
// happened since the read ahead, and starts anew otherwise; there are never two servers.
#include "backend/early_start.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "../backend/support.hpp"
#include "backend/read_ahead.hpp"
#include "commands/commands.hpp"

namespace vorblin::backend::testing {
namespace {

const Json local_settings = { { "kind", "sqlite" }, { "server_url", nullptr }, { "configured", true } };

struct Early {
    explicit Early(const Json& stored, const char* mode = "answer")
    {
        sandbox.install_stand_in(mode);
        write_file(sandbox.data / "read.json", stored.dump());
    }
    // The slot's server, once the early start has put one there.
    std::optional<pid_t> early_server()
    {
        std::optional<pid_t> pid;
        (void)eventually([&] {
            // The lock is taken anew on each try and dropped in between, so the start running
            // alongside can put its child in the slot. If none appears in time, the optional stays
            // empty and the caller's assertion reports it.
            auto guard = sandbox.state().backend.lock();
            if (guard->child)
                pid = guard->child->pid();
            return pid.has_value();
        });
        return pid;
    }
    vorblin::testing::WaitableReply::Outcome invoke(const std::string& name, Json args = Json::object())
    {
        vorblin::testing::PendingAnswer pending;
        shell::CommandCall call { name, std::move(args), "main", pending.reply() };
        EXPECT_TRUE(handler(sandbox.app, call));
        auto outcome = pending.wait();
        EXPECT_TRUE(outcome) << "the call was not answered";
        return outcome.value_or(vorblin::testing::WaitableReply::Outcome {});
    }
    Sandbox sandbox;
    shell::CommandHandler handler = commands::make_handler();
};

TEST(EarlyStart, TheDailyStartTakesOverTheServerStartedAhead)
{
    Early early(local_settings);
    auto& sandbox = early.sandbox;
    read_ahead_and_start(sandbox.app);
    auto pid = early.early_server();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(sandbox.server_started(*pid));

    ASSERT_EQ(early.invoke("desktop_read").value, local_settings);
    auto started = early.invoke("desktop_start");
    ASSERT_TRUE(started.resolved) << started.message;
    EXPECT_TRUE(started.value["url"].get<std::string>().starts_with("http://127.0.0.1:")) << started.value;
    {
        // The block gives the lock back before the second desktop_start further down, which has to
        // put another child into this same slot.
        auto guard = sandbox.state().backend.lock();
        ASSERT_TRUE(guard->child);
        EXPECT_EQ(guard->child->pid(), *pid);
        EXPECT_EQ(started.value["url"], "http://127.0.0.1:" + std::to_string(guard->port));
    }
    const auto events = sandbox.events();
    // One read and one launch cover the whole path, because the page's read and its start both
    // used what was begun ahead. A "term" line would mean that a server had been launched and then
    // replaced.
    EXPECT_EQ(count(events, "action read\n"), 1u) << events;
    EXPECT_EQ(count(events, "start "), 1u) << events;
    EXPECT_EQ(count(events, "term "), 0u) << events;

    // Offered once: a second start is a real one and replaces it.
    auto again = early.invoke("desktop_start");
    ASSERT_TRUE(again.resolved) << again.message;
    EXPECT_TRUE(eventually([&] {
        return count(sandbox.events(), "term " + std::to_string(*pid) + "\n") == 1;
    })) << sandbox.events();
    auto guard = sandbox.state().backend.lock();
    ASSERT_TRUE(guard->child);
    EXPECT_NE(guard->child->pid(), *pid);
    EXPECT_FALSE(process_exists(*pid));
}

TEST(EarlyStart, AnythingInBetweenMakesTheStartAnew)
{
    // The stored settings stay local: only the generation tells that something happened.
    const Json settings = { { "settings", local_settings } };
    // Each round does the ordinary first desktop_read and then one more command. For
    // "desktop_read" that makes two reads in a row, and the second is enough to rule out the
    // take-over.
    for (const char* between : { "desktop_test", "desktop_read", "desktop_save" }) {
        SCOPED_TRACE(between);
        Early early(local_settings);
        auto& sandbox = early.sandbox;
        read_ahead_and_start(sandbox.app);
        auto pid = early.early_server();
        ASSERT_TRUE(pid);
        ASSERT_EQ(early.invoke("desktop_read").value, local_settings);
        ASSERT_TRUE(early.invoke(between, settings).resolved);
        // A save starts by itself.
        if (std::string(between) != "desktop_save") {
            auto started = early.invoke("desktop_start");
            ASSERT_TRUE(started.resolved) << started.message;
        }
        auto guard = sandbox.state().backend.lock();
        ASSERT_TRUE(guard->child);
        EXPECT_NE(guard->child->pid(), *pid);
        // The early server was stopped before the new one was launched, and collected.
        EXPECT_FALSE(process_exists(*pid));
        EXPECT_EQ(count(sandbox.events(), "term " + std::to_string(*pid) + "\n"), 1u) << sandbox.events();
    }
}

TEST(EarlyStart, OnlyAConfiguredLocalServerStartsAhead)
{
    // To qualify, a read must have succeeded with an object whose kind is "sqlite" or "mysql" and
    // whose configured is the boolean true. The string "true" fails, and so does a missing key.
    // JsonResult lets the last row hold an error in place of a value.
    const struct {
        const char* name;
        JsonResult answer;
        bool starts;
    } cases[] = {
        { "sqlite, configured", local_settings, true },
        { "mysql, configured", Json { { "kind", "mysql" }, { "configured", true } }, true },
        { "not configured", Json { { "kind", "sqlite" }, { "configured", false } }, false },
        { "configured missing", Json { { "kind", "sqlite" } }, false },
        { "configured as a string", Json { { "kind", "sqlite" }, { "configured", "true" } }, false },
        { "remote server", Json { { "kind", "server" }, { "configured", true } }, false },
        { "not an object", Json::array(), false },
        { "failed read", std::unexpected(std::string("gesperrt")), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names_configured_local_server(c.answer), c.starts);
    }
}

// Both parts use read_ahead without the start, so that start_early can be called by hand once the
// state has changed. The settings passed to it would qualify on their own, so the refusal has to
// come from what happened since the read ahead.
TEST(EarlyStart, NothingStartsAheadWhenTheReadAheadIsNoLongerGoodOrTheShellExits)
{
    {
        Early early(local_settings);
        read_ahead(early.sandbox.app);
        ASSERT_EQ(early.invoke("desktop_read").value, local_settings);
        ASSERT_TRUE(early.invoke("desktop_test", { { "settings", local_settings } }).resolved);
        EXPECT_FALSE(start_early(early.sandbox.app, local_settings));
    }
    {
        Early early(local_settings);
        read_ahead(early.sandbox.app);
        ASSERT_EQ(early.invoke("desktop_read").value, local_settings);
        // The read ahead has been served and no other action has followed, so the exit is the only
        // thing left that can forbid the launch.
        stop_at_exit(early.sandbox.app);
        EXPECT_FALSE(start_early(early.sandbox.app, local_settings));
        EXPECT_EQ(count(early.sandbox.events(), "start "), 0u);
    }
}

TEST(EarlyStart, AnEarlyServerThatEndedIsNotTakenOver)
{
    Early early(local_settings);
    auto& sandbox = early.sandbox;
    read_ahead_and_start(sandbox.app);
    auto pid = early.early_server();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(sandbox.server_started(*pid));
    // It listened, so the start handed it on; then it went down as a crashing server does.
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // SIGKILL cannot be caught, but the process may take a moment to go. The outer check asks
    // whether try_wait gave an answer, the inner one whether the child has ended; waiting for both
    // means the start below does not race with a dying server.
    ASSERT_TRUE(eventually([&] {
        auto guard = sandbox.state().backend.lock();
        auto ended = guard->child->try_wait();
        return ended && *ended;
    }));
    // The slot still holds the old child at this point, so a filled slot is not enough for a
    // take-over: the start has to notice that the process is gone and launch another.
    auto started = early.invoke("desktop_start");
    ASSERT_TRUE(started.resolved) << started.message;
    auto guard = sandbox.state().backend.lock();
    ASSERT_TRUE(guard->child);
    EXPECT_NE(guard->child->pid(), *pid);
}

}  // namespace
}  // namespace vorblin::backend::testing
