#include "fixture.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "backend/read_ahead.hpp"
#include "config/config.hpp"
#include "main/hooks.hpp"
#include "support/files.hpp"

namespace vorblin::test::bridge {

namespace fs = std::filesystem;
using vorblin::testing::read_file;
using vorblin::testing::write_file;

namespace {

// Records first, so that a call counts even when its answer is never read. A record is
// written under pending/ and moved into calls/ whole; its name starts with the time in
// nanoseconds, which keeps the records of one test in start order. A server notes before that
// whether one of its predecessors still runs, and then itself, so that its call record also
// means that its process id is known.
constexpr std::string_view script = R"sh(#!/bin/sh
here=$(dirname "$0")
record=$(mktemp "$here/pending/$(date +%s%N).XXXXXX")
printf '%s\n' "$#" "$@" > "$record"
cat >> "$record"
if [ "$1" = serve ]; then
    # A server asked to ignore SIGTERM sets its trap before it makes itself known: once its
    # process id is recorded, a stop may come at any moment.
    if [ -f "$here/ignore-term" ]; then
        rm -f "$here/ignore-term"
        trap 'echo "term $$" >> "$here/serve.events"; exec sleep 1000' TERM
        stubborn=1
    fi
    for pid in $(cat "$here/serve.pids" 2>/dev/null); do
        if kill -0 "$pid" 2>/dev/null; then
            echo "overlap $pid $$" >> "$here/serve.events"
        fi
    done
    echo "$$" >> "$here/serve.pids"
fi
mv "$record" "$here/calls/"
if [ -f "$here/hook.$1" ]; then
    . "$here/hook.$1"
fi
if [ -f "$here/answer.$1" ]; then
    cat "$here/answer.$1"
fi
exit "$(cat "$here/status.$1" 2>/dev/null || echo 0)"
)sh";

// A server listens at its port (after --port; its arguments stay a server's) until it is ended, as the shell
// waits for before it answers a start. One that was asked to ignore SIGTERM notes the signal and goes on
// listening; only SIGKILL ends it. Python replaces the shell, so that no grandchild outlives it,
// and it listens only once its handler is in place.
constexpr std::string_view serve_hook = R"sh(
exec /usr/bin/python3 -c '
import os, signal, socket, sys
port, events, stubborn = sys.argv[sys.argv.index("--port") + 1], sys.argv[-2], sys.argv[-1]
if stubborn:
    def noted(*_):
        with open(events, "a") as out:
            out.write("term %d\n" % os.getpid())
    signal.signal(signal.SIGTERM, noted)
server = socket.socket()
server.bind(("127.0.0.1", int(port)))
server.listen()
while True:
    signal.pause()
' "$@" "$here/serve.events" "$stubborn"
)sh";

}  // namespace

std::string Call::summary() const
{
    if (args.empty())
        return "";
    if (args[0] == "serve")
        return "serve";
    return input.empty() ? args[0] : args[0] + " " + input;
}

RecordingBackend::RecordingBackend() : dir_(scratch_dir("bridge-backend"))
{
    fs::create_directories(dir_ / "pending");
    fs::create_directories(dir_ / "calls");
    write_file(dir_ / "vorblin-backend", script, fs::perms(0755));
    reset();
}

Json RecordingBackend::read_answer()
{
    return { { "kind", "sqlite" }, { "server_url", nullptr },
        { "mysql",
            { { "host", "" }, { "port", 3306 }, { "database", "" }, { "user", "" },
                { "password_saved", false }, { "tls", true } } },
        { "data_dir", "/daten/vorblin" }, { "configured", false } };
}

void RecordingBackend::answer(std::string_view action, std::string_view output, int status)
{
    write_file(dir_ / ("answer." + std::string(action)), output);
    write_file(dir_ / ("status." + std::string(action)), std::to_string(status));
}

void RecordingBackend::hook(std::string_view action, std::string_view text)
{
    write_file(dir_ / ("hook." + std::string(action)), text);
}

void RecordingBackend::reset()
{
    for (const char* action : { "read", "test", "save", "serve" }) {
        fs::remove(dir_ / ("answer." + std::string(action)));
        fs::remove(dir_ / ("status." + std::string(action)));
        fs::remove(dir_ / ("hook." + std::string(action)));
    }
    answer("read", read_answer().dump());
    answer("test", R"({"ok":true})");
    answer("save", R"({"ok":true})");
    hook("serve", serve_hook);
}

std::vector<Call> RecordingBackend::calls() const
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_ / "calls"))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<Call> calls;
    for (const auto& file : files) {
        std::istringstream in(read_file(file));
        std::string line;
        std::getline(in, line);
        Call call;
        for (int n = std::stoi(line); n > 0 && std::getline(in, line); --n)
            call.args.push_back(line);
        std::ostringstream rest;
        rest << in.rdbuf();
        call.input = rest.str();
        calls.push_back(std::move(call));
    }
    return calls;
}

void RecordingBackend::clear_calls()
{
    for (const auto& entry : fs::directory_iterator(dir_ / "calls"))
        fs::remove(entry.path());
}

void RecordingBackend::remove()
{
    fs::rename(dir_ / "vorblin-backend", dir_ / "vorblin-backend.away");
}

void RecordingBackend::restore()
{
    fs::rename(dir_ / "vorblin-backend.away", dir_ / "vorblin-backend");
}

std::vector<pid_t> RecordingBackend::servers() const
{
    std::vector<pid_t> pids;
    std::istringstream in(read_file(dir_ / "serve.pids"));
    for (pid_t pid = 0; in >> pid;)
        pids.push_back(pid);
    return pids;
}

std::vector<std::string> RecordingBackend::server_events() const
{
    std::vector<std::string> events;
    std::istringstream in(read_file(dir_ / "serve.events"));
    for (std::string line; std::getline(in, line);)
        events.push_back(line);
    return events;
}

void RecordingBackend::next_server_ignores_term()
{
    write_file(dir_ / "ignore-term", "");
}

void RecordingBackend::write(std::string_view name, std::string_view text)
{
    write_file(dir_ / name, text);
}

std::string invoke_js(std::string_view command, std::string_view args_json)
{
    return "try { return {resolved: await window.vorblin.invoke(" + Json(command).dump() + ", "
        + std::string(args_json) + ")}; } catch (e) { return {rejected: e}; }";
}

// ---------------------------------------------------------------------------------------

// Every test gets a data directory of its own.
Bridge::Bridge()
    : data_home_(scratch_dir("bridge-data")), data_home_env_("XDG_DATA_HOME", data_home_.string())
{
}

fs::path Bridge::data_dir() const
{
    return data_home_ / std::string(config::identifier);
}

std::vector<Call> Bridge::calls_when(GuiApp& gui, std::size_t count)
{
    gui.wait_until([&] { return backend.calls().size() >= count; });
    return backend.calls();
}

void Bridge::run(const std::function<void(GuiApp&)>& body)
{
    run(app::hooks(), body);
}

void Bridge::run(shell::Hooks hooks, const std::function<void(GuiApp&)>& body)
{
    shell::gtk::testing::Options options;
    options.executable_path = backend.executable();
    GuiApp gui(config::shell_config(), std::move(hooks), options);
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        // The page reads the settings as it starts; not configured, it stops there and shows
        // the data directory of the answer.
        const std::string shown
            = "Lokales Datenverzeichnis: " + RecordingBackend::read_answer()["data_dir"].get<std::string>();
        ASSERT_TRUE(gui.wait_until([&] {
            auto text = gui.eval("main", "return document.getElementById('storage-path').textContent;");
            return text && *text == shown;
        })) << "the launcher page did not finish its start-up read";
        ASSERT_EQ(backend.calls().size(), 1u);
        backend.clear_calls();
        // The tests change the stand-in's answers behind the shell's back, as only a save could:
        // the answer read ahead at set-up must not stand in for a start's read.
        backend::supersede_read_ahead(gui.app());
        body(gui);
    });
    EXPECT_EQ(status, 0) << gui.build_error();
}

}  // namespace vorblin::test::bridge
