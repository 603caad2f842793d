// What no backend may do to the shell: see its descriptors, kill it with SIGPIPE, leave
// zombies behind, or hold up anything but the worker that waits for it.
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/action.hpp"
#include "backend/start.hpp"
#include "support.hpp"

namespace vorblin::backend::testing {
namespace {

using shell::JsonResult;

TEST(Reliability, ChildrenSeeOnlyTheirStandardStreamsWhileOthersRun)
{
    Sandbox box;
    box.install_stand_in();
    write_file(box.data / "read.json", R"({"kind":"sqlite"})");
    // A descriptor that some library opened without close-on-exec must not leak either.
    shell::UniqueFd careless(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(careless);

    // One action that never ends keeps only its own worker.
    JsonResult hung;
    std::thread hanging([&] { hung = run_action(box.app, "hang", std::nullopt); });
    pid_t hang_pid = -1;
    ASSERT_TRUE(eventually([&] {
        for (const auto& entry : fs::directory_iterator(box.data)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("hang-") && !name.ends_with(".tmp"))
                hang_pid = std::stoi(name.substr(5));
        }
        return hang_pid > 0;
    }));

    JsonResult started;
    std::thread server([&] { started = start(box.app); });
    std::vector<std::thread> workers;
    std::vector<std::string> answers(8 * 5);
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 5; ++i) {
                Json payload = { { "worker", w }, { "round", i }, { "padding", std::string(100000, 'x') } };
                answers[std::size_t(w * 5 + i)] = describe(run_action(box.app, "fds", payload));
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    server.join();
    for (const auto& answer : answers)
        EXPECT_EQ(answer, "value [0,1,2]");
    ASSERT_TRUE(started.has_value()) << describe(started);
    pid_t server_pid = -1;
    {
        auto guard = box.state().backend.lock();
        server_pid = guard->child->pid();
    }
    ASSERT_TRUE(box.server_started(server_pid));
    EXPECT_EQ(Json::parse(read_file(box.data / ("serve-" + std::to_string(server_pid) + ".json")))["fds"],
        (Json { 0, 1, 2 }));

    ASSERT_EQ(::kill(hang_pid, SIGKILL), 0);
    hanging.join();
    EXPECT_EQ(describe(hung),
        describe(std::unexpected(std::string("Backend hat keine gültige Antwort geliefert"))));
}

TEST(Reliability, BackendThatEndsBeforeReadingItsInput)
{
    // The program ignores SIGPIPE as the shell does; the write to the gone reader must fail
    // into a message then.
    struct sigaction current { };
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_IGN);

    // One backend ends at once; one closes its input and lingers until told to go, so that it
    // is still running when the runner gives up on it; one says why it refuses and ends.
    const std::string not_transferred = "Einstellungen konnten nicht übertragen werden";
    const struct {
        const char* mode;
        std::string message;
    } cases[] = {
        { "end-at-once", not_transferred },
        { "close-input", not_transferred },
        { "refuse-unread", "Der Datenordner ist schreibgeschützt" },
    };
    // Far more than a pipe holds, so that the write is still going when the reader is gone.
    const Json payload = { { "notes", std::string(4 << 20, 'n') } };
    for (const auto& [mode, message] : cases) {
        SCOPED_TRACE(mode);
        Sandbox box;
        box.install_stand_in(mode);
        EXPECT_EQ(describe(run_action(box.app, "save", payload)), describe(std::unexpected(message)));
        const pid_t pid = std::stoi(read_file(box.data / "pid"));
        write_file(box.data / "go", "");
        EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << "the child is left as a zombie";
    }
}

TEST(Reliability, ChildrenStartWithDefaultSignals)
{
    // The shell ignores SIGPIPE, and a worker thread may block SIGTERM: a server must still end
    // on SIGTERM, and a child must still end when its reader has gone.
    struct sigaction previous { };
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    Sandbox box;
    pid_t pid = -1;
    std::thread([&] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        auto child = spawn({ VORBLIN_STAND_IN,
            { "serve", "--data-dir", box.data.string(), "--port", "1", "--parent-pid", "1" } });
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
        auto guard = box.state().backend.lock();
        guard->child = std::move(*child);
    }).join();
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(box.server_started(pid));
    EXPECT_EQ(
        Json::parse(read_file(box.data / ("serve-" + std::to_string(pid) + ".json")))["signals_clean"], true);
}

}  // namespace
}  // namespace vorblin::backend::testing
