// A display-free stand-in for the shell's application handle, for tests of the layers that
// talk to the shell only through its interface. Windows are recorded, not shown.
#pragma once

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"
#include "shell/worker_pool.hpp"

namespace vorblin::testing {

namespace fs = std::filesystem;

// Records every window request as "op label" (navigate adds " url"), in order.
class RecordingWindows : public shell::Windows {
public:
    bool exists(std::string_view label) override { return note_open("exists", label); }
    bool show(std::string_view label) override { return note_open("show", label); }
    bool focus(std::string_view label) override { return note_open("focus", label); }
    bool close(std::string_view label) override
    {
        std::lock_guard lock(mutex_);
        bool ok = open_.erase(std::string(label)) > 0;
        return note("close", label, "", ok);
    }
    bool navigate(std::string_view label, std::string_view url) override
    {
        std::lock_guard lock(mutex_);
        return note("navigate", label, url, navigate_ok && open_.contains(std::string(label)));
    }
    bool create(const shell::WindowSpec& window) override
    {
        std::lock_guard lock(mutex_);
        bool ok = create_ok && !open_.contains(window.label);
        if (ok) {
            open_.insert(window.label);
            created.push_back(window);
        }
        return note("create", window.label, window.url, ok);
    }

    void open(const std::string& label)
    {
        std::lock_guard lock(mutex_);
        open_.insert(label);
    }
    bool is_open(const std::string& label)
    {
        std::lock_guard lock(mutex_);
        return open_.contains(label);
    }
    std::vector<std::string> take_calls()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    // The calls so far without the look-ups, which say nothing about what a user would see.
    std::vector<std::string> actions()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& call : calls_)
            if (!call.starts_with("exists "))
                out.push_back(call);
        return out;
    }

    bool navigate_ok = true;
    bool create_ok = true;
    std::vector<shell::WindowSpec> created;
    // Runs inside every request, as the window change happens.
    std::function<void(const std::string& call)> on_call;

private:
    bool note_open(const char* op, std::string_view label)
    {
        std::lock_guard lock(mutex_);
        return note(op, label, "", open_.contains(std::string(label)));
    }
    bool note(const char* op, std::string_view label, std::string_view extra, bool ok)
    {
        std::string call = std::string(op) + " " + std::string(label);
        if (!extra.empty())
            call += " " + std::string(extra);
        calls_.push_back(call);
        if (on_call)
            on_call(call);
        return ok;
    }

    std::mutex mutex_;
    std::set<std::string> open_;
    std::vector<std::string> calls_;
};

// The application handle: state, recorded windows, the executable path a test sets, and a
// worker pool that grows as the shell's does.
class FakeApp : public shell::App {
public:
    shell::StateRegistry& state() override { return registry; }
    shell::Windows& windows() override { return window_list; }
    std::expected<fs::path, std::string> executable_path() override { return executable; }
    void spawn_blocking(std::function<void()> job) override { pool.submit(std::move(job)); }
    void quit() override { }

    shell::StateRegistry registry;
    RecordingWindows window_list;
    std::expected<fs::path, std::string> executable = std::unexpected(std::string("unset"));
    shell::WorkerPool pool;
};

// A reply that can be awaited from the test thread.
class WaitableReply : public shell::Reply {
public:
    struct Outcome {
        bool resolved = false;
        shell::Json value;
        std::string message;
    };

    explicit WaitableReply(std::shared_ptr<std::optional<Outcome>> slot, std::shared_ptr<std::mutex> mutex,
        std::shared_ptr<std::condition_variable> done)
        : slot_(std::move(slot)), mutex_(std::move(mutex)), done_(std::move(done))
    {
    }
    void resolve(const shell::Json& value) override { set(Outcome { true, value, {} }); }
    void reject(const std::string& message) override { set(Outcome { false, nullptr, message }); }

private:
    void set(Outcome outcome)
    {
        std::lock_guard lock(*mutex_);
        *slot_ = std::move(outcome);
        done_->notify_all();
    }
    std::shared_ptr<std::optional<Outcome>> slot_;
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<std::condition_variable> done_;
};

// One pending call's answer: hand `reply()` to the handler, then `wait()`.
class PendingAnswer {
public:
    std::unique_ptr<shell::Reply> reply() { return std::make_unique<WaitableReply>(slot_, mutex_, done_); }
    std::optional<WaitableReply::Outcome> wait(std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        std::unique_lock lock(*mutex_);
        done_->wait_for(lock, deadline, [&] { return slot_->has_value(); });
        return *slot_;
    }
    bool answered() const
    {
        std::lock_guard lock(*mutex_);
        return slot_->has_value();
    }

private:
    std::shared_ptr<std::optional<WaitableReply::Outcome>> slot_
        = std::make_shared<std::optional<WaitableReply::Outcome>>();
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> done_ = std::make_shared<std::condition_variable>();
};

}  // namespace vorblin::testing
