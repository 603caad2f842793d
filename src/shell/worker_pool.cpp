#include "shell/worker_pool.hpp"

#include <thread>

namespace vorblin::shell {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout, ThreadStarter starter)
    : starter_(std::move(starter))
{
    state_->idle_timeout = idle_timeout;
    if (!starter_)
        starter_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

WorkerPool::~WorkerPool()
{
    (void)shutdown(destructor_limit);
}

bool WorkerPool::shutdown(std::chrono::milliseconds limit)
{
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    return state_->gone.wait_for(lock, limit, [this] { return state_->threads == 0; });
}

void WorkerPool::submit(std::function<void()> job)
{
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // Every queued job needs an idle thread of its own; otherwise start one.
    if (state_->idle >= state_->jobs.size()) {
        state_->wake.notify_one();
        return;
    }
    try {
        // The new thread waits for the lock held here, so it finds the job still queued.
        starter_([state = state_] { worker(state); });
    } catch (...) {
        // Nobody can have taken the job: no idle thread was free and the lock is held.
        state_->jobs.pop_back();
        throw;
    }
    ++state_->threads;
}

void WorkerPool::worker(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->jobs.empty()) {
            if (state->stopping)
                break;
            ++state->idle;
            bool woke = state->wake.wait_for(
                lock, state->idle_timeout, [&] { return !state->jobs.empty() || state->stopping; });
            --state->idle;
            if (!woke)
                break;
            continue;
        }
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // destroy captures outside the lock
        lock.lock();
    }
    --state->threads;
    state->gone.notify_all();
}

}  // namespace vorblin::shell
