// The real program, started as a user starts it: its own HOME, a fixture backend beside the
// binary, windows found and driven through the X server. Runs under the test command's Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/x11_windows.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace vorblin::testing;  // TempDir, read_file, eventually

// Every X tool runs under a time limit: a tool that waits for the window manager (--sync) or a
// busy X server must fail the test in time, not hold it until the test runner gives up.
std::string bounded(const std::string& command)
{
    return "timeout 30 " + command;
}

std::string run_output(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(bounded(command).c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

bool have(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The X windows titled exactly `title` that are mapped now (support/x11_windows.hpp: a look that a
// window going away elsewhere cut short is no answer).
std::vector<std::string> visible_windows(const std::string& title)
{
    auto ids = mapped_windows(title);
    if (!ids) {
        ADD_FAILURE() << "no complete look at the X server's windows";
        return {};
    }
    return *ids;
}

// The one mapped window titled `title`, once there is exactly one. A window manager unmaps a
// window for a moment while it puts its frame around it, so a window seen at one look may be
// missing at the next: every test takes the id from the look that found it.
std::optional<std::string> the_window(const std::string& title)
{
    std::optional<std::string> found;
    eventually([&] {
        auto ids = visible_windows(title);
        if (ids.size() == 1)
            found = ids.front();
        return found.has_value();
    });
    return found;
}

// Whether the window manager has framed `window`; until then it would not act on a request to
// minimise or activate it.
bool framed(const std::string& window)
{
    return run_output("xprop -id " + window + " _NET_FRAME_EXTENTS 2>/dev/null").find('=')
        != std::string::npos;
}

// A fresh user account for one run: HOME, runtime directory, and a copy of the shell with a
// scripted backend beside it that records what the shell asks of it.
class Account {
public:
    explicit Account(const std::string& read_answer)
    {
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(bin());
        fs::copy_file(VORBLIN_SHELL, bin() / "vorblin");
        fs::copy_file(fs::path(VORBLIN_SHELL).parent_path() / "vorblin-gui", bin() / "vorblin-gui");
        std::ofstream(bin() / "read.json") << read_answer;
        std::ofstream(bin() / "vorblin-backend") << R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "$@" >> "$dir/calls"
case "$1" in
  read)
    n=$(( $(cat "$dir/reads" 2>/dev/null || echo 0) + 1 ))
    echo $n > "$dir/reads"
    if [ -f "$dir/fail-read-at" ] && [ $n -eq "$(cat "$dir/fail-read-at")" ]; then
      exit 1
    fi
    if [ -f "$dir/hang-read-from" ] && [ $n -ge "$(cat "$dir/hang-read-from")" ]; then
      trap '' TERM
      echo $$ > "$dir/hung.pid.tmp" && mv "$dir/hung.pid.tmp" "$dir/hung.pid"
      while :; do sleep 1; done
    fi
    cat "$dir/read.json" ;;
  serve)
    if [ -f "$dir/serve-ignores-term" ]; then
      trap 'echo TERM >> "$dir/serve.signals"' TERM
    else
      trap 'echo TERM >> "$dir/serve.signals"; exit 0' TERM
    fi
    if [ -f "$dir/serve.pid" ] && kill -0 "$(cat "$dir/serve.pid")" 2>/dev/null \
        && ! grep -q '^State:.*Z' "/proc/$(cat "$dir/serve.pid")/status" 2>/dev/null; then
      echo overlap >> "$dir/overlaps"
    fi
    if [ -f "$dir/serve-pages" ]; then
      echo $$ > "$dir/serve.pid.tmp" && mv "$dir/serve.pid.tmp" "$dir/serve.pid"
      exec python3 "$dir/pages.py" "$5"
    fi
    # It listens at its port, as the shell waits for, and notes SIGTERM as the trap above does;
    # it makes itself known only once its own handler has replaced the trap. Its arguments stay
    # those of a server, as the next shell looks for them.
    exec python3 -c '
import os, signal, socket, sys
port, here, stubborn = sys.argv[sys.argv.index("--port") + 1], sys.argv[-2], sys.argv[-1]
def term(*_):
    with open(here + "/serve.signals", "a") as signals:
        signals.write("TERM\n")
    if not stubborn:
        os._exit(0)
signal.signal(signal.SIGTERM, term)
server = socket.socket()
server.bind(("127.0.0.1", int(port)))
server.listen()
with open(here + "/serve.pid.tmp", "w") as note:
    note.write("%d\n" % os.getpid())
os.rename(here + "/serve.pid.tmp", here + "/serve.pid")
while True:
    signal.pause()
' "$@" "$dir" "$([ -f "$dir/serve-ignores-term" ] && echo 1)" ;;
  *) echo '{"ok":true}' ;;
esac
)sh";
        fs::permissions(bin() / "vorblin-backend", fs::perms::owner_all);
    }
    ~Account()
    {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (const char* name : { "serve.pid", "hung.pid" })
            if (auto pid = pid_in(name))
                kill(*pid, SIGKILL);
    }

    fs::path bin() const { return root_ / "bin"; }
    fs::path root() const { return root_; }
    fs::path home() const { return home_; }
    // The shell runs with this HOME, and in `cwd` rather than the test's own directory.
    void run_in(const fs::path& home, const fs::path& cwd)
    {
        home_ = home;
        cwd_ = cwd;
    }
    // One more variable (NAME=VALUE) for the shell.
    void add_environment(std::string entry) { extra_environment_.push_back(std::move(entry)); }
    fs::path data_dir() const { return root_ / "home/.local/share/de.vorblin.vorblin.desktop"; }

    std::vector<std::string> environment(bool with_display = true) const
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_")
                || entry.starts_with("WAYLAND_DISPLAY="))
                continue;
            if (!with_display && entry.starts_with("DISPLAY="))
                continue;
            env.emplace_back(entry);
        }
        env.push_back("HOME=" + home_.string());
        env.push_back("XDG_RUNTIME_DIR=" + (runtime_dir_.empty() ? root_ / "run" : runtime_dir_).string());
        env.insert(env.end(), extra_environment_.begin(), extra_environment_.end());
        return env;
    }

    // Later launches run in a session of their own: this runtime directory instead of the
    // account's (created private under the account's root).
    void use_runtime_dir(const std::string& name)
    {
        runtime_dir_ = root_ / name;
        fs::create_directories(runtime_dir_);
        fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
    }

    // Starts the shell; its standard error goes to a file of its own.
    pid_t launch(bool with_display = true, const std::string& name = "shell")
    {
        auto env = environment(with_display);
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = (bin() / "vorblin").string();
        char* argv[] = { program.data(), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string err = (root_ / (name + ".stderr")).string();
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (cwd_)
            posix_spawn_file_actions_addchdir_np(&actions, cwd_->c_str());
        pid_t pid = -1;
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        children_.push_back(pid);
        return pid;
    }

    // Waits for `pid` to end; nullopt when it is still running at the deadline.
    std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds deadline = 30s)
    {
        int status = 0;
        bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
        if (!ended)
            return std::nullopt;
        std::erase(children_, pid);
        return status;
    }

    std::string stderr_of(const std::string& name = "shell") const
    {
        return read_file(root_ / (name + ".stderr"));
    }
    std::string calls() const { return read_file(bin() / "calls"); }
    std::string signals() const { return read_file(bin() / "serve.signals"); }
    std::optional<pid_t> serve_pid() const { return pid_in("serve.pid"); }
    // The local server's pid once the shell has launched one.
    pid_t await_server() const
    {
        eventually([&] { return serve_pid().has_value(); });
        return serve_pid().value_or(-1);
    }
    std::optional<pid_t> pid_in(const std::string& name) const
    {
        std::string text = read_file(bin() / name);
        if (text.empty())
            return std::nullopt;
        return static_cast<pid_t>(std::stol(text));
    }
    // Switches on one of the backend's behaviours (a file of that name beside it).
    void set(const std::string& knob, const std::string& value = "") const
    {
        std::ofstream(bin() / knob) << value;
    }

private:
    TempDir dir_ { "vorblin-app" };
    fs::path root_ = dir_.path();
    fs::path runtime_dir_;
    fs::path home_ = root_ / "home";
    std::optional<fs::path> cwd_;
    std::vector<std::string> extra_environment_;
    std::vector<pid_t> children_;
};

const char* kNotConfigured = R"({"kind":"sqlite","server_url":null,"configured":false,"data_dir":"/tmp",
  "mysql":{"host":"","port":3306,"database":"","user":"","password_saved":false,"tls":true}})";
const char* kConfiguredLocal = R"({"kind":"sqlite","server_url":null,"configured":true,"data_dir":"/tmp",
  "mysql":{"host":"","port":3306,"database":"","user":"","password_saved":false,"tls":true}})";
const char* kConfiguredRemote
    = R"({"kind":"server","server_url":"http://127.0.0.1:9/","configured":true,"data_dir":"/tmp",
  "mysql":{"host":"","port":3306,"database":"","user":"","password_saved":false,"tls":true}})";

bool alive(pid_t pid)
{
    return kill(pid, 0) == 0;
}

// Alive and not a zombie: a process whose parent has gone is never collected here (PID 1 does
// not reap), so only its state tells that it has ended.
bool running(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z'
        && stat[close + 2] != 'X';
}

// A window manager makes minimising and activation real; the tests that need one start it.
// Its messages go to the null device: nothing it leaves behind may hold the test's output open.
class WindowManager {
public:
    WindowManager()
    {
        if (!have("openbox"))
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string program = "openbox";
        std::string option = "--sm-disable";
        char* argv[] = { program.data(), option.data(), nullptr };
        if (posix_spawnp(&pid_, "openbox", &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0)
            eventually(
                [] { return !run_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").empty(); }, 30s);
    }
    ~WindowManager()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (!eventually([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(App, WithoutADisplayStartUpFailsWithTheFatalMessage)
{
    Account account(kNotConfigured);
    pid_t shell = account.launch(/*with_display=*/false);
    auto status = account.wait_exit(shell);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_TRUE(account.stderr_of().starts_with("Vorblin konnte nicht gestartet werden: "))
        << account.stderr_of();
    EXPECT_EQ(account.calls(), "");
}

TEST(App, FirstStartCreatesTheDataDirectory)
{
    Account account(kNotConfigured);
    pid_t shell = account.launch();
    ASSERT_TRUE(eventually([&] { return fs::is_directory(account.data_dir()); }));
    ASSERT_TRUE(eventually([&] { return account.calls().find("read --data-dir") != std::string::npos; }));
    // The read begins at the process start; the shell is up once its window is.
    ASSERT_TRUE(the_window("Vorblin")) << account.stderr_of();
    kill(shell, SIGTERM);
    auto status = account.wait_exit(shell);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(App, ALocalStartKeepsTheDataDirectoryAndTheLogPrivate)
{
    Account account(kConfiguredLocal);
    // The usual umask, which would leave new files readable by everyone.
    const mode_t mask = umask(022);
    pid_t shell = account.launch();
    umask(mask);
    ASSERT_TRUE(eventually([&] { return account.serve_pid().has_value(); })) << account.calls();
    auto mode = [](const fs::path& path) {
        struct stat info { };
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    // Its parents exist by then: the web views' place below ~/.local/share is made first.
    EXPECT_EQ(mode(account.data_dir()), 0700u);
    EXPECT_EQ(mode(account.data_dir() / "backend.log"), 0600u);
    kill(shell, SIGTERM);
    EXPECT_TRUE(account.wait_exit(shell));
}

// A server of pages a browser keeps: cacheable, with a cookie and local storage, and the
// health answer the launcher page asks for. Arguments: port (0 for any), address, and a file
// that receives the port.
const char* kPagesServer = R"py(import http.server, os, sys
class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        health = self.path == "/healthz"
        body = (b'{"status":"ok"}' if health else
                b"<!doctype html><title>Konten</title><p>Kontostand 1.234,56 EUR</p>"
                b"<script>localStorage.setItem('konto', '1234')</script>")
        self.send_response(200)
        self.send_header("Content-Type", "application/json" if health else "text/html; charset=utf-8")
        self.send_header("Cache-Control", "no-store" if health else "max-age=3600")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Set-Cookie", "sitzung=geheim; Max-Age=3600; Path=/")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer((sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1", int(sys.argv[1])), Pages)
if len(sys.argv) > 3:
    with open(sys.argv[3] + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(sys.argv[3] + ".tmp", sys.argv[3])
server.serve_forever()
)py";

// Where the shell's web views keep website data and caches, for the account's home.
std::vector<fs::path> web_data_places(const fs::path& home)
{
    return { home / ".local/share/de.vorblin.vorblin.desktop-web",
        home / ".cache/de.vorblin.vorblin.desktop" };
}

// Everything below `place` (and itself) that a user other than the owner could read or enter:
// readable by group or others and inside folders that they may enter all the way down from
// the place. Each as "mode path".
std::vector<std::string> open_to_others(const fs::path& place)
{
    std::vector<std::string> open;
    std::function<void(const fs::path&, bool)> visit = [&](const fs::path& path, bool reachable) {
        struct stat info { };
        if (lstat(path.c_str(), &info) != 0)
            return;
        bool is_dir = S_ISDIR(info.st_mode);
        bool enterable = reachable && (info.st_mode & 011) != 0;
        if (reachable && ((info.st_mode & 044) != 0 || (is_dir && enterable))) {
            std::ostringstream entry;
            entry << std::oct << (info.st_mode & 07777) << ' ' << path.string();
            open.push_back(entry.str());
        }
        if (!is_dir)
            return;
        std::error_code error;
        for (const auto& child : fs::directory_iterator(path, error))
            visit(child.path(), enterable);
    };
    visit(place, true);
    return open;
}

// Whether WebKit has stored a page in the HTTP cache below `cache`.
bool has_cached_page(const fs::path& cache)
{
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(cache, error); !error && it != fs::end(it);
         it.increment(error))
        if (it->is_regular_file(error) && it->path().string().find("/Records/") != std::string::npos)
            return true;
    return false;
}

mode_t mode_of(const fs::path& path)
{
    struct stat info { };
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The shell's places and their server/ are private, and nothing below them is open to others.
void expect_web_data_private(const fs::path& home)
{
    for (const auto& place : web_data_places(home)) {
        EXPECT_EQ(mode_of(place), 0700u) << place;
        EXPECT_EQ(mode_of(place / "server"), 0700u) << place;
        EXPECT_EQ(open_to_others(place), std::vector<std::string> {}) << place;
    }
}

// Nothing in WebKit's default places, which other programs share and the umask leaves open.
void expect_no_shared_webkit_folders(const fs::path& home)
{
    EXPECT_FALSE(fs::exists(home / ".local/share/webkitgtk"));
    EXPECT_FALSE(fs::exists(home / ".cache/webkitgtk"));
}

// Starts the shell under the usual umask, which leaves new files readable by everyone.
pid_t launch_with_umask_022(Account& account)
{
    const mode_t mask = umask(022);
    pid_t shell = account.launch();
    umask(mask);
    return shell;
}

TEST(App, TheLocalWorkspaceInTheHttpCacheStaysPrivate)
{
    if (!have("python3"))
        GTEST_SKIP() << "needs python3 for a server of pages";
    Account account(kConfiguredLocal);
    std::ofstream(account.bin() / "pages.py") << kPagesServer;
    account.set("serve-pages");
    pid_t shell = launch_with_umask_022(account);
    auto places = web_data_places(account.home());
    EXPECT_TRUE(eventually([&] { return has_cached_page(places[1]); }))
        << "the workspace never reached the HTTP cache\n"
        << account.stderr_of();
    expect_web_data_private(account.home());
    expect_no_shared_webkit_folders(account.home());
    kill(shell, SIGTERM);
    EXPECT_TRUE(account.wait_exit(shell));
}

// An IPv4 address of this machine that is not a loopback one, so that a server window takes
// the remote servers' session.
std::optional<std::string> outward_address()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            found = text;
    }
    freeifaddrs(list);
    return found;
}

TEST(App, ARemoteServersPagesAndStorageStayPrivate)
{
    auto address = outward_address();
    if (!have("python3") || !address)
        GTEST_SKIP() << "needs python3 and an address of this machine that is not a loopback one";
    Account account(kNotConfigured);
    std::ofstream(account.bin() / "pages.py") << kPagesServer;
    // The remote server, on every address of this machine.
    std::string script = (account.bin() / "pages.py").string(),
                port_file = (account.bin() / "remote.port").string();
    std::string program = "python3", any_port = "0", everywhere = "0.0.0.0";
    char* argv[]
        = { program.data(), script.data(), any_port.data(), everywhere.data(), port_file.data(), nullptr };
    pid_t server = -1;
    ASSERT_EQ(posix_spawnp(&server, "python3", nullptr, nullptr, argv, environ), 0);
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } stop { server };
    ASSERT_TRUE(eventually([&] { return fs::exists(port_file); }));
    std::ofstream(account.bin() / "read.json")
        << R"({"kind":"server","server_url":"http://)" << *address << ':' << read_file(port_file)
        << R"(/","configured":true,"data_dir":"/tmp","mysql":{"host":"","port":3306,"database":"","user":"","password_saved":false,"tls":true}})";

    pid_t shell = launch_with_umask_022(account);
    auto places = web_data_places(account.home());
    EXPECT_TRUE(eventually([&] { return has_cached_page(places[1] / "server"); }))
        << "the server window's page never reached the HTTP cache\n"
        << account.stderr_of();
    EXPECT_TRUE(eventually([&] { return fs::exists(places[0] / "server" / "storage"); }));
    expect_web_data_private(account.home());
    expect_no_shared_webkit_folders(account.home());
    kill(shell, SIGTERM);
    EXPECT_TRUE(account.wait_exit(shell));
}

// An account on which an earlier version left its web data open: the shell's own places as
// the umask made them, and a remote server's data in WebKit's shared default places.
TEST(App, WebDataThatAnEarlierVersionLeftOpenIsClosedAndKept)
{
    Account account(kNotConfigured);
    const fs::path home = account.home();
    auto places = web_data_places(home);
    const fs::path shared_data = home / ".local/share/webkitgtk", shared_cache = home / ".cache/webkitgtk";
    auto make = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    make(shared_data / "server/storage/origin/LocalStorage/localstorage.sqlite3", "Einstellungen");
    make(shared_data / "another-programs-file", "fremd");
    make(shared_cache / "server/WebKitCache/record", "Kontoauszug");
    make(places[1] / "server/WebKitCache/record", "neuer");
    make(places[1] / "WebKitCache/record", "Kontostand");
    // As umask 022 made them, everything included.
    for (const auto& root : { home / ".local", home / ".cache" })
        for (const auto& entry : fs::recursive_directory_iterator(root))
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));

    pid_t shell = launch_with_umask_022(account);
    ASSERT_TRUE(eventually([&] { return account.calls().find("read --data-dir") != std::string::npos; }))
        << account.stderr_of();
    // The read begins at the process start, before the web data is looked at; the window comes after.
    ASSERT_TRUE(the_window("Vorblin")) << account.stderr_of();
    expect_web_data_private(home);
    // The remote server's storage moved into the shell's place, with its contents.
    EXPECT_EQ(
        read_file(places[0] / "server/storage/origin/LocalStorage/localstorage.sqlite3"), "Einstellungen");
    EXPECT_FALSE(fs::exists(shared_data / "server"));
    // The cache has one already: the earlier one is closed where it is, and kept.
    EXPECT_EQ(mode_of(shared_cache / "server"), 0700u);
    EXPECT_EQ(read_file(shared_cache / "server/WebKitCache/record"), "Kontoauszug");
    EXPECT_EQ(read_file(places[1] / "server/WebKitCache/record"), "neuer");
    // WebKit's shared folders themselves are other programs' as well: left as they are.
    EXPECT_EQ(mode_of(shared_data), 0755u);
    EXPECT_EQ(mode_of(shared_cache), 0755u);
    EXPECT_EQ(read_file(shared_data / "another-programs-file"), "fremd");
    kill(shell, SIGTERM);
    EXPECT_TRUE(account.wait_exit(shell));
}

TEST(App, AWebDataFolderOfAnotherUserIsReportedAndLeftAlone)
{
    Account account(kNotConfigured);
    auto cache = web_data_places(account.home())[1];
    fs::create_directories(cache);
    fs::permissions(cache, fs::perms(0755));
    // As a `sudo vorblin` with the user's HOME would leave it.
    if (geteuid() != 0 || chown(cache.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    pid_t shell = launch_with_umask_022(account);
    ASSERT_TRUE(eventually([&] { return account.calls().find("read --data-dir") != std::string::npos; }))
        << account.stderr_of();
    ASSERT_TRUE(the_window("Vorblin")) << account.stderr_of();
    EXPECT_NE(
        account.stderr_of().find("Vorblin: Der Ordner " + cache.string() + " ist nicht nur für Sie lesbar"),
        std::string::npos)
        << account.stderr_of();
    EXPECT_EQ(mode_of(cache), 0755u);
    kill(shell, SIGTERM);
    EXPECT_TRUE(account.wait_exit(shell));
}

TEST(App, TheShellChangesItsEnvironmentOnlyWhileItRunsOneThread)
{
    // Another thread may read the environment while it changes (the toolkit's, the GL
    // driver's, the web engine's): what the shell sets, it sets before any of them runs.
    Account account(kNotConfigured);
    const fs::path log = account.root() / "environment-writes";
    account.add_environment(std::string("LD_PRELOAD=") + VORBLIN_ENV_WRITE_PROBE);
    account.add_environment("ENV_WRITE_LOG=" + log.string());
    pid_t shell = account.launch();
    ASSERT_TRUE(the_window("Vorblin")) << account.stderr_of();
    ASSERT_TRUE(eventually([&] { return account.calls().find("read --data-dir") != std::string::npos; }));
    kill(shell, SIGTERM);
    ASSERT_TRUE(account.wait_exit(shell));
    // The shell's own lines only; its children (web processes, the backend) are other programs.
    std::istringstream lines(read_file(log));
    const std::string own = std::to_string(shell) + " ";
    std::vector<std::string> threaded;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(own) && !line.ends_with(" 1"))
            threaded.push_back(line);
    EXPECT_EQ(threaded, std::vector<std::string> {}) << "changes of the environment while threads ran";
}

TEST(App, AHomeNotNamedInUtf8IsRefusedBeforeWebDataLandsAnywhere)
{
    // WebKit takes its folders as UTF-8 text; given these bytes it would keep cookies, storage
    // and the HTTP cache in ./webkitgtk of wherever the shell was started, open to everyone.
    Account account(kConfiguredLocal);
    const fs::path home = account.root() / "j\xFCrgen";
    const fs::path started_in = account.root() / "cwd";
    fs::create_directories(home);
    fs::create_directories(started_in);
    account.run_in(home, started_in);
    pid_t shell = launch_with_umask_022(account);
    auto status = account.wait_exit(shell);
    ASSERT_TRUE(status) << "the shell still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_TRUE(account.stderr_of().starts_with(
        "Vorblin konnte nicht gestartet werden: Website-Daten können nicht in „"
        + (account.root() / "j\\xFCrgen").string()))
        << account.stderr_of();
    EXPECT_TRUE(fs::is_empty(started_in)) << "something landed in the directory the shell was started in";
    for (const auto& place : web_data_places(home))
        EXPECT_FALSE(fs::exists(place)) << place;
    EXPECT_EQ(account.calls(), "") << "a backend ran although the shell refused to start";
}

TEST(App, ASecondLaunchHandsOverAndPresentsTheMainWindow)
{
    WindowManager wm;
    Account account(kNotConfigured);
    pid_t shell = account.launch();
    auto window = the_window("Vorblin");
    ASSERT_TRUE(window);
    if (wm.running()) {
        ASSERT_TRUE(eventually([&] { return framed(*window); }));
        std::system(bounded("xdotool windowminimize " + *window).c_str());
        ASSERT_TRUE(eventually([] { return visible_windows("Vorblin").empty(); }));
    }

    pid_t second = account.launch(true, "second");
    auto status = account.wait_exit(second);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(account.stderr_of("second"), "");
    // The running instance shows its one main window again; no second one appears.
    auto presented = the_window("Vorblin");
    ASSERT_TRUE(presented);
    EXPECT_EQ(*presented, *window);
    EXPECT_TRUE(alive(shell));
}

TEST(App, QuittingStopsTheLocalServer)
{
    struct Case {
        const char* name;
        std::function<void(pid_t shell, const std::string& window)> quit;
    };
    const std::vector<Case> cases {
        { "SIGTERM", [](pid_t shell, const std::string&) { kill(shell, SIGTERM); } },
        { "SIGINT", [](pid_t shell, const std::string&) { kill(shell, SIGINT); } },
        { "Ctrl+Q",
            [](pid_t, const std::string& window) {
                std::system(
                    bounded("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+q").c_str());
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Account account(kConfiguredLocal);
        pid_t shell = account.launch();
        ASSERT_TRUE(eventually([&] { return account.serve_pid().has_value(); })) << account.calls();
        pid_t server = *account.serve_pid();
        EXPECT_NE(account.calls().find("serve --data-dir " + account.data_dir().string() + " --port "),
            std::string::npos)
            << account.calls();
        EXPECT_NE(account.calls().find(" --parent-pid " + std::to_string(shell)), std::string::npos);
        auto window = the_window("Vorblin");
        ASSERT_TRUE(window);

        c.quit(shell, *window);
        auto status = account.wait_exit(shell);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        // The server was asked to end before the shell was gone.
        EXPECT_EQ(account.signals(), "TERM\n");
        EXPECT_TRUE(eventually([&] { return !alive(server); }));
    }
}

TEST(App, QuittingWithoutALocalServerEndsAtOnce)
{
    Account account(kNotConfigured);
    pid_t shell = account.launch();
    ASSERT_TRUE(eventually([] { return visible_windows("Vorblin").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return account.calls().find("read") != std::string::npos; }));
    kill(shell, SIGTERM);
    // Well below the four seconds a server would be given.
    auto status = account.wait_exit(shell, 3s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(account.calls().find("serve"), std::string::npos);
}

TEST(App, ADailyStartAsksTheBackendOnce)
{
    // The read started at set-up answers the page and then serves the start the page asks for.
    Account account(kConfiguredLocal);
    pid_t shell = account.launch();
    ASSERT_TRUE(eventually([&] { return account.serve_pid().has_value(); })) << account.calls();
    std::istringstream calls(account.calls());
    std::vector<std::string> actions;
    for (std::string line; std::getline(calls, line);)
        actions.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(actions, (std::vector<std::string> { "read", "serve" })) << account.calls();
    kill(shell, SIGTERM);
    ASSERT_TRUE(account.wait_exit(shell));
}

TEST(App, ASecondLaunchAfterTheMainWindowWasClosedChangesNothingVisible)
{
    WindowManager wm;
    if (!wm.running())
        GTEST_SKIP() << "needs a window manager to close a window as a user does";
    Account account(kConfiguredRemote);
    pid_t shell = account.launch();
    ASSERT_TRUE(eventually([] { return visible_windows("Vorblin · Server").size() == 1; }));
    auto main_window = the_window("Vorblin");
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(eventually([&] { return framed(*main_window); }));
    std::system(
        bounded("xdotool windowactivate --sync " + *main_window + " key --clearmodifiers ctrl+w").c_str());
    ASSERT_TRUE(eventually([] { return visible_windows("Vorblin").empty(); }));
    ASSERT_TRUE(alive(shell));

    pid_t second = account.launch(true, "second");
    auto status = account.wait_exit(second);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(visible_windows("Vorblin").empty());
    EXPECT_EQ(visible_windows("Vorblin · Server").size(), 1u);
    kill(shell, SIGTERM);
    EXPECT_TRUE(account.wait_exit(shell));
}

// How a user ends the shell: each route must end it within a few seconds whatever runs.
struct QuitRoute {
    const char* name;
    bool needs_window_manager;
    std::function<void(pid_t shell, const std::string& window)> quit;
};

const std::vector<QuitRoute>& quit_routes()
{
    static const std::vector<QuitRoute> routes {
        { "SIGTERM", false, [](pid_t shell, const std::string&) { kill(shell, SIGTERM); } },
        { "Ctrl+Q", false,
            [](pid_t, const std::string& window) {
                std::system(
                    bounded("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+q").c_str());
            } },
        // The window manager's own close (openbox binds Alt+F4): WM_DELETE_WINDOW, as a click
        // on the title bar's close button sends it.
        { "window manager close", true,
            [](pid_t, const std::string& window) {
                std::system(
                    bounded("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4")
                        .c_str());
            } },
    };
    return routes;
}

TEST(App, QuitIsBoundedWhileABackendChildHangs)
{
    WindowManager wm;
    struct Situation {
        const char* name;
        const char* settings;
        const char* hang_from;  // the read call that never ends
        const char* fail_at;    // a read call that fails, or null
    };
    // The read started at setup serves the page and the start, so a start reads for itself only
    // when that one failed: the first read fails, the page's own is the second, the start's the third.
    const Situation situations[] = {
        { "the page's read hangs", kNotConfigured, "1", nullptr },
        { "the start's own read hangs, holding the Backend lock", kConfiguredLocal, "3", "1" },
    };
    for (const auto& route : quit_routes()) {
        if (route.needs_window_manager && !wm.running())
            continue;
        for (const auto& situation : situations) {
            SCOPED_TRACE(std::string(route.name) + ", " + situation.name);
            Account account(situation.settings);
            account.set("hang-read-from", situation.hang_from);
            if (situation.fail_at)
                account.set("fail-read-at", situation.fail_at);
            pid_t shell = account.launch();
            auto window = the_window("Vorblin");
            ASSERT_TRUE(window);
            if (route.needs_window_manager) {
                ASSERT_TRUE(eventually([&] { return framed(*window); }));
            }
            ASSERT_TRUE(eventually([&] { return account.pid_in("hung.pid").has_value(); }))
                << account.calls();
            const pid_t hung = *account.pid_in("hung.pid");

            route.quit(shell, *window);
            // Generous: the child gets a second after SIGTERM before SIGKILL.
            auto status = account.wait_exit(shell, 15s);
            ASSERT_TRUE(status) << "the shell still runs";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
            EXPECT_TRUE(eventually([&] { return !running(hung); }, 10s))
                << "the hung action was left running";
            EXPECT_EQ(account.calls().find("serve"), std::string::npos) << account.calls();
        }
    }
}

TEST(App, NoServerOutlivesAKilledShell)
{
    // The stand-in server ignores --parent-pid, as any may.
    Account account(kConfiguredLocal);
    pid_t shell = account.launch();
    const pid_t server = account.await_server();
    ASSERT_GT(server, 0) << account.calls();
    kill(shell, SIGKILL);
    ASSERT_TRUE(account.wait_exit(shell));
    EXPECT_TRUE(eventually([&] { return !running(server); }, 10s)) << "the server outlived the shell";
    EXPECT_TRUE(account.signals().starts_with("TERM\n"));
}

TEST(App, NoActionOutlivesAKilledShell)
{
    // The hung read ignores SIGTERM and never reads or writes again: only the kernel's tie to
    // the shell can end it once nobody is left to ask.
    Account account(kNotConfigured);
    account.set("hang-read-from", "1");
    pid_t shell = account.launch();
    ASSERT_TRUE(eventually([&] { return account.pid_in("hung.pid").has_value(); })) << account.calls();
    const pid_t hung = *account.pid_in("hung.pid");
    ASSERT_TRUE(running(hung));
    const auto killed = std::chrono::steady_clock::now();
    kill(shell, SIGKILL);
    ASSERT_TRUE(account.wait_exit(shell));
    EXPECT_TRUE(eventually([&] { return !running(hung); }, 10s)) << "the hung read outlived the shell";
    std::cerr << "hung read gone "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - killed)
                     .count()
              << " ms after kill -9 of the shell\n";
}

struct Launched {
    pid_t shell;
    pid_t server;  // -1 when none came up
};

// Launches the shell with a local server that ignores SIGTERM and waits for that server.
Launched launch_with_stubborn_server(Account& account)
{
    account.set("serve-ignores-term");
    pid_t shell = account.launch();
    return { shell, account.await_server() };
}

TEST(App, TheNextStartEndsAServerThatAKilledShellLeft)
{
    // This server ignores SIGTERM too, so only the next shell can end it.
    Account account(kConfiguredLocal);
    const Launched earlier = launch_with_stubborn_server(account);
    const pid_t left = earlier.server;
    ASSERT_GT(left, 0) << account.calls();
    kill(earlier.shell, SIGKILL);
    ASSERT_TRUE(account.wait_exit(earlier.shell));
    // Told once or more (each of the dying shell's threads may pass it on), and ignored.
    ASSERT_TRUE(eventually([&] { return account.signals().starts_with("TERM\n"); }));
    ASSERT_TRUE(running(left));

    pid_t second = account.launch(true, "second");
    ASSERT_TRUE(eventually([&] { return account.serve_pid() != left; }, 30s)) << account.calls();
    const pid_t next = *account.serve_pid();
    EXPECT_FALSE(running(left)) << "the earlier server still runs";
    EXPECT_TRUE(running(next));
    EXPECT_EQ(read_file(account.bin() / "overlaps"), "") << "two servers ran on one data directory";

    kill(second, SIGTERM);
    ASSERT_TRUE(account.wait_exit(second, 15s));
    EXPECT_FALSE(running(next));
}

TEST(App, ARepeatedQuitSignalHurriesTheStopButNeverSkipsIt)
{
    for (int repeated : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(repeated == SIGTERM ? "SIGTERM" : "SIGINT");
        Account account(kConfiguredLocal);
        const Launched run = launch_with_stubborn_server(account);
        ASSERT_GT(run.server, 0) << account.calls();

        kill(run.shell, SIGTERM);
        // The stop has begun: the server got its SIGTERM and ignores it.
        ASSERT_TRUE(eventually([&] { return account.signals() == "TERM\n"; }));
        kill(run.shell, repeated);
        auto status = account.wait_exit(run.shell, 15s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "ended by the signal's default action";
        EXPECT_FALSE(running(run.server)) << "the server was never sent SIGKILL";
    }
}

}  // namespace

TEST(App, AShellOfAnotherSessionOnTheSameDataDirectoryIsRefused)
{
    // Under su, sudo -u or a second login the runtime directory differs while HOME, and with it
    // the data directory, stays: the second shell has no guard to hand over to.
    Account account(kConfiguredLocal);
    pid_t first = account.launch();
    const pid_t server = account.await_server();
    ASSERT_GT(server, 0);
    const std::string calls = account.calls();

    account.use_runtime_dir("other-run");
    pid_t second = account.launch(true, "second");
    auto status = account.wait_exit(second, 60s);
    ASSERT_TRUE(status) << "the second shell did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(account.stderr_of("second").find(
                  "Vorblin konnte nicht gestartet werden: Vorblin läuft bereits mit dem Datenverzeichnis "
                  + account.data_dir().string() + ", aber in einer anderen Sitzung"),
        std::string::npos)
        << account.stderr_of("second");
    EXPECT_TRUE(running(server)) << "the first shell's server was touched";
    EXPECT_EQ(account.signals(), "");
    EXPECT_EQ(account.calls(), calls) << "the second shell asked the backend";
    EXPECT_TRUE(running(first));

    kill(first, SIGTERM);
    status = account.wait_exit(first);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(running(server));
}
