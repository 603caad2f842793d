// Hands work to the thread that runs the event loop. While the loop runs, a call from another
// thread is posted to it and waits for its result; on the main thread it runs at once. When the
// loop has ended the gate closes: calls fail at once, and calls still waiting are released with
// failure, so that no thread ever waits on a loop that no longer runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace vorblin::shell {

class MainGate : public std::enable_shared_from_this<MainGate> {
public:
    // Queues a task on the event loop, from any thread (the toolkit layer's own primitive).
    using Poster = std::function<void(std::function<void()>)>;

    // The constructing thread is the main thread.
    explicit MainGate(Poster post);

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    void open();
    void close();
    bool is_open() const;

    // Runs `task` on the main loop and returns its result; false when the loop is not running
    // (or the task throws).
    bool call(std::function<bool()> task);
    // Queues `task` for the main loop without waiting (also from the main thread itself);
    // returns false, and drops the task, when the loop is not running.
    bool post(std::function<void()> task);

    // Calls from other threads that currently wait for the main loop.
    std::size_t waiting_calls() const;

private:
    struct Pending;

    Poster post_;
    std::thread::id main_thread_;
    mutable std::mutex mutex_;
    bool open_ = false;
    std::set<std::shared_ptr<Pending>> pending_;
};

}  // namespace vorblin::shell
