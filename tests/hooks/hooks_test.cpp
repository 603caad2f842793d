#include "main/hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "../support/fake_app.hpp"
#include "../support/temp_dir.hpp"
#include "backend/desktop.hpp"
#include "config/config.hpp"

namespace vorblin::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The data directory follows the platform's per-user data directory; tests point it elsewhere.
struct ScopedDataHome : testing::ScopedEnv {
    explicit ScopedDataHome(const fs::path& dir) : ScopedEnv("XDG_DATA_HOME", dir.string()) { }
};

TEST(Hooks, SetupCreatesTheDataDirectoryWithItsParentsAndRegistersOneDesktop)
{
    TempDir tmp;
    // An existing parent that the user opened to others keeps its mode.
    fs::create_directory(tmp.path() / "new");
    ASSERT_EQ(chmod((tmp.path() / "new").c_str(), 0755), 0);
    ScopedDataHome home(tmp.path() / "new" / "account" / "share");
    mode_t old_mask = umask(022);

    testing::FakeApp app;
    ASSERT_TRUE(setup(app).has_value());
    fs::path expected = tmp.path() / "new" / "account" / "share" / config::identifier;
    EXPECT_TRUE(fs::is_directory(expected));
    auto mode = [](const fs::path& path) {
        struct stat info { };
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    // Everything the shell created is private, whatever the umask would allow.
    for (const auto& created : { expected, expected.parent_path(), expected.parent_path().parent_path() })
        EXPECT_EQ(mode(created), 0700u) << created;
    EXPECT_EQ(mode(tmp.path() / "new"), 0755u);

    auto* desktop = app.state().get<backend::Desktop>();
    ASSERT_NE(desktop, nullptr);
    EXPECT_EQ(desktop->data_dir, expected);

    // A later start finds the directory and goes on; the first Desktop stays registered.
    std::ofstream(expected / "settings.json") << "{}";
    // A directory the user opened later is taken as it is, not narrowed again.
    ASSERT_EQ(chmod(expected.c_str(), 0750), 0);
    ASSERT_TRUE(setup(app).has_value());
    EXPECT_EQ(app.state().get<backend::Desktop>(), desktop);
    EXPECT_TRUE(fs::exists(expected / "settings.json"));
    EXPECT_EQ(mode(expected), 0750u);
    umask(old_mask);
}

TEST(Hooks, SetupFailsWhenTheDirectoryCannotBeCreated)
{
    TempDir tmp;
    std::ofstream(tmp.path() / "file") << "not a directory";
    for (fs::path home : { tmp.path() / "file", tmp.path() / "file" / "below" }) {
        ScopedDataHome scoped(home);
        testing::FakeApp app;
        EXPECT_FALSE(setup(app).has_value()) << home;
        EXPECT_EQ(app.state().get<backend::Desktop>(), nullptr);
    }
}

TEST(Hooks, SetupTakesOverTheLockBegunAtTheProcessStartOnlyForItsOwnDirectory)
{
    TempDir tmp;
    const fs::path dir = tmp.path() / "share" / config::identifier;
    // Named only: nothing connects to it.
    testing::ScopedEnv display("DISPLAY", std::string(":99"));
    {
        ScopedDataHome home(tmp.path() / "share");
        auto head = begin_head_start();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->data_dir, dir);
        EXPECT_TRUE(head->lock.held());
        // Nobody else gets the directory from the first moment on.
        EXPECT_FALSE(shell::DataDirLock::acquire(dir).has_value());

        testing::FakeApp app;
        ASSERT_TRUE(setup(app, &*head).has_value());
        auto* lock = app.state().get<shell::DataDirLock>();
        ASSERT_NE(lock, nullptr);
        EXPECT_TRUE(lock->held());
        EXPECT_FALSE(head->lock.held());
        EXPECT_FALSE(shell::DataDirLock::acquire(dir).has_value());
    }
    {
        // Begun for a directory that is not the set-up's: its lock goes, the set-up takes its own.
        ScopedDataHome before(tmp.path() / "before");
        auto head = begin_head_start();
        ASSERT_TRUE(head);
        ScopedDataHome now(tmp.path() / "now");
        testing::FakeApp app;
        ASSERT_TRUE(setup(app, &*head).has_value());
        EXPECT_FALSE(head->lock.held());
        EXPECT_TRUE(shell::DataDirLock::acquire(tmp.path() / "before" / config::identifier).has_value());
        EXPECT_FALSE(shell::DataDirLock::acquire(tmp.path() / "now" / config::identifier).has_value());
    }
}

TEST(Hooks, WithoutADisplayNothingIsBegunAtTheProcessStart)
{
    TempDir tmp;
    ScopedDataHome home(tmp.path() / "share");
    testing::ScopedEnv display("DISPLAY", std::nullopt);
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::string(""));
    EXPECT_FALSE(begin_head_start());
    EXPECT_FALSE(fs::exists(tmp.path() / "share"));
}

TEST(Hooks, ASecondLaunchPresentsTheMainWindowOnlyWhileItIsOpen)
{
    testing::FakeApp with_main;
    with_main.window_list.open("main");
    second_launch(with_main, { "--ignored" }, "/");
    EXPECT_EQ(with_main.window_list.actions(), (std::vector<std::string> { "show main", "focus main" }));

    testing::FakeApp without_main;
    without_main.window_list.open("server");
    second_launch(without_main, {}, "/");
    EXPECT_TRUE(without_main.window_list.actions().empty());
}

}  // namespace
}  // namespace vorblin::app
