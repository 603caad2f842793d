#include "main/hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "../support/fake_app.hpp"
#include "../support/scratch.hpp"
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
    ScopedDataHome home(tmp.path() / "new" / "account" / "share");
    mode_t old_mask = umask(027);

    testing::FakeApp app;
    ASSERT_TRUE(setup(app).has_value());
    fs::path expected = tmp.path() / "new" / "account" / "share" / config::identifier;
    EXPECT_TRUE(fs::is_directory(expected));
    struct stat info { };
    ASSERT_EQ(stat(expected.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);  // 0777 reduced by the umask

    auto* desktop = app.state().get<backend::Desktop>();
    ASSERT_NE(desktop, nullptr);
    EXPECT_EQ(desktop->data_dir, expected);

    // A later start finds the directory and goes on; the first Desktop stays registered.
    std::ofstream(expected / "settings.json") << "{}";
    ASSERT_TRUE(setup(app).has_value());
    EXPECT_EQ(app.state().get<backend::Desktop>(), desktop);
    EXPECT_TRUE(fs::exists(expected / "settings.json"));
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
