// The main-thread gate with a queue of its own in place of the event loop: this test's thread is
// the main thread and runs what was posted when it chooses, so every interleaving that matters
// is set up exactly, without a display and without sleeps.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/main_gate.hpp"

using vorblin::shell::MainGate;

namespace {

// What the event loop would run, in order.
class Loop {
public:
    MainGate::Poster poster()
    {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            changed_.notify_all();
        };
    }

    // Waits until `count` tasks are queued; false after a generous deadline.
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return tasks_.size() >= count; });
    }

    std::size_t run_all()
    {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(tasks_);
        }
        for (auto& task : now)
            task();
        return now.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
};

constexpr auto answer_deadline = std::chrono::seconds(15);

}  // namespace

TEST(MainGate, OnTheMainThreadACallRunsAtOnceWhileOpen)
{
    Loop loop;
    auto gate = std::make_shared<MainGate>(loop.poster());
    int runs = 0;
    EXPECT_FALSE(gate->call([&] { return ++runs > 0; }));
    EXPECT_EQ(runs, 0);
    gate->open();
    EXPECT_TRUE(gate->on_main_thread());
    EXPECT_TRUE(gate->call([&] { return ++runs > 0; }));
    EXPECT_FALSE(gate->call([] { return false; }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(loop.run_all(), 0U);
}

TEST(MainGate, ACallFromAnotherThreadWaitsForTheLoopAndGetsTheResult)
{
    Loop loop;
    auto gate = std::make_shared<MainGate>(loop.poster());
    gate->open();
    std::thread::id ran_on;
    auto answer = std::async(std::launch::async, [&] {
        return gate->call([&] {
            ran_on = std::this_thread::get_id();
            return true;
        });
    });
    ASSERT_TRUE(loop.wait_for(1));
    EXPECT_EQ(gate->waiting_calls(), 1U);
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    loop.run_all();
    ASSERT_EQ(answer.wait_for(answer_deadline), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(gate->waiting_calls(), 0U);

    // A task that throws is a failed call, and the loop goes on.
    auto thrown = std::async(std::launch::async, [&] { return gate->call([]() -> bool { throw 1; }); });
    ASSERT_TRUE(loop.wait_for(1));
    EXPECT_NO_THROW(loop.run_all());
    ASSERT_EQ(thrown.wait_for(answer_deadline), std::future_status::ready);
    EXPECT_FALSE(thrown.get());
}

TEST(MainGate, ClosingReleasesWaitingCallsAndLaterCallsFailAtOnce)
{
    Loop loop;
    auto gate = std::make_shared<MainGate>(loop.poster());
    gate->open();
    std::atomic<int> runs { 0 };
    std::vector<std::future<bool>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(
            std::async(std::launch::async, [&] { return gate->call([&] { return ++runs > 0; }); }));
    ASSERT_TRUE(loop.wait_for(3));
    EXPECT_EQ(gate->waiting_calls(), 3U);

    gate->close();
    for (auto& call : waiting) {
        ASSERT_EQ(call.wait_for(answer_deadline), std::future_status::ready);
        EXPECT_FALSE(call.get());
    }
    EXPECT_EQ(gate->waiting_calls(), 0U);
    // The posted tasks still come round once; the calls have their answer and nothing runs.
    loop.run_all();
    EXPECT_EQ(runs.load(), 0);

    auto late = std::async(std::launch::async, [&] { return gate->call([&] { return ++runs > 0; }); });
    ASSERT_EQ(late.wait_for(answer_deadline), std::future_status::ready);
    EXPECT_FALSE(late.get());
    EXPECT_EQ(loop.run_all(), 0U);
    EXPECT_FALSE(gate->call([&] { return ++runs > 0; }));
    EXPECT_EQ(runs.load(), 0);
}

TEST(MainGate, PostedTasksRunOnlyWhileTheGateIsOpen)
{
    Loop loop;
    auto gate = std::make_shared<MainGate>(loop.poster());
    int runs = 0;
    EXPECT_FALSE(gate->post([&] { ++runs; }));
    EXPECT_EQ(loop.run_all(), 0U);

    gate->open();
    EXPECT_TRUE(gate->post([&] { ++runs; }));
    EXPECT_EQ(runs, 0);  // never at once, even on the main thread
    loop.run_all();
    EXPECT_EQ(runs, 1);

    // Queued while open, closed before the loop came to it: dropped.
    EXPECT_TRUE(gate->post([&] { ++runs; }));
    gate->close();
    loop.run_all();
    EXPECT_EQ(runs, 1);
}
