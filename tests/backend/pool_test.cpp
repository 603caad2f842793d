// The blocking worker pool when threads cannot be had and when jobs do not end.
#include <atomic>
#include <chrono>
#include <future>
#include <system_error>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "shell/worker_pool.hpp"
#include "support.hpp"
#include "support/test_access.hpp"

namespace vorblin::backend::testing {
namespace {

using namespace std::chrono_literals;

// Starts threads until `allowed` have been started, then fails as std::thread does.
shell::WorkerPool::ThreadStarter limited(std::shared_ptr<std::atomic<int>> allowed)
{
    return [allowed](std::function<void()> body) {
        if (allowed->fetch_sub(1) <= 0)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
    };
}

TEST(WorkerPool, AThreadThatCannotBeStartedIsNotCounted)
{
    auto allowed = std::make_shared<std::atomic<int>>(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran { 0 };
    {
        shell::WorkerPool pool(10s, limited(allowed));
        pool.submit([&, released] {
            released.wait();
            ++ran;
        });
        // The only thread is busy: the next job needs a thread that cannot be had.
        EXPECT_THROW(pool.submit([&] { ++ran; }), std::system_error);
        EXPECT_EQ(shell::TestAccess::thread_count(pool), 1u);
        release.set_value();
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(pool.shutdown(30s));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    }
    EXPECT_EQ(ran.load(), 1) << "the refused job ran after all";
}

TEST(WorkerPool, DestructionGivesUpOnAJobThatDoesNotEnd)
{
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    const auto before = std::chrono::steady_clock::now();
    {
        shell::WorkerPool pool;
        pool.submit([released = release->get_future().share(), finished] {
            released.wait();
            finished->set_value();
        });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, shell::WorkerPool::destructor_limit + 5s);
    // The abandoned job still ends cleanly once it can, after its pool has gone.
    release->set_value();
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

// An application handle whose pool can start no thread at all.
class NoThreads : public vorblin::testing::FakeApp {
public:
    void spawn_blocking(std::function<void()> job) override { pool_.submit(std::move(job)); }

private:
    shell::WorkerPool pool_ { 10s, limited(std::make_shared<std::atomic<int>>(0)) };
};

TEST(WorkerPool, ACallWhoseJobFindsNoThreadIsAnsweredWithItsCommandsMessage)
{
    const std::pair<const char*, const char*> commands[] = {
        { "desktop_read", "Einstellungen nicht verfügbar" },
        { "desktop_test", "Prüfung fehlgeschlagen" },
        { "desktop_save", "Speichern fehlgeschlagen" },
        { "desktop_start", "Start fehlgeschlagen" },
    };
    NoThreads app;
    auto handler = commands::make_handler();
    for (const auto& [name, message] : commands) {
        SCOPED_TRACE(name);
        vorblin::testing::PendingAnswer answer;
        shell::CommandCall call { name, Json { { "settings", Json::object() } }, "main", answer.reply() };
        EXPECT_TRUE(handler(app, call));
        auto outcome = answer.wait(30s);
        ASSERT_TRUE(outcome.has_value()) << "the call was never answered";
        EXPECT_FALSE(outcome->resolved);
        EXPECT_EQ(outcome->message, message);
    }
}

}  // namespace
}  // namespace vorblin::backend::testing
