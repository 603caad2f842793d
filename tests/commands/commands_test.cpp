/*
 * Runs the desktop command handler against recorded backend operations and a fake app, and checks
 * which calls it takes, what it runs and what it answers. Each test builds a handler from a
 * Recorder's operations; call() then hands it one request, waits for the reply and returns the
 * outcome, while the recorder notes what was run and supplies the result. A test swaps the
 * recorder's action or start to make the backend fail, throw or block. Operations run on other
 * threads than the test's, so the record is guarded by a mutex.
 */
#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <system_error>

#include "../support/fake_app.hpp"

namespace vorblin::commands {
namespace {

using shell::Json;
using shell::JsonResult;
using testing::FakeApp;
using testing::PendingAnswer;

// Records every backend operation the commands ask for; answers are set per test.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::function<JsonResult(std::string_view, const std::optional<Json>&)> action
        = [](std::string_view, const std::optional<Json>&) -> JsonResult {
        return Json { { "ok", true } };
    };
    std::function<JsonResult()> start = []() -> JsonResult {
        return Json { { "url", "http://127.0.0.1:1" } };
    };

    // The returned functions capture this, so the recorder must stay alive and in place while the
    // handler can still run a job. They look up action and start at each call instead of copying
    // them.
    Operations operations()
    {
        return Operations {
            .run_action =
                [this](shell::App&, std::string_view name, std::optional<Json> payload) {
                    {
                        std::lock_guard lock(mutex);
                        // The payload follows the name after one blank, as in "test null". A
                        // missing payload leaves the bare name, as in "read", so absent and null
                        // stay distinguishable.
                        calls.push_back(
                            std::string(name) + (payload ? " " + payload->dump() : std::string()));
                    }
                    return action(name, payload);
                },
            .start =
                [this](shell::App&) {
                    {
                        // The lock ends with this block, before the answer is produced: a start
                        // that blocks in its answer would otherwise keep the mutex and stop a read
                        // from being recorded.
                        std::lock_guard lock(mutex);
                        calls.push_back("start");
                    }
                    return start();
                },
        };
    }
    std::vector<std::string> seen()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
};

struct Answer {
    bool handled = false;
    std::optional<testing::WaitableReply::Outcome> outcome;
};

Answer call(
    shell::CommandHandler& handler, FakeApp& app, std::string name, Json args, std::string window = "main")
{
    PendingAnswer pending;
    shell::CommandCall request { std::move(name), std::move(args), std::move(window), pending.reply() };
    Answer answer;
    answer.handled = handler(app, request);
    // A call that was not taken is not waited for, since its reply may never come; the test of
    // unknown names depends on this.
    if (answer.handled)
        answer.outcome = pending.wait();
    return answer;
}

TEST(Commands, OnlyTheFourExactNamesAreTaken)
{
    Recorder recorder;
    FakeApp app;
    auto handler = make_handler(recorder.operations());
    // Near misses in case, blanks and length, plus the empty name: the match has to be exact, with
    // no trimming and no prefix rule.
    for (std::string name : { "Desktop_read", "desktop_read ", " desktop_read", "desktop_rea",
             "desktop_readx", "desktop_START", "desktop_star", "", "desktop" }) {
        EXPECT_FALSE(call(handler, app, name, Json::object()).handled) << '"' << name << '"';
    }
    EXPECT_TRUE(recorder.seen().empty());

    for (std::string name : { "desktop_read", "desktop_start" })
        EXPECT_TRUE(call(handler, app, name, Json::object()).handled) << name;
    for (std::string name : { "desktop_test", "desktop_save" })
        EXPECT_TRUE(call(handler, app, name, Json { { "settings", 1 } }).handled) << name;
}

TEST(Commands, EachCommandRunsItsJob)
{
    Recorder recorder;
    FakeApp app;
    auto handler = make_handler(recorder.operations());
    Json record = { { "kind", "sqlite" }, { "mysql", { { "port", 0 } } }, { "server_url", nullptr } };

    // read and start take no payload: the unneeded members are dropped, which the bare "read" and
    // "start" in the record below confirm.
    auto read = call(handler, app, "desktop_read", Json { { "ignored", 1 } });
    ASSERT_TRUE(read.outcome && read.outcome->resolved);
    EXPECT_EQ(read.outcome->value, (Json { { "ok", true } }));

    auto test = call(handler, app, "desktop_test", Json { { "settings", record }, { "extra", 2 } });
    ASSERT_TRUE(test.outcome && test.outcome->resolved);

    // null is a present payload, handed on as it is.
    auto null_test = call(handler, app, "desktop_test", Json { { "settings", nullptr } });
    ASSERT_TRUE(null_test.outcome && null_test.outcome->resolved);

    auto start = call(handler, app, "desktop_start", Json { { "settings", record } });
    ASSERT_TRUE(start.outcome && start.outcome->resolved);
    EXPECT_EQ(start.outcome->value, (Json { { "url", "http://127.0.0.1:1" } }));

    EXPECT_EQ(recorder.seen(),
        (std::vector<std::string> { "read", "test " + record.dump(), "test null", "start" }));
}

TEST(Commands, SaveStartsAfterASuccessfulSaveOnly)
{
    FakeApp app;
    Json record = { { "kind", "sqlite" } };
    {
        Recorder recorder;
        auto handler = make_handler(recorder.operations());
        auto answer = call(handler, app, "desktop_save", Json { { "settings", record } });
        ASSERT_TRUE(answer.outcome && answer.outcome->resolved);
        // The page gets the start answer, never the backend's answer to "save".
        EXPECT_EQ(answer.outcome->value, (Json { { "url", "http://127.0.0.1:1" } }));
        EXPECT_EQ(recorder.seen(), (std::vector<std::string> { "save " + record.dump(), "start" }));
    }
    {
        Recorder recorder;
        recorder.action = [](std::string_view, const std::optional<Json>&) -> JsonResult {
            return std::unexpected(std::string("Port ungültig"));
        };
        auto handler = make_handler(recorder.operations());
        auto answer = call(handler, app, "desktop_save", Json { { "settings", record } });
        ASSERT_TRUE(answer.outcome);
        EXPECT_FALSE(answer.outcome->resolved);
        EXPECT_EQ(answer.outcome->message, "Port ungültig");
        EXPECT_EQ(recorder.seen(), (std::vector<std::string> { "save " + record.dump() }));
    }
    {
        Recorder recorder;
        // Here the save went through and the start failed, so two calls are recorded and the page
        // gets the start's error.
        recorder.start
            = []() -> JsonResult { return std::unexpected(std::string("Kein lokaler Port verfügbar")); };
        auto handler = make_handler(recorder.operations());
        auto answer = call(handler, app, "desktop_save", Json { { "settings", record } });
        ASSERT_TRUE(answer.outcome);
        EXPECT_EQ(answer.outcome->message, "Kein lokaler Port verfügbar");
        EXPECT_EQ(recorder.seen().size(), 2u);
    }
}

TEST(Commands, ArgumentsAreCheckedBeforeTheWindow)
{
    Recorder recorder;
    FakeApp app;
    auto handler = make_handler(recorder.operations());
    struct Case {
        std::string name;
        Json args;
        std::string window;
        std::string message;
    };
    // The first case breaks both rules at once, no settings and the wrong window, and must yield
    // the argument error; that fixes the order of the checks. The second shows that member names
    // are case-sensitive. The others have valid arguments and fail on the window label, which must
    // equal "main" exactly: "Main", "main " and the empty label are refused.
    const std::vector<Case> cases {
        { "desktop_save", Json::object(), "server", shell::argument_error("desktop_save", "settings") },
        { "desktop_test", Json { { "Settings", 1 } }, "main",
            shell::argument_error("desktop_test", "settings") },
        { "desktop_save", Json { { "settings", 1 } }, "server", "Nur im Einstellungsfenster verfügbar" },
        { "desktop_read", Json::object(), "Main", "Nur im Einstellungsfenster verfügbar" },
        { "desktop_start", Json::object(), "main ", "Nur im Einstellungsfenster verfügbar" },
        { "desktop_start", Json::object(), "", "Nur im Einstellungsfenster verfügbar" },
    };
    for (const auto& c : cases) {
        auto answer = call(handler, app, c.name, c.args, c.window);
        ASSERT_TRUE(answer.handled && answer.outcome) << c.name;
        EXPECT_FALSE(answer.outcome->resolved) << c.name;
        EXPECT_EQ(answer.outcome->message, c.message) << c.name << " from " << c.window;
    }
    EXPECT_TRUE(recorder.seen().empty());
}

TEST(Commands, AJobThatThrowsAnswersWithTheCommandsOwnMessage)
{
    Recorder recorder;
    FakeApp app;
    // Atomic because the jobs read it on other threads while the test changes it between calls.
    std::atomic<bool> fail = true;
    recorder.action = [&](std::string_view, const std::optional<Json>&) -> JsonResult {
        if (fail)
            throw std::runtime_error("boom");
        return Json("fine");
    };
    recorder.start = [&]() -> JsonResult {
        if (fail)
            throw std::bad_alloc();
        return Json("started");
    };
    auto handler = make_handler(recorder.operations());
    // Each command has its own fixed text; neither "boom" nor the bad_alloc reaches the page.
    // desktop_save fails here in its save step, so it reports the saving, not the start.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "desktop_read", "Einstellungen nicht verfügbar" },
        { "desktop_test", "Prüfung fehlgeschlagen" },
        { "desktop_save", "Speichern fehlgeschlagen" },
        { "desktop_start", "Start fehlgeschlagen" },
    };
    for (const auto& [name, message] : cases) {
        // The settings member must be present, or desktop_test and desktop_save would stop at the
        // argument check and never reach the throwing job.
        auto answer = call(handler, app, name, Json { { "settings", {} } });
        ASSERT_TRUE(answer.outcome) << name;
        EXPECT_FALSE(answer.outcome->resolved);
        EXPECT_EQ(answer.outcome->message, message);
    }
    fail = false;
    auto next = call(handler, app, "desktop_read", Json::object());
    ASSERT_TRUE(next.outcome && next.outcome->resolved);
    EXPECT_EQ(next.outcome->value, Json("fine"));

    // A job that cannot even be handed to the pool (no thread to be had) is answered the same.
    struct NoThreads : FakeApp {
        void spawn_blocking(std::function<void()>) override
        {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    } starved;
    // fail is false by now, so these messages can come only from the failed hand-over, not from a
    // throwing job.
    for (const auto& [name, message] : cases) {
        auto answer = call(handler, starved, name, Json { { "settings", {} } });
        ASSERT_TRUE(answer.handled && answer.outcome) << name;
        EXPECT_FALSE(answer.outcome->resolved);
        EXPECT_EQ(answer.outcome->message, message);
    }
}

TEST(Commands, ReadsDoNotWaitBehindBlockedStarts)
{
    Recorder recorder;
    FakeApp app;
    std::promise<void> release;
    // Shared, because twelve jobs wait on the one signal. Should an assertion end the test early,
    // destroying the promise also makes the future ready and lets the waiting jobs go.
    std::shared_future<void> released = release.get_future().share();
    recorder.start = [released]() -> JsonResult {
        released.wait();
        return Json("started");
    };
    auto handler = make_handler(recorder.operations());

    // More blocked starts than any small fixed pool would have threads.
    std::vector<PendingAnswer> starts(12);
    // call() cannot be used here, as it would wait for an answer that comes only after the release
    // below.
    for (auto& pending : starts) {
        shell::CommandCall request { "desktop_start", Json::object(), "main", pending.reply() };
        ASSERT_TRUE(handler(app, request));
    }
    // Answered while all twelve starts are still held; a pool with no thread left would keep this
    // read waiting.
    auto read = call(handler, app, "desktop_read", Json::object());
    ASSERT_TRUE(read.outcome && read.outcome->resolved);
    for (auto& pending : starts)
        EXPECT_FALSE(pending.answered());

    release.set_value();
    for (auto& pending : starts) {
        auto outcome = pending.wait();
        ASSERT_TRUE(outcome && outcome->resolved);
    }
}

}  // namespace
}  // namespace vorblin::commands
