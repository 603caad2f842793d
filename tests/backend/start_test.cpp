// The server start, both roads, with the stand-in backend as read action and as server.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backend/start.hpp"
#include "support.hpp"

namespace vorblin::backend::testing {
namespace {

using shell::JsonResult;

// A sandbox whose window calls and backend lines share one events file, so that a test can compare
// the order of steps taken by different processes. A test sets the answer with settings(), calls
// start(), then checks slot(), events() and the fake window list.
struct StartSandbox : Sandbox {
    StartSandbox()
    {
        install_stand_in();
        // Window requests land in the same event list as the servers' own lines, in order.
        app.window_list.on_call = [this](const std::string& call) {
            // The question whether a window exists changes nothing, so it stays out of the event
            // list. It is still recorded in the window list's own calls, where take_calls() shows
            // it.
            if (!call.starts_with("exists"))
                append_event("window " + call + "\n");
        };
    }

    void append_event(const std::string& line)
    {
        // O_APPEND puts each write at the current end of the file, even while a server process
        // appends to the same file. Writing the line in one call keeps it in one piece.
        shell::UniqueFd fd(
            ::open((data / "events").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::write(fd.get(), line.data(), line.size()), ssize_t(line.size()));
    }

    void settings(const Json& answer) { write_file(data / "read.json", answer.dump()); }

    // The process and port in the slot, as a test looks at them between starts.
    std::pair<pid_t, std::uint16_t> slot()
    {
        auto guard = state().backend.lock();
        // A pid of -1 means an empty slot. The port is returned as it stands, because it outlives
        // the child: after a stop the tests expect -1 together with the port of the last local
        // start.
        return { guard->child ? guard->child->pid() : -1, guard->port };
    }

    // A local start that must succeed; returns its server's pid once it has announced itself.
    pid_t start_local()
    {
        // A kind other than "server" takes the local road.
        settings({ { "kind", "sqlite" } });
        JsonResult answer = start(app);
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        // After a failed start the helper goes on and may return -1.
        EXPECT_TRUE(answer.has_value()) << describe(answer);
        pid_t pid = slot().first;
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(server_started(pid));
        return pid;
    }

    // Reads what the server with this pid wrote about itself: its arguments, descriptors and
    // streams. The file has to exist, so call this only after server_started() has succeeded for
    // the pid.
    Json report(pid_t pid)
    {
        return Json::parse(read_file(data / ("serve-" + std::to_string(pid) + ".json")));
    }
};

std::string port_of(const JsonResult& answer)
{
    const std::string prefix = "http://127.0.0.1:";
    std::string url = answer->at("url").get<std::string>();
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    return url.substr(prefix.size());
}

// Follows two local starts and the exit hook: the second start must end and collect the first
// server before launching its own, and both servers must write to the same log.
TEST(StartLocal, LaunchesTheServerAndAppendsToTheLog)
{
    StartSandbox box;
    // An open server window from an earlier remote start has to be closed by a local start, which
    // the calls checked below prove.
    box.app.window_list.open("server");
    box.settings({ { "kind", "sqlite" } });
    // umask can only be read by setting it, so a value is set and the old one put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);

    JsonResult first = start(box.app);
    ASSERT_TRUE(first.has_value()) << describe(first);
    const std::string port = port_of(first);
    EXPECT_EQ(*first, (Json { { "url", "http://127.0.0.1:" + port } })) << "no remote member, no path";
    auto [pid1, slot_port] = box.slot();
    EXPECT_EQ(std::to_string(slot_port), port);
    ASSERT_TRUE(box.server_started(pid1));
    EXPECT_FALSE(box.app.window_list.is_open("server"));
    EXPECT_EQ(
        box.app.window_list.take_calls(), (std::vector<std::string> { "exists server", "close server" }));

    const Json report = box.report(pid1);
    // The whole argument list is compared, so an extra, missing or reordered argument fails. The
    // port must be the one in the answer, and the parent pid is this test process, which called
    // start().
    EXPECT_EQ(report["args"],
        (Json { "serve", "--data-dir", box.data.string(), "--port", port, "--parent-pid",
            std::to_string(::getpid()) }));
    EXPECT_EQ(report["fds"], (Json { 0, 1, 2 }));
    EXPECT_EQ(report["stdin_null"], true);
    EXPECT_EQ(report["stdout_log"], true);
    EXPECT_EQ(report["stderr_log"], true);
    EXPECT_EQ(report["append"], true);
    struct stat log { };
    ASSERT_EQ(::stat((box.data / "backend.log").c_str(), &log), 0);
    // The mask can only take bits away: with 022 the mode stays 0600, and any bit for group or
    // others fails the test.
    EXPECT_EQ(log.st_mode & 0777, 0600 & ~mask) << "the log is the user's alone, whatever the umask allows";

    const std::string first_lines = "out " + std::to_string(pid1) + "\nerr " + std::to_string(pid1) + "\n";
    // Polled, because the server writes its lines in its own time. Waiting here also makes sure
    // that both lines are in the log before the second start ends this server.
    ASSERT_TRUE(eventually([&] { return read_file(box.data / "backend.log") == first_lines; }));

    JsonResult second = start(box.app);
    ASSERT_TRUE(second.has_value()) << describe(second);
    pid_t pid2 = box.slot().first;
    ASSERT_TRUE(box.server_started(pid2));
    EXPECT_FALSE(process_exists(pid1)) << "the first server was not collected";
    // The first server had ended (and was collected) before the second was launched.
    const std::string p1 = std::to_string(pid1);
    const std::string p2 = std::to_string(pid2);
    // The second start reads the settings while the first server still runs, then ends it, and
    // launches the new one last. The window is closed only once, since it is already gone by the
    // second start.
    EXPECT_EQ(box.events(),
        "action read\nwindow close server\nstart " + p1 + "\naction read\nterm " + p1 + "\nstart " + p2
            + "\n");
    // The lines of the first server must still stand in front: opening the log for a new server
    // appends and does not truncate.
    const std::string both = first_lines + "out " + p2 + "\nerr " + p2 + "\n";
    EXPECT_TRUE(eventually([&] { return read_file(box.data / "backend.log") == both; }))
        << read_file(box.data / "backend.log");

    // The exit hook's stop ends the last one.
    stop_at_exit(box.app);
    EXPECT_FALSE(process_exists(pid2));
    // Stopping empties the child but leaves the port of the second start in the slot.
    EXPECT_EQ(box.slot(), (std::pair<pid_t, std::uint16_t>(-1, std::uint16_t(std::stoi(port_of(second))))));
}

TEST(StartLocal, FailureAfterTheWindowStepLeavesItClosedAndTheSlotEmpty)
{
    // Whatever stands at the log's place but a plain file: the start answers at once, nothing is
    // written through a link.
    struct Case {
        const char* name;
        // Gets the path of the log and a second path outside it, which only the link case uses.
        std::function<void(const fs::path& log, const fs::path& elsewhere)> plant;
    };
    // Opening a FIFO for writing normally blocks until a reader comes, so that case would hang a
    // start that opened the log carelessly. The link points to an existing empty file, so anything
    // written through it would show.
    const Case cases[] = {
        { "a directory", [](const fs::path& log, const fs::path&) { fs::create_directory(log); } },
        { "a FIFO without a reader",
            [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); } },
        { "a link to another file",
            [](const fs::path& log, const fs::path& elsewhere) {
                std::ofstream(elsewhere) << "";
                fs::create_symlink(elsewhere, log);
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSandbox box;
        // A server is running before the log is spoiled, so the test can show that the failing
        // start had already ended it.
        pid_t pid = box.start_local();
        const auto port = box.slot().second;
        box.app.window_list.open("server");
        const fs::path elsewhere = box.data / "elsewhere";
        // The first start created a plain log file; it has to go, because neither mkfifo nor the
        // creation of a directory or link can replace an existing file.
        fs::remove(box.data / "backend.log");
        c.plant(box.data / "backend.log", elsewhere);

        EXPECT_EQ(
            describe(start(box.app)), describe(std::unexpected(std::string("Logdatei nicht beschreibbar"))));
        EXPECT_FALSE(box.app.window_list.is_open("server"));
        EXPECT_FALSE(process_exists(pid));
        // The failure comes after the old server was stopped, so the slot holds no child, but it
        // keeps the port of the earlier start.
        EXPECT_EQ(box.slot(), (std::pair<pid_t, std::uint16_t>(-1, port)));
        // Only the link case creates this file; it must still be empty.
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_file(elsewhere), "");
        }
    }
}

TEST(StartLocal, EveryKindButTheExactStringServerIsLocal)
{
    StartSandbox box;
    // The comparison is exact in type and case: "Server", a list holding "server", null, and an
    // answer that is not an object at all are all local. An address given alongside does not
    // change that.
    const Json answers[] = {
        { { "kind", "Server" }, { "server_url", "https://vorblin.example" } },
        { { "server_url", "https://vorblin.example" } },
        { { "kind", Json::array({ "server" }) } },
        { { "kind", nullptr } },
        Json::array({ { { "kind", "server" } } }),
        Json("server"),
    };
    for (const Json& answer : answers) {
        SCOPED_TRACE(answer.dump());
        box.settings(answer);
        JsonResult result = start(box.app);
        ASSERT_TRUE(result.has_value()) << describe(result);
        EXPECT_FALSE(result->contains("remote"));
        // The sandbox is shared, so from the second case on each start also has to replace the
        // server of the case before.
        EXPECT_GT(box.slot().first, 0);
        EXPECT_TRUE(box.app.window_list.created.empty());
    }
}

// The window step comes first, so that the local server is still there should the window fail.
// Only after it has succeeded is the local server stopped.
TEST(StartRemote, OpensTheServerWindowThenStopsTheLocalServer)
{
    struct Case {
        const char* name;
        bool window_open;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        { "existing window is navigated, shown and focused", true,
            { "exists server", "navigate server https://vorblin.example/", "show server", "focus server" } },
        { "missing window is created", false, { "exists server", "create server https://vorblin.example/" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartSandbox box;
        pid_t local = box.start_local();
        const auto port = box.slot().second;
        (void)box.app.window_list.take_calls();
        if (c.window_open)
            box.app.window_list.open("server");
        // The local start already left lines in the event list; cutting them off by length leaves
        // only what the remote start did.
        const std::string before = box.events();
        box.settings({ { "kind", "server" }, { "server_url", "https://vorblin.example" } });

        JsonResult answer = start(box.app);
        // The answer keeps the address as stored; the window gets the parsed form.
        EXPECT_EQ(
            describe(answer), describe(Json { { "remote", true }, { "url", "https://vorblin.example" } }));
        EXPECT_EQ(box.app.window_list.take_calls(), c.calls);
        const std::string events = box.events().substr(before.size());
        // The last expected call is the end of the window step, "focus server" or the creation, so
        // comparing its position with the term line covers the whole step.
        const auto window_at = events.find("window " + c.calls.back() + "\n");
        const auto term_at = events.find("term " + std::to_string(local) + "\n");
        ASSERT_NE(window_at, std::string::npos) << events;
        ASSERT_NE(term_at, std::string::npos) << events;
        EXPECT_LT(window_at, term_at) << "the local server was stopped before the window step";
        EXPECT_FALSE(process_exists(local));
        EXPECT_EQ(box.slot(), (std::pair<pid_t, std::uint16_t>(-1, port)));
        EXPECT_TRUE(box.app.window_list.is_open("server"));
        if (!c.window_open) {
            ASSERT_EQ(box.app.window_list.created.size(), 1u);
            const shell::WindowSpec& window = box.app.window_list.created[0];
            EXPECT_EQ(window.label, "server");
            EXPECT_EQ(window.url, "https://vorblin.example/");
            // A server's pages never get the launcher's bridge. (Its title and sizes are proven on
            // the opened window: tests/app, tests/shell-gtk.)
            EXPECT_FALSE(window.launcher);
        }
    }
}

// Each failure must leave the running local server, its port and the window as they were. That
// holds for a bad address, which is refused before any window call, and for a window that cannot
// be navigated or created.
TEST(StartRemote, FailuresLeaveTheSlotAndTheWindowAlone)
{
    struct Case {
        const char* name;
        Json settings;
        bool window_open;
        bool navigate_ok;
        bool create_ok;
        std::string message;
        std::vector<std::string> calls;
    };
    const std::string missing = "Server-Adresse fehlt";
    const std::string invalid = "Ungültige Server-Adresse";
    // An address that is absent, null or not a string counts as missing. An empty string is a
    // string, so it is invalid instead. Port 99999 is beyond the highest possible port, 65535, so
    // that address does not parse.
    const Case cases[] = {
        { "address missing", { { "kind", "server" } }, true, true, true, missing, {} },
        { "address null", { { "kind", "server" }, { "server_url", nullptr } }, true, true, true, missing,
            {} },
        { "address a number", { { "kind", "server" }, { "server_url", 8080 } }, true, true, true, missing,
            {} },
        { "address without scheme", { { "kind", "server" }, { "server_url", "abc" } }, true, true, true,
            invalid, {} },
        { "address empty", { { "kind", "server" }, { "server_url", "" } }, false, true, true, invalid, {} },
        { "address with a bad port", { { "kind", "server" }, { "server_url", "http://h:99999" } }, true, true,
            true, invalid, {} },
        // Only web servers: these parse, but must never reach a window.
        { "javascript:", { { "kind", "server" }, { "server_url", "javascript:alert(1)" } }, true, true, true,
            invalid, {} },
        { "the launcher page", { { "kind", "server" }, { "server_url", "vorblin://localhost/index.html" } },
            false, true, true, invalid, {} },
        { "about:", { { "kind", "server" }, { "server_url", "about:blank" } }, true, true, true, invalid,
            {} },
        { "data:", { { "kind", "server" }, { "server_url", "data:text/html,<h1>x</h1>" } }, false, true, true,
            invalid, {} },
        { "file:", { { "kind", "server" }, { "server_url", "file:///etc/passwd" } }, true, true, true,
            invalid, {} },
        { "ftp:", { { "kind", "server" }, { "server_url", "ftp://h.example/" } }, true, true, true, invalid,
            {} },
        { "https without its slashes", { { "kind", "server" }, { "server_url", "httpx://h.example/" } }, true,
            true, true, invalid, {} },
        { "navigation fails", { { "kind", "server" }, { "server_url", "https://h.example/x" } }, true, false,
            true, "Server konnte nicht geöffnet werden",
            { "exists server", "navigate server https://h.example/x" } },
        { "creation fails", { { "kind", "server" }, { "server_url", "https://h.example/x" } }, false, true,
            false, "Serverfenster konnte nicht geöffnet werden",
            { "exists server", "create server https://h.example/x" } },
    };
    // One sandbox and one local server serve all cases, so damage done by one failure would also
    // show in the cases after it.
    StartSandbox box;
    pid_t local = box.start_local();
    const auto port = box.slot().second;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& windows = box.app.window_list;
        if (c.window_open)
            windows.open("server");
        else
            (void)windows.close("server");
        (void)windows.take_calls();
        // These switches make the fake window list refuse a navigation or a creation; they are set
        // anew for each case.
        windows.navigate_ok = c.navigate_ok;
        windows.create_ok = c.create_ok;
        box.settings(c.settings);

        EXPECT_EQ(describe(start(box.app)), describe(std::unexpected(c.message)));
        // For the address cases the expected list is empty: not even the question whether the
        // window exists may be asked.
        EXPECT_EQ(windows.take_calls(), c.calls);
        EXPECT_EQ(windows.is_open("server"), c.window_open);
        EXPECT_EQ(box.slot(), (std::pair<pid_t, std::uint16_t>(local, port)));
        // The whole event list can be searched, because no start in this sandbox has had a reason
        // to stop a server so far.
        EXPECT_EQ(box.events().find("term"), std::string::npos) << "the local server was stopped";
    }
    // None of these failures broke the lock: a good start still works.
    box.app.window_list.navigate_ok = true;
    // The last case left creation switched off and the window closed, so the good start below has
    // to create the window and needs this switch back on.
    box.app.window_list.create_ok = true;
    box.settings({ { "kind", "server" }, { "server_url", "https://h.example/x" } });
    EXPECT_TRUE(start(box.app).has_value());
    EXPECT_FALSE(process_exists(local));
    // Plain http is a web server too, the scheme written in any case.
    (void)box.app.window_list.take_calls();
    box.settings({ { "kind", "server" }, { "server_url", "HTTP://h.example:8080/x" } });
    EXPECT_TRUE(start(box.app).has_value());
    EXPECT_EQ(box.app.window_list.take_calls(),
        (std::vector<std::string> {
            "exists server", "navigate server http://h.example:8080/x", "show server", "focus server" }));
}

TEST(Start, FailedReadChangesNothing)
{
    StartSandbox box;
    pid_t local = box.start_local();
    const auto slot = box.slot();
    box.app.window_list.open("server");
    (void)box.app.window_list.take_calls();
    // Without the program the read action cannot be launched. The server already running is not
    // affected, since removing a file does not end a process started from it.
    fs::remove(box.bin / "vorblin-backend");

    EXPECT_EQ(describe(start(box.app)),
        describe(std::unexpected(
            std::string("Python-Backend konnte nicht gestartet werden. Siehe Desktop-README."))));
    // No window call at all: the settings are read before the start decides anything about windows
    // or servers.
    EXPECT_TRUE(box.app.window_list.take_calls().empty());
    EXPECT_TRUE(box.app.window_list.is_open("server"));
    EXPECT_EQ(box.slot(), slot);
    EXPECT_TRUE(process_exists(local));
}

TEST(Start, BrokenLockRefusesStartAndLeavesTheServerAtExit)
{
    StartSandbox box;
    pid_t local = box.start_local();
    const std::string before = box.events();
    // The exception destroys the guard while the stack unwinds, which marks the lock as broken:
    // whoever held it may have left the slot half changed.
    try {
        auto guard = box.state().backend.lock();
        throw std::runtime_error("abandoned while holding the lock");
    } catch (const std::runtime_error&) {
    }

    EXPECT_EQ(describe(start(box.app)), describe(std::unexpected(std::string("Backend ist beschäftigt"))));
    stop_at_exit(box.app);
    // The lock is checked before the settings are read, so the refused start adds no "action read"
    // line, and the exit hook adds no "term" line.
    EXPECT_EQ(box.events(), before) << "no read action, no signal";
    EXPECT_TRUE(process_exists(local));
    // The slot can still be looked at through the broken lock; it is start() and stop_at_exit()
    // that refuse to act on it.
    EXPECT_EQ(box.slot().first, local);
}

// An app without the desktop state is treated differently by the two entry points: the exit hook
// returns quietly, since it may run before anything was set up, while a start throws
// std::logic_error.
TEST(Start, ExitHookWithoutDesktopDoesNothing)
{
    FakeApp app;
    stop_at_exit(app);
    EXPECT_THROW((void)start(app), std::logic_error);
}

}  // namespace
}  // namespace vorblin::backend::testing
