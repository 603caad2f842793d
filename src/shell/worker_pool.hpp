// The blocking worker pool: jobs that may block their thread for a long time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorblin::shell {

// A pool that starts a new thread whenever no idle one is free, so a job never waits
// behind other blocked jobs; idle threads end after a while. Jobs must not throw: the
// caller catches at the job's own boundary, where it knows what to answer.
class WorkerPool {
public:
    explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    ~WorkerPool();  // waits for running jobs; queued ones still run
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> job);
    std::size_t thread_count() const;

private:
    void worker();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable gone_;
    std::deque<std::function<void()>> jobs_;
    std::chrono::milliseconds idle_timeout_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace vorblin::shell
