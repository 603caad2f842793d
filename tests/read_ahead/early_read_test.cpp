// The read begun at the process start, before the toolkit: the read ahead finishes it instead of
// reading again, only for the directory it was begun for, and nothing of it outlives a start
// that did not use it.
#include "backend/early_read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../backend/support.hpp"
#include "backend/early_start.hpp"
#include "backend/read_ahead.hpp"
#include "commands/commands.hpp"

namespace vorblin::backend::testing {
namespace {

const Json local_settings = { { "kind", "sqlite" }, { "server_url", nullptr }, { "configured", true } };

// Sends one command as if from the main window and blocks until its reply arrives. A call left
// unanswered is recorded as a failure and yields a default Outcome, so the caller's own checks
// still run instead of reading an empty optional.
vorblin::testing::WaitableReply::Outcome invoke(
    shell::CommandHandler& handler, shell::App& app, const std::string& name)
{
    vorblin::testing::PendingAnswer pending;
    shell::CommandCall call { name, Json::object(), "main", pending.reply() };
    EXPECT_TRUE(handler(app, call));
    auto outcome = pending.wait();
    EXPECT_TRUE(outcome) << "the call was not answered";
    return outcome.value_or(vorblin::testing::WaitableReply::Outcome {});
}

TEST(EarlyRead, OnlyAReadOfTheSetUpsOwnDirectoryServes)
{
    // A "./" inside the path must not matter, so comparing the raw strings would not be enough. A
    // shared prefix is not enough either, as the row ending in app/sub shows, and an empty
    // begun_for must not serve.
    const struct {
        const char* name;
        fs::path begun_for;
        fs::path setup_dir;
        bool serves;
    } cases[] = {
        { "the same directory", "/home/a/.local/share/app", "/home/a/.local/share/app", true },
        { "the same, spelt with a dot", "/home/a/.local/share/./app", "/home/a/.local/share/app", true },
        { "another user's", "/home/b/.local/share/app", "/home/a/.local/share/app", false },
        { "a directory inside it", "/home/a/.local/share/app/sub", "/home/a/.local/share/app", false },
        { "begun for none", "", "/home/a/.local/share/app", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(early_read_serves(c.begun_for, c.setup_dir), c.serves);
    }
}

TEST(EarlyRead, TheReadAheadFinishesItAndTheServerStartsAheadFromItsAnswer)
{
    Sandbox sandbox;
    sandbox.install_stand_in();
    write_file(sandbox.data / "read.json", local_settings.dump());
    auto early = begin_early_read(sandbox.bin / "vorblin-backend", sandbox.data);
    ASSERT_TRUE(early);
    read_ahead_and_start(sandbox.app, std::move(early));

    auto handler = commands::make_handler();
    ASSERT_EQ(invoke(handler, sandbox.app, "desktop_read").value, local_settings);
    std::optional<pid_t> server;
    // The server reaches the slot while the test goes on, so this polls. The guard lives only
    // inside the lambda, which frees the lock between tries for the start that has to store the
    // child.
    ASSERT_TRUE(eventually([&] {
        auto guard = sandbox.state().backend.lock();
        if (guard->child)
            server = guard->child->pid();
        return server.has_value();
    }));
    auto started = invoke(handler, sandbox.app, "desktop_start");
    ASSERT_TRUE(started.resolved) << started.message;
    {
        auto guard = sandbox.state().backend.lock();
        ASSERT_TRUE(guard->child);
        EXPECT_EQ(guard->child->pid(), *server);
    }
    // One read in all: the one begun early.
    EXPECT_EQ(count(sandbox.events(), "action read\n"), 1u) << sandbox.events();
    EXPECT_EQ(count(sandbox.events(), "start "), 1u) << sandbox.events();
}

TEST(EarlyRead, AReadOfAnotherDirectoryIsEndedAndTheReadAheadReadsAnew)
{
    Sandbox sandbox;
    sandbox.install_stand_in();
    write_file(sandbox.data / "read.json", local_settings.dump());
    const fs::path other = sandbox.root / "anderes";
    fs::create_directories(other);
    // The first read in this directory is held, so it is still running when it is handed over. Its
    // answer names a remote server, so settings wrongly taken from it would show in the comparison
    // with local_settings.
    write_file(other / "stand-in-mode", "hold-first-read");
    write_file(other / "read.json", Json { { "kind", "server" }, { "configured", true } }.dump());
    auto early = begin_early_read(sandbox.bin / "vorblin-backend", other);
    ASSERT_TRUE(early);
    // The pid is noted before the move, since the process can no longer be asked for through early
    // afterwards.
    const auto pid = early->pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(eventually([&] { return count(read_file(other / "events"), "action read\n") == 1; }));
    read_ahead_and_start(sandbox.app, std::move(early));

    auto handler = commands::make_handler();
    EXPECT_EQ(invoke(handler, sandbox.app, "desktop_read").value, local_settings);
    // The other directory logs to its own events file, so the one read counted here is the new
    // one.
    EXPECT_EQ(count(sandbox.events(), "action read\n"), 1u) << sandbox.events();
    EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
}

TEST(EarlyRead, AReadNobodyFinishedIsEnded)
{
    Sandbox sandbox;
    sandbox.install_stand_in("hold-first-read");
    std::optional<pid_t> pid;
    {
        // Nothing takes this read over, and leaving the block destroys it while it is still held;
        // that alone must end the process.
        auto early = begin_early_read(sandbox.bin / "vorblin-backend", sandbox.data);
        ASSERT_TRUE(early);
        pid = early->pid();
        ASSERT_TRUE(pid);
        ASSERT_TRUE(eventually([&] { return count(sandbox.events(), "action read\n") == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
    // A program that cannot be started begins nothing; the set-up then reads as always.
    EXPECT_FALSE(begin_early_read(sandbox.bin / "fehlt", sandbox.data));
}

}  // namespace
}  // namespace vorblin::backend::testing
