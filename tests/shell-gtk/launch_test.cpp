// Later starts of the program: handed over to the running instance before any display is
// needed, and a clean failure when there is no display at all.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "fixture.hpp"
#include "harness.hpp"
#include "main/hooks.hpp"
#include "shell/fd.hpp"
#include "startup_notification.hpp"

namespace vorblin::test {
namespace {

// A display that surely does not exist: the second start must not need one.
const std::vector<std::pair<std::string, std::string>> no_display
    = { { "DISPLAY", ":4711" }, { "WAYLAND_DISPLAY", "wayland-4711" }, { "GDK_BACKEND", "x11" } };

shell::UniqueFd connect_silently(const std::filesystem::path& socket_path)
{
    shell::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

TEST(ShellGtkLaunch, SecondStartIsHandedToTheRunningInstance)
{
    ShellFixture fixture;
    auto guard_dir = scratch_dir("launch") / "guard";
    auto cwd = scratch_dir("launch-cwd");
    std::vector<std::string> seen_args;
    std::string seen_cwd;
    int launches = 0;

    auto hooks = fixture.hooks();
    hooks.second_launch = [&](shell::App& app, const std::vector<std::string>& args, const std::string& dir,
                              std::string_view) {
        ++launches;
        seen_args = args;
        seen_cwd = dir;
        EXPECT_TRUE(app.windows().show("main"));
        EXPECT_TRUE(app.windows().focus("main"));
    };
    shell::gtk::testing::Options options;
    options.instance_dir = guard_dir;
    GuiApp gui(fixture.config, hooks, options);
    int status = gui.run([&](GuiApp& gui) {
        // Connections that never send are read beside the launch, never before it.
        std::vector<shell::UniqueFd> silent;
        for (int i = 0; i < 8; ++i)
            silent.push_back(connect_silently(guard_dir / "instance.sock"));
        auto child = ChildProcess::start(VORBLIN_LAUNCH_HELPER,
            { fixture.config.identity.identifier, guard_dir.string(), "--zweiter", "Start" },
            { no_display, cwd });
        ASSERT_TRUE(child) << child.error();
        // The child waits for the acknowledgement, which needs this loop: iterate meanwhile.
        ASSERT_TRUE(gui.wait_until([&] { return !child->running(); }));
        EXPECT_EQ(child->wait(), 0) << child->output();
        EXPECT_TRUE(gui.wait_until([&] { return launches == 1; }));
        ASSERT_GE(seen_args.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(seen_args.end() - 2, seen_args.end()),
            (std::vector<std::string> { "--zweiter", "Start" }));
        EXPECT_EQ(seen_cwd, cwd.string());
        EXPECT_TRUE(gui.app().windows().exists("main"));
    });
    EXPECT_EQ(status, 0);
}

TEST(ShellGtkLaunch, ASecondStartHandsItsStartupIdToTheMainWindow)
{
    StartupMessages watcher;
    if (!watcher.ok())
        GTEST_SKIP() << "needs an X server";
    ShellFixture fixture;
    auto guard_dir = scratch_dir("startup-id") / "guard";
    auto hooks = fixture.hooks();
    hooks.second_launch = app::second_launch;
    shell::gtk::testing::Options options;
    options.instance_dir = guard_dir;
    GuiApp gui(fixture.config, hooks, options);
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        if (std::string_view(G_OBJECT_TYPE_NAME(gdk_display_get_default())) != "GdkX11Display")
            GTEST_SKIP() << "the shell does not run on X11 here";
        struct Case {
            const char* name;
            bool hidden;  // the window is hidden when the launch comes, and shown by it
        };
        for (const auto& c : { Case { "shown", false }, Case { "hidden", true } }) {
            SCOPED_TRACE(c.name);
            const std::string id = std::string("vorblin-test-") + std::to_string(::getpid()) + "-" + c.name
                + "_TIME" + std::to_string(1000 + (c.hidden ? 2 : 1));
            if (c.hidden)
                gtk_widget_set_visible(GTK_WIDGET(shell::gtk::testing::window(gui.app(), "main")), FALSE);
            auto env = no_display;
            env.emplace_back("DESKTOP_STARTUP_ID", id);
            auto child = ChildProcess::start(VORBLIN_LAUNCH_HELPER,
                { fixture.config.identity.identifier, guard_dir.string() }, { env, std::nullopt });
            ASSERT_TRUE(child) << child.error();
            ASSERT_TRUE(gui.wait_until([&] { return !child->running(); }));
            EXPECT_EQ(child->wait(), 0) << child->output();
            // The launcher's progress indicator learns that the launch has arrived.
            const std::string removal = "remove: ID=\"" + id + "\"";
            EXPECT_TRUE(gui.wait_until([&] {
                for (const auto& message : watcher.messages())
                    if (message == removal)
                        return true;
                return false;
            })) << "seen: "
                << ::testing::PrintToString(watcher.messages());
            EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell::gtk::testing::window(gui.app(), "main"))));
            // Nothing the launch printed carries the token.
            EXPECT_EQ(child->output().find(id), std::string::npos);
        }
    });
    EXPECT_EQ(status, 0);
}

// Whether `pid` has `file` open: a later launch opens the guard's lock file before it hands over.
bool holds(pid_t pid, const std::filesystem::path& file)
{
    std::error_code ec;
    for (const auto& entry :
        std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec) == file)
            return true;
    }
    return false;
}

TEST(ShellGtkLaunch, ALaunchDuringTheExitBecomesTheNextInstance)
{
    // The exit hook still stops a server when the launch comes; once this instance has ended,
    // the launch is the running instance (status 3 of the helper) instead of failing.
    ShellFixture fixture;
    auto guard_dir = scratch_dir("relaunch") / "guard";
    std::optional<ChildProcess> next;
    bool waited_in_exit = false;
    bool listening_in_exit = true;
    auto hooks = fixture.hooks();
    hooks.on_event = [&](shell::App&, shell::AppEvent event) {
        if (event != shell::AppEvent::Exit)
            return;
        const auto exit_began = std::chrono::steady_clock::now();
        listening_in_exit = std::filesystem::exists(guard_dir / "instance.sock");
        auto child = ChildProcess::start(
            VORBLIN_LAUNCH_HELPER, { fixture.config.identity.identifier, guard_dir.string() }, {});
        ASSERT_TRUE(child) << child.error();
        next.emplace(std::move(*child));
        // It has found this instance and waits for it to go, as long as the exit takes.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (
            std::chrono::steady_clock::now() < deadline && !holds(next->pid(), guard_dir / "instance.lock"))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // As long as a server that ignores SIGTERM takes to stop, longer than a hand-over waits
        // for its answer.
        std::this_thread::sleep_until(exit_began + std::chrono::milliseconds(4500));
        waited_in_exit = holds(next->pid(), guard_dir / "instance.lock") && next->running();
    };
    shell::gtk::testing::Options options;
    options.instance_dir = guard_dir;
    {
        GuiApp gui(fixture.config, hooks, options);
        EXPECT_EQ(gui.run([](GuiApp&) {}), 0);
    }
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(listening_in_exit) << "the guard must stop listening when the loop ends";
    EXPECT_TRUE(waited_in_exit);
    EXPECT_EQ(next->wait(), 3) << next->output();
}

TEST(ShellGtkLaunch, StartFailuresCarryADescription)
{
    // A guard directory that cannot exist (its parent is a file) fails like a missing display.
    auto blocked = scratch_dir("blocked");
    std::ofstream(blocked / "file") << "kein Ordner";
    struct Case {
        const char* name;
        std::filesystem::path guard_dir;
    };
    for (const auto& [name, guard_dir] : { Case { "no display", scratch_dir("nodisplay") / "guard" },
             Case { "unusable guard", blocked / "file" / "guard" } }) {
        SCOPED_TRACE(name);
        auto child = ChildProcess::start(VORBLIN_LAUNCH_HELPER,
            { "test.example.vorblin.desktop", guard_dir.string() }, { no_display, std::nullopt });
        ASSERT_TRUE(child) << child.error();
        EXPECT_EQ(child->wait(), 1);
        auto output = child->output();
        EXPECT_EQ(output.rfind("Vorblin konnte nicht gestartet werden: ", 0), 0u) << output;
        EXPECT_GT(output.size(), std::string("Vorblin konnte nicht gestartet werden: \n").size()) << output;
    }
}

}  // namespace
}  // namespace vorblin::test
