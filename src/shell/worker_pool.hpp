// The blocking worker pool: jobs that may block their thread for a long time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vorblin::shell {

// A pool that starts a new thread whenever no idle one is free, so a job never waits
// behind other blocked jobs; idle threads end after a while. Jobs must not throw: the
// caller catches at the job's own boundary, where it knows what to answer.
class WorkerPool {
public:
    // Starts a detached thread that runs `body`; throws when no thread can be started.
    using ThreadStarter = std::function<void(std::function<void()> body)>;

    explicit WorkerPool(
        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10), ThreadStarter starter = {});
    // Waits for running and queued jobs for at most a few seconds (shutdown), then leaves the
    // rest to finish on their own: the pool's own bookkeeping outlives it for them.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`. When it needs a new thread and none can be started, the job is dropped
    // unrun, nothing is counted, and the failure is thrown (std::system_error), so that the
    // caller can answer for the job.
    void submit(std::function<void()> job);

    // Lets every thread end once the queue is empty and waits until all have ended or `limit`
    // has passed; true when they all have. Jobs submitted afterwards still run.
    bool shutdown(std::chrono::milliseconds limit);

    static constexpr std::chrono::milliseconds destructor_limit { 5000 };

private:
    friend struct TestAccess;
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable gone;
        std::deque<std::function<void()>> jobs;
        std::chrono::milliseconds idle_timeout;
        std::size_t threads = 0;
        std::size_t idle = 0;
        bool stopping = false;
    };
    static void worker(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    ThreadStarter starter_;
};

}  // namespace vorblin::shell
