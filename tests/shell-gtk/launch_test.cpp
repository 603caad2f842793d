// Later starts of the program: handed over to the running instance before any display is
// needed, and a clean failure when there is no display at all.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "fixture.hpp"
#include "harness.hpp"

namespace vorblin::test {
namespace {

// A display that surely does not exist: the second start must not need one.
const std::vector<std::pair<std::string, std::string>> no_display
    = { { "DISPLAY", ":4711" }, { "WAYLAND_DISPLAY", "wayland-4711" }, { "GDK_BACKEND", "x11" } };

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
