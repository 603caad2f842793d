/*
 * Passes work from other threads to the main thread and carries the answer back. A waiting call is
 * a shared Pending record in pending_; whichever of the posted closure and close() takes it out
 * supplies its result. mutex_ guards open_ and pending_, each record has its own mutex for the
 * answer, and the two are not held together. The gate starts closed, and it must be owned by a
 * shared_ptr, because queued closures keep it alive through shared_from_this().
 */
#include "shell/main_gate.hpp"

#include <condition_variable>

namespace vorblin::shell {

struct MainGate::Pending {
    std::function<bool()> task;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool result = false;

    void finish(bool value)
    {
        std::lock_guard lock(mutex);
        if (done)
            return;
        done = true;
        result = value;
        done_cv.notify_all();
    }
};

MainGate::MainGate(Poster post) : post_(std::move(post)), main_thread_(std::this_thread::get_id())
{
}

void MainGate::open()
{
    std::lock_guard lock(mutex_);
    open_ = true;
}

void MainGate::close()
{
    std::set<std::shared_ptr<Pending>> released;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        released.swap(pending_);
    }
    // Finished outside mutex_. A task that already left pending_ is running, so its caller gets
    // the real result instead.
    for (const auto& pending : released)
        pending->finish(false);
}

bool MainGate::is_open() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t MainGate::waiting_calls() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool MainGate::call(std::function<bool()> task)
{
    // Posting and waiting here would block the very loop that has to run the task.
    if (on_main_thread())
        return is_open() && task();

    auto pending = std::make_shared<Pending>();
    pending->task = std::move(task);
    {
        // Check and insert share one lock, so close() cannot slip between them and miss this
        // record.
        std::lock_guard lock(mutex_);
        if (!open_)
            return false;
        pending_.insert(pending);
    }
    post_([gate = shared_from_this(), pending] {
        {
            std::lock_guard lock(gate->mutex_);
            // Released by close() already: the caller has its answer.
            if (gate->pending_.erase(pending) == 0)
                return;
        }
        bool result = false;
        try {
            result = pending->task();
        } catch (...) {
            result = false;
        }
        pending->finish(result);
    });
    std::unique_lock lock(pending->mutex);
    pending->done_cv.wait(lock, [&] { return pending->done; });
    return pending->result;
}

bool MainGate::post(std::function<void()> task)
{
    if (!is_open())
        return false;
    post_([gate = shared_from_this(), task = std::move(task)] {
        if (gate->is_open())
            task();
    });
    return true;
}

}  // namespace vorblin::shell
