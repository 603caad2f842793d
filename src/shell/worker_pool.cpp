#include "shell/worker_pool.hpp"

namespace vorblin::shell {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout)
{
}

WorkerPool::~WorkerPool()
{
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> job)
{
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Every queued job needs an idle thread of its own; otherwise start one.
    if (idle_ >= jobs_.size()) {
        wake_.notify_one();
        return;
    }
    ++threads_;
    std::thread(&WorkerPool::worker, this).detach();
}

std::size_t WorkerPool::thread_count() const
{
    std::lock_guard lock(mutex_);
    return threads_;
}

void WorkerPool::worker()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_)
                break;
            ++idle_;
            bool woke = wake_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woke)
                break;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // destroy captures outside the lock
        lock.lock();
    }
    --threads_;
    // Notify while holding the lock: the destructor may free the pool right after waking.
    gone_.notify_all();
}

}  // namespace vorblin::shell
