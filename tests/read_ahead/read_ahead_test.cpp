// The read ahead as the page and the backend meet it: the page's first read and the start
// after it cost one backend read together, and anything in between makes the next read real.
#include "backend/read_ahead.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "../backend/support.hpp"
#include "backend/read_ahead_state.hpp"
#include "commands/commands.hpp"

namespace vorblin::backend::testing {
namespace {

using Outcome = vorblin::testing::WaitableReply::Outcome;
using vorblin::testing::PendingAnswer;

const Json local_settings = { { "kind", "sqlite" }, { "server_url", nullptr }, { "configured", true } };
const Json remote_settings = { { "kind", "server" }, { "server_url", "https://neu.example/" } };

// The launcher page's side: the real command handler with the real operations.
class Page {
public:
    explicit Page(Sandbox& sandbox) : sandbox_(sandbox) { }

    // Sends one command from the main window; `answer` then waits for its reply.
    std::shared_ptr<PendingAnswer> send(const std::string& name, Json args = Json::object())
    {
        auto pending = std::make_shared<PendingAnswer>();
        shell::CommandCall call { name, std::move(args), "main", pending->reply() };
        EXPECT_TRUE(handler_(sandbox_.app, call));
        return pending;
    }
    static Outcome answer(PendingAnswer& pending)
    {
        auto outcome = pending.wait();
        EXPECT_TRUE(outcome) << "the call was not answered";
        return outcome.value_or(Outcome {});
    }
    Outcome invoke(const std::string& name, Json args = Json::object())
    {
        return answer(*send(name, std::move(args)));
    }

    // How many reads the backend has run so far.
    std::size_t reads() { return count(sandbox_.events(), "action read\n"); }

private:
    Sandbox& sandbox_;
    shell::CommandHandler handler_ = commands::make_handler();
};

// The stand-in in `mode` with `stored` as the settings it reads, and the read ahead started.
struct Scripted {
    explicit Scripted(const Json& stored, const char* mode = "answer")
    {
        sandbox.install_stand_in(mode);
        write_file(sandbox.data / "read.json", stored.dump());
        read_ahead(sandbox.app);
    }
    Sandbox sandbox;
    Page page { sandbox };
};

TEST(ReadAhead, TheDailyStartRunsOneRead)
{
    Sandbox sandbox;
    sandbox.install_stand_in();
    write_file(sandbox.data / "read.json", local_settings.dump());
    read_ahead(sandbox.app);
    Page page(sandbox);

    auto read = page.invoke("desktop_read");
    ASSERT_TRUE(read.resolved) << read.message;
    EXPECT_EQ(read.value, local_settings);
    auto started = page.invoke("desktop_start");
    ASSERT_TRUE(started.resolved) << started.message;
    EXPECT_TRUE(started.value["url"].get<std::string>().starts_with("http://127.0.0.1:")) << started.value;
    EXPECT_EQ(page.reads(), 1u) << sandbox.events();
    EXPECT_TRUE(sandbox.state().backend.lock()->child.has_value());

    // The answer ahead serves one start: a restart asks the backend again.
    EXPECT_TRUE(page.invoke("desktop_start").resolved);
    EXPECT_EQ(page.reads(), 2u) << sandbox.events();
}

TEST(ReadAhead, AnActionAfterItMakesTheNextReadReal)
{
    struct Case {
        const char* between;  // the page's call between its first read and the start
        std::size_t reads;    // every read the backend ran, the one ahead included
    };
    const Case cases[] = { { "desktop_test", 2 }, { "desktop_read", 3 }, { "desktop_save", 2 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.between);
        Scripted scripted(local_settings);
        auto& [sandbox, page] = scripted;
        ASSERT_EQ(page.invoke("desktop_read").value, local_settings);

        // What is stored now differs from what was read ahead; a start must find that out.
        write_file(sandbox.data / "read.json", remote_settings.dump());
        const Json settings = { { "settings", remote_settings } };
        auto between = page.invoke(c.between, settings);
        ASSERT_TRUE(between.resolved) << between.message;
        auto started = std::string(c.between) == "desktop_save" ? between : page.invoke("desktop_start");
        ASSERT_TRUE(started.resolved) << started.message;
        EXPECT_EQ(started.value, Json({ { "remote", true }, { "url", "https://neu.example/" } }));
        EXPECT_EQ(page.reads(), c.reads) << sandbox.events();
        EXPECT_FALSE(sandbox.state().backend.lock()->child.has_value());
    }
}

TEST(ReadAhead, AFailedReadAheadIsNeverHandedOn)
{
    Scripted scripted(remote_settings, "fail-first-read");
    auto& [sandbox, page] = scripted;

    // The page gets what the backend answers now, not the failure from before.
    auto read = page.invoke("desktop_read");
    ASSERT_TRUE(read.resolved) << read.message;
    EXPECT_EQ(read.value, remote_settings);
    EXPECT_EQ(page.reads(), 2u) << sandbox.events();
    // Nor does the start rely on it.
    auto started = page.invoke("desktop_start");
    ASSERT_TRUE(started.resolved) << started.message;
    EXPECT_EQ(page.reads(), 3u) << sandbox.events();
}

TEST(ReadAhead, OnlyThePageWaitsForAReadAheadThatStillRuns)
{
    Scripted scripted(remote_settings, "hold-first-read");
    auto& [sandbox, page] = scripted;
    ASSERT_TRUE(eventually([&] { return page.reads() == 1; }));

    // The page's read waits for the one ahead instead of starting another.
    auto read = page.send("desktop_read");
    // The read runs on a worker of its own: until it has taken the answer ahead, a start would
    // supersede that answer and the page would rightly read for itself.
    ASSERT_TRUE(eventually([&] {
        auto& state = detail::read_ahead_state(sandbox.app);
        std::lock_guard lock(state.mutex);
        return state.used_by_page;
    }));
    // A start does not wait for it: it reads for itself.
    auto started = page.invoke("desktop_start");
    ASSERT_TRUE(started.resolved) << started.message;
    EXPECT_EQ(page.reads(), 2u) << sandbox.events();
    EXPECT_FALSE(read->answered());

    write_file(sandbox.data / "go", "");
    auto answered = Page::answer(*read);
    ASSERT_TRUE(answered.resolved) << answered.message;
    EXPECT_EQ(answered.value, remote_settings);
    EXPECT_EQ(page.reads(), 2u) << sandbox.events();
}

}  // namespace
}  // namespace vorblin::backend::testing
