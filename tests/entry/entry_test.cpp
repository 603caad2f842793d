// The entry as a user's launch meets it: a first launch becomes the GUI program with the guard
// held (the same process), a later one hands over and ends, and whatever goes wrong ends in the
// GUI program's own start or in the fatal message, never in a second instance.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "main/handoff.hpp"
#include "shell/single_instance.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace vorblin::testing;  // TempDir, read_file, eventually, ChildProcess

// An installed layout in a temporary tree: lib/vorblin/vorblin (the entry), the stand-in GUI
// program beside it, the bin/vorblin link, and a private runtime directory for the guard.
class Layout {
public:
    Layout()
    {
        fs::create_directories(root / "lib/vorblin");
        fs::create_directories(root / "bin");
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(ENTRY_UNDER_TEST, root / "lib/vorblin/vorblin");
        fs::copy_file(ENTRY_STUB_GUI, root / "lib/vorblin/vorblin-gui");
        fs::create_symlink("../lib/vorblin/vorblin", root / "bin/vorblin");
    }
    fs::path program() const { return root / "bin/vorblin"; }
    fs::path guard_dir() const { return root / "run" / vorblin::config::identifier; }
    std::string report() const { return read_file(root / "report"); }
    std::string stderr_of(const std::string& name) const { return read_file(root / (name + ".stderr")); }

    // Starts the program in the tree's root; its output goes to NAME.stderr.
    pid_t launch(const std::string& name, const std::vector<std::string>& args = {})
    {
        // Replaced, not added: the first of two entries is the one that counts, and a runtime
        // directory of the test's own session would let launches of parallel tests meet.
        ChildProcess::Options options;
        options.environment = { { "XDG_RUNTIME_DIR", (root / "run").string() },
            { "ENTRY_REPORT", (root / "report").string() } };
        options.cwd = root;
        options.output_file = root / (name + ".stderr");
        auto child = ChildProcess::start(program(), args, options);
        EXPECT_TRUE(child.has_value()) << child.error();
        if (!child)
            return -1;
        const pid_t pid = child->pid();
        children_.emplace(pid, std::move(*child));
        return pid;
    }

    // The exit status, or nullopt while it still runs at the deadline.
    std::optional<int> wait_exit(pid_t pid, std::chrono::seconds deadline = 30s)
    {
        auto child = children_.find(pid);
        return child == children_.end() ? std::nullopt : child->second.wait(deadline);
    }

private:
    TempDir dir_ { "vorblin-entry" };

public:
    fs::path root = dir_.path();

private:
    std::map<pid_t, ChildProcess> children_;
};

TEST(Entry, AFirstLaunchBecomesTheGuiProgramAndALaterOneHandsOverToIt)
{
    Layout layout;
    const pid_t first = layout.launch("first");
    // The same process goes on as the GUI program, with the guard's descriptors closed to
    // its own children again.
    const std::string adopted = "adopted " + std::to_string(first) + " 1\n";
    ASSERT_TRUE(eventually([&] { return layout.report() == adopted; }))
        << layout.report() << layout.stderr_of("first");

    const pid_t second = layout.launch("second", { "--zweiter", "Start" });
    EXPECT_EQ(layout.wait_exit(second), 0) << layout.stderr_of("second");
    EXPECT_EQ(layout.stderr_of("second"), "");
    EXPECT_EQ(layout.wait_exit(first), 0);
    EXPECT_EQ(layout.report(),
        adopted + "launch " + layout.root.string() + " " + layout.program().string() + " --zweiter Start\n");
}

TEST(Entry, ARunningInstanceThatDoesNotAnswerGetsTheLaunchOnceAndNoGuiProgramStarts)
{
    Layout layout;
    // An instance that holds the guard and never answers.
    auto silent = vorblin::shell::InstanceGuard::acquire(vorblin::config::identifier, layout.guard_dir());
    ASSERT_TRUE(silent && silent->primary()) << (silent ? "" : silent.error());

    const pid_t launch = layout.launch("launch");
    EXPECT_EQ(layout.wait_exit(launch), 1);
    EXPECT_EQ(layout.stderr_of("launch"),
        "Vorblin konnte nicht gestartet werden: Vorblin läuft bereits, antwortet aber nicht\n");
    // The GUI program would wait for the same instance once more and hand it the launch again.
    EXPECT_EQ(layout.report(), "");
    int connections = 0;
    for (pollfd ready { silent->listen_fd(), POLLIN, 0 }; ::poll(&ready, 1, 0) == 1 && connections < 10;)
        if (silent->accept())
            ++connections;
    EXPECT_EQ(connections, 1) << "the instance was handed the launch more than once";
}

TEST(Entry, ALaunchThatMeetsAnInstanceOnItsWayOutBecomesTheGuiProgram)
{
    Layout layout;
    // An instance whose loop has ended: it no longer listens, but stops its server still.
    std::optional<vorblin::shell::InstanceGuard> leaving;
    {
        auto guard = vorblin::shell::InstanceGuard::acquire(vorblin::config::identifier, layout.guard_dir());
        ASSERT_TRUE(guard && guard->primary()) << (guard ? "" : guard.error());
        guard->stop_listening();
        leaving.emplace(std::move(*guard));
    }
    const pid_t launch = layout.launch("launch");
    // It waits for the guard, holding the lock file open, as long as the instance is there.
    const auto lock = layout.guard_dir() / "instance.lock";
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(launch) + "/fd", ec))
            if (fs::read_symlink(fd.path(), ec) == lock)
                return true;
        return false;
    }));
    EXPECT_EQ(layout.report(), "");
    leaving.reset();
    // Then it goes on as the running instance with the guard it took.
    const std::string adopted = "adopted " + std::to_string(launch) + " 1\n";
    ASSERT_TRUE(eventually([&] { return layout.report() == adopted; }))
        << layout.report() << layout.stderr_of("launch");
}

TEST(Entry, AMissingGuiProgramIsAFatalStartFailureThatLeavesTheGuardFree)
{
    Layout layout;
    fs::remove(layout.root / "lib/vorblin/vorblin-gui");
    const pid_t launch = layout.launch("launch");
    EXPECT_EQ(layout.wait_exit(launch), 1);
    EXPECT_TRUE(
        layout.stderr_of("launch").starts_with("Vorblin konnte nicht gestartet werden: das Programm "))
        << layout.stderr_of("launch");
    auto guard = vorblin::shell::InstanceGuard::acquire(vorblin::config::identifier, layout.guard_dir());
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_TRUE(guard->primary());
}

TEST(Entry, TheGuiProgramTakesOnlyDescriptorsThatAreTheGuard)
{
    Layout layout;
    const std::string dir = layout.guard_dir().string();
    const int file = ::open((layout.root / "plain-file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(file, 3);
    ASSERT_GE(socket, 3);
    struct Case {
        std::vector<std::string> args;
        bool guard_named;
    };
    const std::vector<Case> cases {
        { { "vorblin-gui" }, false },
        { { "vorblin-gui", "--zweiter" }, false },
        { { "vorblin-gui", "--vorblin-instance-guard" }, true },
        { { "vorblin-gui", "--vorblin-instance-guard", "drei", "4", dir }, true },
        { { "vorblin-gui", "--vorblin-instance-guard", "1", "2", dir }, true },
        // A file and a socket, but no listening socket of the guard's directory.
        { { "vorblin-gui", "--vorblin-instance-guard", std::to_string(file), std::to_string(socket), dir },
            true },
        { { "vorblin-gui", "--vorblin-instance-guard", std::to_string(socket), std::to_string(file), dir },
            true },
    };
    for (auto c : cases) {
        std::vector<char*> argv;
        for (auto& arg : c.args)
            argv.push_back(arg.data());
        auto got = vorblin::app::inherited_guard(static_cast<int>(argv.size()), argv.data());
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no arguments");
        if (!c.guard_named) {
            ASSERT_TRUE(got);
            EXPECT_FALSE(got->has_value());
        } else {
            EXPECT_FALSE(got);
        }
    }
    // Refused descriptors are left to their owner.
    EXPECT_EQ(::fcntl(file, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(::fcntl(socket, F_GETFD), FD_CLOEXEC);
    ::close(file);
    ::close(socket);
}

TEST(Entry, TheEntryLinksNeitherTheToolkitNorTheWebEngine)
{
#ifndef VORBLIN_ENTRY
    GTEST_SKIP() << "this build has no GUI program";
#else
    const std::string output = (fs::temp_directory_path() / ("vorblin-ldd-" + std::to_string(::getpid())));
    ASSERT_EQ(std::system(("ldd " VORBLIN_ENTRY " >" + output).c_str()), 0);
    const std::string libraries = read_file(output);
    fs::remove(output);
    for (const char* library : { "libgtk", "libwebkit", "libglib", "libgobject", "libsoup" })
        EXPECT_EQ(libraries.find(library), std::string::npos) << libraries;
    EXPECT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
#endif
}

}  // namespace
