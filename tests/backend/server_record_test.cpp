// The note of a left server: read exactly and without ever blocking, kept until the server it
// names has gone (a shell killed while it ends that server leaves it to the next one), and a
// note that cannot be written ends the start with a message instead of an unnoted server.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/server_record.hpp"
#include "backend/start.hpp"
#include "support.hpp"

namespace vorblin::backend::testing {
namespace {

using namespace std::chrono_literals;
using shell::JsonResult;

TEST(ServerNote, ParsesOnlyItsExactFormat)
{
    struct Case {
        std::string_view text;
        std::optional<std::pair<pid_t, unsigned long long>> note;
    };
    const Case cases[] = {
        { "1234 5678\n", std::pair<pid_t, unsigned long long>(1234, 5678) },
        { "1234 5678", std::pair<pid_t, unsigned long long>(1234, 5678) },
        { "2 0\n", std::pair<pid_t, unsigned long long>(2, 0) },
        { "2147483647 1\n", std::pair<pid_t, unsigned long long>(2147483647, 1) },
        { "4294967297 5\n", std::nullopt },  // would wrap to pid 1
        { "2147483648 5\n", std::nullopt },
        { "1 5\n", std::nullopt },
        { "0 5\n", std::nullopt },
        { "-5 5\n", std::nullopt },
        { "+5 5\n", std::nullopt },
        { "05 5\n", std::nullopt },
        { "5 05\n", std::nullopt },
        { "5 18446744073709551616\n", std::nullopt },
        { "1234 5678\nxyz", std::nullopt },
        { "1234 5678\n\n", std::nullopt },
        { "1234 5678 9\n", std::nullopt },
        { "1234  5678\n", std::nullopt },
        { " 1234 5678\n", std::nullopt },
        { "1234\t5678\n", std::nullopt },
        { "1234 5678\r\n", std::nullopt },
        { "1234\n", std::nullopt },
        { "", std::nullopt },
        { std::string_view("12\0 5\n", 6), std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto note = parse_server_note(c.text);
        ASSERT_EQ(note.has_value(), c.note.has_value());
        if (note) {
            EXPECT_EQ(note->pid, c.note->first);
            EXPECT_EQ(note->start_ticks, c.note->second);
        }
    }
}

// The processes that serve `data` now (zombies not counted), found by their arguments.
std::vector<pid_t> servers_on(const fs::path& data)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string args = read_file(entry.path() / "cmdline");
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
            continue;
        if (args.find(std::string("serve\0--data-dir\0", 17) + data.string() + '\0') != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

struct NoteSandbox : Sandbox {
    NoteSandbox()
    {
        install_stand_in();
        write_file(data / "read.json", R"({"kind":"sqlite"})");
    }

    fs::path note() const { return server_record_path(data); }

    // A server of this data directory that no shell owns any more, noted as a killed shell
    // leaves it.
    Child left_server(std::string_view mode)
    {
        write_file(data / "stand-in-mode", mode);
        auto child = spawn({ VORBLIN_STAND_IN,
            { "serve", "--data-dir", data.string(), "--port", "1", "--parent-pid", "1" } });
        EXPECT_TRUE(child.has_value());
        EXPECT_TRUE(server_started(child->pid()));
        EXPECT_TRUE(record_server(data, child->pid()).has_value());
        write_file(data / "stand-in-mode", "answer");
        return std::move(*child);
    }

    // The start, bounded: a note that blocks its reader must not hold it.
    JsonResult bounded_start()
    {
        auto started = std::async(std::launch::async, [this] { return start(app); });
        if (started.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the start did not come back";
            std::abort();  // the start thread cannot be abandoned with the sandbox it uses
        }
        return started.get();
    }

    pid_t slot_pid()
    {
        auto guard = state().backend.lock();
        return guard->child ? guard->child->pid() : -1;
    }
};

TEST(ServerNote, APlantedNoteNeitherHoldsTheStartNorEndsAProcess)
{
    struct Case {
        const char* name;
        std::function<void(NoteSandbox&, pid_t left)> plant;
    };
    const Case cases[] = {
        { "a pipe",
            [](NoteSandbox& box, pid_t) {
                fs::remove(box.note());
                ASSERT_EQ(::mkfifo(box.note().c_str(), 0600), 0);
            } },
        { "a sparse file of 1 GiB",
            [](NoteSandbox& box, pid_t left) {
                write_file(box.note(), std::to_string(left) + " 1\n");
                fs::resize_file(box.note(), 1ULL << 30);
            } },
        { "an id that wraps to 1",
            [](NoteSandbox& box, pid_t) { write_file(box.note(), "4294967297 5\n"); } },
        { "the left server's note with bytes after it",
            [](NoteSandbox& box, pid_t) { write_file(box.note(), read_file(box.note()) + "x"); } },
        { "a link to the left server's note",
            [](NoteSandbox& box, pid_t) {
                const fs::path elsewhere = box.root / "elsewhere";
                fs::rename(box.note(), elsewhere);
                fs::create_symlink(elsewhere, box.note());
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoteSandbox box;
        Child left = box.left_server("answer");
        c.plant(box, left.pid());

        JsonResult answer = box.bounded_start();
        ASSERT_TRUE(answer.has_value()) << describe(answer);
        const pid_t next = box.slot_pid();
        ASSERT_TRUE(box.server_started(next));
        EXPECT_EQ(box.events().find("term " + std::to_string(left.pid())), std::string::npos)
            << "a process that no exact note names was ended";
        // The planted file is gone; the note names the new server.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(box.note())));
        auto note = parse_server_note(read_file(box.note()));
        ASSERT_TRUE(note.has_value());
        EXPECT_EQ(note->pid, next);
        EXPECT_NE(read_file(box.data / "backend.log").find("ist kein Vermerk"), std::string::npos);
        EXPECT_TRUE(left.signal(SIGKILL));
        EXPECT_TRUE(left.wait().has_value());
    }
}

TEST(ServerNote, ANoteThatCannotBeWrittenEndsTheStartWithAMessage)
{
    NoteSandbox box;
    fs::create_directories(box.note() / "inside");
    JsonResult answer = box.bounded_start();
    ASSERT_FALSE(answer.has_value()) << describe(answer);
    EXPECT_EQ(answer.error(),
        "Serververmerk " + box.note().string()
            + " kann nicht geschrieben werden: an seiner Stelle steht ein "
              "Verzeichnis");
    EXPECT_EQ(box.slot_pid(), -1);
    EXPECT_EQ(servers_on(box.data), std::vector<pid_t> {})
        << "the server it launched was left without a note";
    EXPECT_NE(read_file(box.data / "backend.log").find("vorblin: " + answer.error()), std::string::npos);
    EXPECT_TRUE(fs::is_directory(box.note() / "inside")) << "the directory is the user's, not ours to remove";
}

TEST(ServerNote, AShellKilledWhileItEndsALeftServerLeavesItsNoteToTheNext)
{
    NoteSandbox box;
    Child left = box.left_server("ignore-term");
    const std::string noted = read_file(box.note());
    const std::string term = "term " + std::to_string(left.pid());

    // A shell that is ending the left server (it ignores SIGTERM, so the grace runs) and is
    // killed inside that grace.
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        (void)end_left_server(box.data);
        ::_exit(0);
    }
    ASSERT_TRUE(eventually([&] { return box.events().find(term) != std::string::npos; }));
    ASSERT_EQ(::kill(shell, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_TRUE(process_exists(left.pid()));
    EXPECT_EQ(read_file(box.note()), noted) << "the note went before its server";

    // The next shell's start ends it (SIGKILL after the grace) before its own server runs.
    JsonResult answer = box.bounded_start();
    ASSERT_TRUE(answer.has_value()) << describe(answer);
    ASSERT_TRUE(left.wait_exit_for(10s)) << "an orphan is left";
    const pid_t next = box.slot_pid();
    ASSERT_TRUE(box.server_started(next));
    auto note = parse_server_note(read_file(box.note()));
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->pid, next);
    EXPECT_TRUE(left.wait().has_value());
}

}  // namespace
}  // namespace vorblin::backend::testing
