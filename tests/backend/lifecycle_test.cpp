// The end of the shell: whatever runs when the exit hook comes, the hook returns within a
// bound, every backend child is ended, and no server is launched afterwards. Also the server's
// tie to the shell's life and the clean-up of a server that a killed shell left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/action.hpp"
#include "backend/server_record.hpp"
#include "backend/start.hpp"
#include "shell/exit_signals.hpp"
#include "support.hpp"

namespace vorblin::backend::testing {
namespace {

using namespace std::chrono_literals;
using shell::JsonResult;
using std::chrono::steady_clock;

pid_t pid_in(const fs::path& file)
{
    pid_t pid = -1;
    eventually([&] {
        std::string text = read_file(file);
        if (!text.empty() && text.back() == '\n')
            pid = std::stoi(text);
        return pid > 0;
    });
    return pid;
}

bool reaped_or_gone(pid_t pid)
{
    return !process_exists(pid)
        || read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
}

TEST(Exit, EndsWhatRunsWithinABound)
{
    struct Case {
        const char* name;
        const char* marker;  // the child that must be under way when the exit comes
        std::function<JsonResult(shell::App&)> job;
        const char* stand_in_mode;
    };
    const Case cases[] = {
        { "an action that never ends, ignores SIGTERM and whose child keeps its output open", "pid",
            [](shell::App& app) { return run_action(app, "hang", std::nullopt); }, "grandchild" },
        { "a start whose read never ends, holding the lock", "pid",
            [](shell::App& app) { return start(app); }, "grandchild" },
        { "a slow save followed by its start", "save.pid",
            [](shell::App& app) {
                auto saved = run_action(app, "save", Json::object());
                return saved ? start(app) : saved;
            },
            "slow" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.install_stand_in(c.stand_in_mode);
        auto job = std::async(std::launch::async, [&] { return c.job(box.app); });
        const pid_t child = pid_in(box.data / c.marker);
        ASSERT_GT(child, 0);

        const auto before = steady_clock::now();
        stop_at_exit(box.app);
        EXPECT_LT(steady_clock::now() - before, 10s) << "the exit hook waited on the child";
        ASSERT_EQ(job.wait_for(15s), std::future_status::ready) << "the job still waits";
        EXPECT_FALSE(job.get().has_value());
        EXPECT_TRUE(eventually([&] { return reaped_or_gone(child); })) << "the child still runs";
        EXPECT_EQ(box.events().find("start "), std::string::npos)
            << "a server was launched after the exit hook";
    }
}

TEST(Exit, QueuedStartsEndWithoutLaunching)
{
    // Five starts queue on the lock while the first one's read takes its time.
    Sandbox box;
    box.install_stand_in("slow");
    write_file(box.data / "read.json", R"({"kind":"sqlite"})");
    std::vector<std::future<JsonResult>> starts;
    for (int i = 0; i < 5; ++i)
        starts.push_back(std::async(std::launch::async, [&] { return start(box.app); }));
    ASSERT_GT(pid_in(box.data / "read.pid"), 0);

    const auto before = steady_clock::now();
    stop_at_exit(box.app);
    EXPECT_LT(steady_clock::now() - before, 10s);
    for (auto& started : starts)
        ASSERT_EQ(started.wait_for(15s), std::future_status::ready);
    // A server launched before the exit hook closed the launches was stopped by it; none came later.
    std::istringstream events(box.events());
    for (std::string line; std::getline(events, line);) {
        if (!line.starts_with("start "))
            continue;
        const pid_t pid = std::stoi(line.substr(6));
        EXPECT_TRUE(reaped_or_gone(pid)) << "server " << pid << " still runs";
    }
}

TEST(Exit, NothingStartsAfterTheExitHook)
{
    Sandbox box;
    box.install_stand_in();
    stop_at_exit(box.app);
    EXPECT_EQ(describe(start(box.app)), describe(std::unexpected(std::string("Backend ist beschäftigt"))));
    EXPECT_FALSE(run_action(box.app, "read", std::nullopt).has_value());
    EXPECT_EQ(box.events(), "") << "an action or a server ran after the exit hook";
}

TEST(Exit, AStartThatKeepsTheLockDoesNotKeepItsServer)
{
    // The lock's holder is stuck (here: the test holds it) with a server it has launched.
    Sandbox box;
    pid_t server = -1;
    {
        auto guard = box.state().backend.lock();
        auto child = box.state().launches.launch({ VORBLIN_STAND_IN,
            { "serve", "--data-dir", box.data.string(), "--port", "1", "--parent-pid", "1" } });
        ASSERT_TRUE(child.has_value());
        server = child->pid();
        ASSERT_TRUE(box.server_started(server));
        guard->child = std::move(*child);

        auto exit = std::async(std::launch::async, [&] { stop_at_exit(box.app); });
        ASSERT_EQ(exit.wait_for(30s), std::future_status::ready) << "the exit hook waits for the lock";
        EXPECT_NE(box.events().find("term " + std::to_string(server)), std::string::npos);
        ASSERT_TRUE(guard->child->wait_exit_for(10s)) << "the server was not ended";
    }
}

TEST(Exit, ARepeatedQuitSignalHurriesTheStopToSigkill)
{
    // Installed as in the shell, so that the signal below is caught and counted.
    ASSERT_GE(shell::exit_signal_fd(), 0);
    Sandbox box;
    write_file(box.data / "stand-in-mode", "ignore-term");
    auto child = spawn({ VORBLIN_STAND_IN,
        { "serve", "--data-dir", box.data.string(), "--port", "1", "--parent-pid", "1" } });
    ASSERT_TRUE(child.has_value());
    const pid_t server = child->pid();
    ASSERT_TRUE(box.server_started(server));
    box.state().backend.lock()->child = std::move(*child);

    const auto before = steady_clock::now();
    auto exit = std::async(std::launch::async, [&] { stop_at_exit(box.app); });
    ASSERT_TRUE(
        eventually([&] { return box.events().find("term " + std::to_string(server)) != std::string::npos; }));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(exit.wait_for(30s), std::future_status::ready);
    EXPECT_LT(steady_clock::now() - before, 4s) << "SIGKILL waited for the deadline";
    EXPECT_FALSE(process_exists(server));
}

TEST(TiedServer, OutlivesTheThreadThatStartedIt)
{
    // A worker thread that starts the server may end long before it; the server must not be
    // told that its parent died when that thread goes.
    Sandbox box;
    box.install_stand_in();
    write_file(box.data / "read.json", R"({"kind":"sqlite"})");
    pid_t worker = -1;
    std::thread([&] {
        worker = static_cast<pid_t>(::syscall(SYS_gettid));
        auto answer = start(box.app);
        EXPECT_TRUE(answer.has_value()) << describe(answer);
    }).join();
    pid_t server = -1;
    {
        auto guard = box.state().backend.lock();
        ASSERT_TRUE(guard->child.has_value());
        server = guard->child->pid();
    }
    ASSERT_TRUE(box.server_started(server));
    // Once the thread is gone from the process, any parent-death signal has been sent; the
    // server is given a moment to act on one.
    ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(worker)); }));
    EXPECT_FALSE(eventually([&] { return box.events().find("term ") != std::string::npos; }, 1s))
        << box.events();
    EXPECT_TRUE(process_exists(server));
}

TEST(TiedServer, AChildThatCannotSetItselfUpIsAFailure)
{
    // A descriptor table with room for the report pipe and no more: the child's first step
    // (lifting that pipe above the standard streams) fails, and so must the start, however
    // far the child got.
    const ProcessCommand command { "/bin/true", {}, null_device, null_device, null_device };
    // Collected here, so that no waiter thread of ours runs while the table is full.
    auto first = spawn_tied(command);
    ASSERT_TRUE(first.has_value()) << "the spawner thread does not start";
    ASSERT_TRUE(first->wait().has_value());
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<int> taken;
    {
        rlimit tight = before;
        tight.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;)
            taken.push_back(fd);
        ASSERT_GE(taken.size(), 2U);
        for (int i = 0; i < 2; ++i) {
            ::close(taken.back());
            taken.pop_back();
        }
        auto child = spawn_tied(command);
        for (int fd : taken)
            ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
        ASSERT_FALSE(child.has_value()) << "a child that ended before exec counts as started";
        EXPECT_EQ(child.error(), EMFILE);
    }
    auto after = spawn_tied(command);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->wait().has_value());
}

TEST(ServerRecord, TheNextStartEndsOnlyTheServerItNames)
{
    struct Case {
        const char* name;
        // What the note names instead of the left server; empty: the left server itself.
        std::function<std::string(pid_t left, const std::string& note)> tamper;
        bool ended;
        bool remote_next = false;  // the next start opens a remote server instead
    };
    const Case cases[] = {
        { "the server left behind", [](pid_t, const std::string& note) { return note; }, true },
        { "the server left behind, the next start remote",
            [](pid_t, const std::string& note) { return note; }, true, true },
        { "the same id with another start time",
            [](pid_t left, const std::string&) { return std::to_string(left) + " 1\n"; }, false },
        { "a process that is no server of this directory",
            [](pid_t, const std::string&) {
                const std::string self = read_file("/proc/self/stat");
                auto fields = self.substr(self.rfind(')') + 2);
                std::istringstream in(fields);
                std::string field;
                for (int i = 0; i < 20; ++i)
                    in >> field;
                return std::to_string(::getpid()) + " " + field + "\n";
            },
            false },
        { "garbage", [](pid_t, const std::string&) { return std::string("x y\n"); }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.install_stand_in();
        write_file(box.data / "read.json", R"({"kind":"sqlite"})");
        ASSERT_TRUE(start(box.app).has_value());
        pid_t left = -1;
        {
            // As if the shell had been killed: the slot forgets the server, the note stays.
            auto guard = box.state().backend.lock();
            left = guard->child->pid();
            guard->child.reset();
        }
        ASSERT_TRUE(box.server_started(left));
        const fs::path note = server_record_path(box.data);
        write_file(note, c.tamper(left, read_file(note)));

        if (c.remote_next)
            write_file(
                box.data / "read.json", R"({"kind":"server","server_url":"https://vorblin.example/"})");
        ASSERT_TRUE(start(box.app).has_value());
        if (!c.remote_next) {
            ASSERT_TRUE(box.server_started(box.state().backend.lock()->child->pid()));
        }
        const bool termed = box.events().find("term " + std::to_string(left)) != std::string::npos;
        EXPECT_EQ(termed, c.ended) << box.events();
        if (c.ended && !c.remote_next) {
            // Ended before the next server came up.
            EXPECT_LT(box.events().find("term " + std::to_string(left)), box.events().rfind("start "));
        } else if (!c.ended) {
            ::kill(left, SIGKILL);
        }
        EXPECT_EQ(fs::exists(note), !c.remote_next) << "the note does not name the server that runs";
    }
}

}  // namespace
}  // namespace vorblin::backend::testing
